// Pacing the requests to the clipboard's owner.
#include "desktop_shell/clipboard/owner_requests.h"

#include <memory>
#include <utility>

namespace orvanti::desktop {

void OwnerRequestQueue::submit(Request request) {
  if (ended_) return;
  waiting_.push_back(std::move(request));
  pump();
}

void OwnerRequestQueue::end() {
  ended_ = true;
  // Destroyed outside the member: what they hold may call back into this queue as it goes.
  std::deque<Request> dropped;
  dropped.swap(waiting_);
}

void OwnerRequestQueue::pump() {
  if (pumping_) return;
  pumping_ = true;
  while (in_flight_ < limit_ && !waiting_.empty()) {
    Request next = std::move(waiting_.front());
    waiting_.pop_front();
    ++in_flight_;
    // The request may outlive everyone else's interest in the queue: it keeps the queue alive.
    next([self = shared_from_this(), done = std::make_shared<bool>(false)] {
      if (std::exchange(*done, true)) return;
      --self->in_flight_;
      self->pump();
    });
  }
  pumping_ = false;
}

}  // namespace orvanti::desktop
