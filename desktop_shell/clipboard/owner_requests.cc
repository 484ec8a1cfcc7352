// Pacing the requests to the clipboard's owner, and keeping track of its silence.
#include "desktop_shell/clipboard/owner_requests.h"

#include <cstdio>
#include <exception>
#include <memory>
#include <utility>

namespace orvanti::desktop {

void OwnerRequestQueue::submit(Request request, ClipboardReadLane lane) {
  if (ended_) return;
  waiting_[lane_index(lane)].push_back(std::move(request));
  notice_owner();
  pump();
}

void OwnerRequestQueue::end() {
  ended_ = true;
  // Destroyed outside the members: what they hold may call back into this queue as it goes.
  std::deque<Request> dropped[2];
  for (std::size_t lane = 0; lane < 2; ++lane) dropped[lane].swap(waiting_[lane]);
}

void OwnerRequestQueue::notice_owner() {
  if (!probe_) return;
  const ClipboardOwnerId owner = probe_();
  if (owner == owner_) return;
  owner_ = owner;
  ++generation_;
  in_flight_ = 0;
  timed_out_in_flight_ = 0;
  silent_ = false;
}

void OwnerRequestQueue::timed_out(Place& place) {
  if (place.timed_out_) return;
  place.timed_out_ = true;
  if (place.generation_ != generation_) return;
  ++timed_out_in_flight_;
  silent_ = true;
  pump();
}

void OwnerRequestQueue::answered(const Place& place) {
  if (place.generation_ == generation_) silent_ = false;
}

void OwnerRequestQueue::release(const Place& place) {
  if (place.generation_ == generation_) {
    --in_flight_;
    // The toolkit has ended the last conversion the owner let time out: the next request asks.
    if (place.timed_out_ && --timed_out_in_flight_ == 0) silent_ = false;
  }
  // A place ends inside toolkit callbacks and destructors: what it starts must not throw out.
  if (!waiting_[0].empty() || !waiting_[1].empty()) notice_owner();
  pump();
}

void OwnerRequestQueue::pump() {
  if (pumping_) return;
  pumping_ = true;
  for (;;) {
    std::deque<Request>& menu = waiting_[lane_index(ClipboardReadLane::menu)];
    std::deque<Request>& page = waiting_[lane_index(ClipboardReadLane::page)];
    std::deque<Request>* from = nullptr;
    if (!menu.empty() && (silent_ || in_flight_ < limit_)) {
      from = &menu;
    } else if (!page.empty() && (silent_ || in_flight_ + 1 < limit_)) {
      from = &page;  // one place stays free for the menu
    } else {
      break;
    }
    Request next = std::move(from->front());
    from->pop_front();
    try {
      PlaceRef place;
      if (!silent_) place.reset(new Place(shared_from_this(), generation_));
      next(std::move(place));
    } catch (const std::exception& error) {
      // Its place, if it took one, went with the unwinding; the others go on. This runs inside
      // toolkit callbacks and a destructor: nothing may leave it.
      std::fprintf(stderr, "[clipboard] a request to the clipboard's owner could not start: %s\n", error.what());
    } catch (...) {
      std::fprintf(stderr, "[clipboard] a request to the clipboard's owner could not start\n");
    }
  }
  pumping_ = false;
}

}  // namespace orvanti::desktop
