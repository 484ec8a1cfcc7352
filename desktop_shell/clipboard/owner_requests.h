// The clipboard's owner as the reads see it: the requests sent to it, paced (a few wait on the
// owner at once, the rest start in order as earlier ones end), and whether it has fallen silent.
// One thread: the clipboard's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>

namespace orvanti::desktop {

// How many requests may wait on the owner at once. A flood of reads sent all together would have
// every request's time-out run while the owner works through the ones before it, so that an owner
// answering each at once still left the later ones unanswered; paced, each time-out runs from its
// own request's start. A request counts until the toolkit has ended its conversion, also after the
// read gave up on it: that is what the owner is still asked. One of the places is kept for the
// Edit menu's paste, so that it never waits behind the page's reads.
inline constexpr std::size_t kClipboardOwnerRequestsInFlight = 16;

// How many of the page's reads may wait for a place. A page that sends reads faster than the owner
// answers would otherwise grow the queue without limit; a read beyond these is refused at once.
// Well above what a page needs: a flood of 3,000 reads at once against a live owner is answered.
inline constexpr std::size_t kClipboardPageReadsWaiting = 4096;

// Which program holds the clipboard, as far as the platform tells: 0 for none or unknown.
using ClipboardOwnerId = std::uint64_t;

// Who a read is for. The menu's requests go before every page request and have a place of their own.
enum class ClipboardReadLane { page, menu };

class OwnerRequestQueue : public std::enable_shared_from_this<OwnerRequestQueue> {
 public:
  class Place;
  using PlaceRef = std::shared_ptr<Place>;
  // Starts one request. With a place, it asks the owner and keeps a copy of `place` until the
  // toolkit has ended the conversion (the place is freed when the last copy goes, also when the
  // request throws as it starts). Without one, the owner is known to be silent: it answers at once
  // as the owner not answering, and asks nothing.
  using Request = std::function<void(PlaceRef place)>;
  // Tells who holds the clipboard now; must not throw.
  using OwnerProbe = std::function<ClipboardOwnerId()>;

  static std::shared_ptr<OwnerRequestQueue> create(OwnerProbe probe = {},
                                                   std::size_t limit = kClipboardOwnerRequestsInFlight) {
    return std::shared_ptr<OwnerRequestQueue>(new OwnerRequestQueue(std::move(probe), limit));
  }

  // Starts `request` now when a place is free, else after those waiting before it in its lane (the
  // menu's lane first); at once without a place when the owner is silent.
  void submit(Request request, ClipboardReadLane lane = ClipboardReadLane::page);
  // Whether a page read submitted now would be taken: fewer than kClipboardPageReadsWaiting wait.
  bool accepts_page_read() const { return waiting_[lane_index(ClipboardReadLane::page)].size() < page_waiting_limit_; }
  // The exit: drops the waiting requests unstarted, and every request submitted later, so that
  // what they hold goes while the application still runs. Requests in flight end as they may.
  void end();

  // The owner fell silent when it let a request's time-out pass; it stays so, and later requests
  // answer at once without asking it, until it answers one, another program takes the clipboard,
  // or the toolkit has ended every conversion that it let time out (then the next request asks).
  bool silent() const { return silent_; }
  std::size_t in_flight() const { return in_flight_; }
  std::size_t waiting() const { return waiting_[0].size() + waiting_[1].size(); }

  // Tests only: a smaller bound on waiting page reads.
  void set_page_waiting_limit(std::size_t limit) { page_waiting_limit_ = limit; }

 private:
  OwnerRequestQueue(OwnerProbe probe, std::size_t limit)
      : probe_(std::move(probe)), limit_(limit < 2 ? 2 : limit) {}
  static std::size_t lane_index(ClipboardReadLane lane) { return lane == ClipboardReadLane::menu ? 0 : 1; }
  // Starts what may start; runs every waiting request without a place once the owner is silent.
  void pump();
  // A new owner starts afresh: what the earlier one is still asked no longer counts, nor its silence.
  void notice_owner();
  void timed_out(Place& place);
  void answered(const Place& place);
  void release(const Place& place);

  OwnerProbe probe_;
  std::size_t limit_;
  std::size_t page_waiting_limit_ = kClipboardPageReadsWaiting;
  ClipboardOwnerId owner_ = 0;
  std::uint64_t generation_ = 0;  // which owner a place was taken for
  std::size_t in_flight_ = 0;
  std::size_t timed_out_in_flight_ = 0;
  bool silent_ = false;
  std::deque<Request> waiting_[2];  // by lane_index
  // Requests that end while they start (an answer at hand) are followed by a loop here rather
  // than by recursion, so a long queue of them does not deepen the stack.
  bool pumping_ = false;
  bool ended_ = false;

 public:
  // A started request's place among those the owner is asked.
  class Place {
   public:
    ~Place() { queue_->release(*this); }
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    // The read gave up waiting for the owner: the owner is silent from now on.
    void timed_out() { queue_->timed_out(*this); }
    // The owner's answer came (data, or a refused conversion before the time-out).
    void answered() const { queue_->answered(*this); }
    bool has_timed_out() const { return timed_out_; }

   private:
    friend class OwnerRequestQueue;
    // Counted from here to the destructor, so that a place lost while it is made frees what it took.
    Place(std::shared_ptr<OwnerRequestQueue> queue, std::uint64_t generation)
        : queue_(std::move(queue)), generation_(generation) {
      ++queue_->in_flight_;
    }
    // The request may outlive everyone else's interest in the queue: its place keeps it alive.
    std::shared_ptr<OwnerRequestQueue> queue_;
    std::uint64_t generation_;
    bool timed_out_ = false;
  };
};

}  // namespace orvanti::desktop
