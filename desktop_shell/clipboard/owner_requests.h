// The requests that reads send to the clipboard's owner, paced: at most a few wait on the owner at
// once, and the rest start in order as earlier ones finish. One thread: the clipboard's.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>

namespace orvanti::desktop {

// How many requests may wait on the owner at once. A flood of reads sent all together would have
// every request's time-out run while the owner works through the ones before it, so that an owner
// answering each at once still left the later ones unanswered; paced, each time-out runs from its
// own request's start.
inline constexpr std::size_t kClipboardOwnerRequestsInFlight = 16;

class OwnerRequestQueue : public std::enable_shared_from_this<OwnerRequestQueue> {
 public:
  // Called once, when the request has its answer or has given up; later calls do nothing.
  using Finished = std::function<void()>;
  // Sends one request; calls `finished` now or later.
  using Request = std::function<void(Finished finished)>;

  static std::shared_ptr<OwnerRequestQueue> create(std::size_t limit = kClipboardOwnerRequestsInFlight) {
    return std::shared_ptr<OwnerRequestQueue>(new OwnerRequestQueue(limit));
  }

  // Starts `request` now if fewer than the limit are in flight, else after those waiting before it.
  void submit(Request request);
  // The exit: drops the waiting requests unstarted, and every request submitted later, so that
  // what they hold goes while the application still runs. Requests in flight finish as they may.
  void end();
  std::size_t in_flight() const { return in_flight_; }
  std::size_t waiting() const { return waiting_.size(); }

 private:
  explicit OwnerRequestQueue(std::size_t limit) : limit_(limit == 0 ? 1 : limit) {}
  void pump();

  std::size_t limit_;
  std::size_t in_flight_ = 0;
  std::deque<Request> waiting_;
  // Requests that finish while they start (an answer at hand) are followed by a loop here rather
  // than by recursion, so a long queue of them does not deepen the stack.
  bool pumping_ = false;
  bool ended_ = false;
};

}  // namespace orvanti::desktop
