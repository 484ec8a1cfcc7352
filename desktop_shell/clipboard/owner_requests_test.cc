#include "desktop_shell/clipboard/owner_requests.h"

#include <gtest/gtest.h>

#include <new>
#include <string>
#include <vector>

namespace orvanti::desktop {
namespace {

using PlaceRef = OwnerRequestQueue::PlaceRef;

// Records the requests of `queue` as they start, keeping each one's place until the test lets it
// go. At the end what still waits is dropped, so that no request starts into a record that is going.
struct Started {
  explicit Started(std::shared_ptr<OwnerRequestQueue> of) : queue(std::move(of)) {}
  ~Started() { queue->end(); }
  std::shared_ptr<OwnerRequestQueue> queue;
  std::vector<std::string> order;
  std::vector<PlaceRef> places;  // null: started without asking (the owner was silent)

  OwnerRequestQueue::Request request(std::string name) {
    return [this, name](PlaceRef place) {
      order.push_back(name + (place ? "" : " (silent)"));
      places.push_back(std::move(place));
    };
  }
};

TEST(OwnerRequestQueue, AtMostTheLimitWaitOnTheOwnerOneKeptForTheMenuAndTheRestStartInOrder) {
  auto queue = OwnerRequestQueue::create({}, 3);  // two places for the page, one for the menu
  Started started(queue);
  for (const char* name : {"p0", "p1", "p2", "p3"}) queue->submit(started.request(name));
  EXPECT_EQ(started.order, (std::vector<std::string>{"p0", "p1"}));
  EXPECT_EQ(queue->waiting(), 2u);

  // The menu's request starts at once in its own place, ahead of the page's waiting ones.
  queue->submit(started.request("m0"), ClipboardReadLane::menu);
  EXPECT_EQ(started.order.back(), "m0");
  EXPECT_EQ(queue->in_flight(), 3u);

  // A menu request waiting with the page's starts first. A place is held until the last copy of it
  // goes (the toolkit's callback, after the time-out).
  queue->submit(started.request("m1"), ClipboardReadLane::menu);
  PlaceRef copy = started.places[1];
  started.places[1].reset();
  EXPECT_EQ(started.order.size(), 3u);
  copy.reset();
  EXPECT_EQ(started.order.back(), "m1");
  // The page's requests leave one place free for the menu.
  started.places[0].reset();
  EXPECT_EQ(started.order.size(), 4u);
  started.places[2].reset();
  EXPECT_EQ(started.order.back(), "p2");
  started.places[3].reset();
  EXPECT_EQ(started.order.back(), "p3");
  for (PlaceRef& place : started.places) place.reset();
  EXPECT_EQ(queue->in_flight(), 0u);
  EXPECT_EQ(queue->waiting(), 0u);
}

// Answers at hand (this program owns the clipboard) end while they start; a long queue of them
// behind a held request drains in a loop once that one ends, without deepening the stack.
TEST(OwnerRequestQueue, RequestsEndedAtOnceDrainALongQueue) {
  auto queue = OwnerRequestQueue::create({}, 2);
  PlaceRef held;
  queue->submit([&](PlaceRef place) { held = std::move(place); });
  constexpr int kQueued = 200000;
  int ran = 0;
  for (int i = 0; i < kQueued; ++i) queue->submit([&](PlaceRef) { ++ran; });
  EXPECT_EQ(ran, 0);
  held.reset();
  EXPECT_EQ(ran, kQueued);
  EXPECT_EQ(queue->in_flight(), 0u);
}

TEST(OwnerRequestQueue, ARequestThatThrowsAsItStartsHoldsNoPlace) {
  auto queue = OwnerRequestQueue::create({}, 2);
  Started started(queue);
  queue->submit([](PlaceRef) { throw std::bad_alloc(); });
  EXPECT_EQ(queue->in_flight(), 0u);
  queue->submit(started.request("next"));
  EXPECT_EQ(started.order, std::vector<std::string>{"next"});
  EXPECT_EQ(queue->in_flight(), 1u);
}

// The owner lets a request time out: what waits, and what comes while it stays silent, answers at
// once without asking it. Silence ends with its answer, with the end of every conversion it let time
// out, or with a new owner, for whom what the earlier one is still asked no longer counts.
TEST(OwnerRequestQueue, ASilentOwnerIsAskedNothingMoreUntilItAnswersOrGoes) {
  ClipboardOwnerId owner = 7;
  auto queue = OwnerRequestQueue::create([&] { return owner; }, 3);
  Started started(queue);
  for (const char* name : {"a", "b", "c", "d"}) queue->submit(started.request(name));
  started.places[0]->timed_out();
  EXPECT_TRUE(queue->silent());
  EXPECT_EQ(started.order, (std::vector<std::string>{"a", "b", "c (silent)", "d (silent)"}));
  queue->submit(started.request("e"), ClipboardReadLane::menu);
  EXPECT_EQ(started.order.back(), "e (silent)");
  EXPECT_EQ(queue->in_flight(), 2u);  // the timed-out request is still asked

  // Its answer, late, with which the toolkit ends that conversion: the owner is heard again.
  started.places[0]->answered();
  EXPECT_FALSE(queue->silent());
  started.places[0].reset();
  queue->submit(started.request("f"));
  EXPECT_EQ(started.order.back(), "f");

  // Silent again; the toolkit ends the last conversion it let time out: the next request asks.
  started.places[1]->timed_out();
  queue->submit(started.request("g"));
  EXPECT_EQ(started.order.back(), "g (silent)");
  started.places[1].reset();
  EXPECT_FALSE(queue->silent());
  queue->submit(started.request("h"));
  EXPECT_EQ(started.order.back(), "h");

  // Another program takes the clipboard while f is given up on: it counts no more against the new
  // owner (two page requests start), nor does its silence carry over.
  started.places[5]->timed_out();
  owner = 9;
  queue->submit(started.request("i"));
  queue->submit(started.request("j"));
  EXPECT_EQ(started.order.back(), "j");
  EXPECT_FALSE(queue->silent());
  EXPECT_EQ(queue->in_flight(), 2u);
  started.places[5].reset();  // f, of the earlier owner, ends
  started.places[7].reset();  // and h
  EXPECT_EQ(queue->in_flight(), 2u);
}

TEST(OwnerRequestQueue, PageReadsBeyondTheBoundAreNotTakenAndTheMenuAlwaysIs) {
  auto queue = OwnerRequestQueue::create({}, 2);
  queue->set_page_waiting_limit(2);
  Started started(queue);
  queue->submit(started.request("p0"));
  EXPECT_TRUE(queue->accepts_page_read());
  queue->submit(started.request("p1"));
  queue->submit(started.request("p2"));
  EXPECT_FALSE(queue->accepts_page_read());
  queue->submit(started.request("m"), ClipboardReadLane::menu);
  EXPECT_EQ(started.order.back(), "m");
  started.places[0].reset();
  started.places[1].reset();
  EXPECT_EQ(started.order.back(), "p1");
  EXPECT_TRUE(queue->accepts_page_read());
}

// The exit drops what waits and what comes later; what is in flight may still end.
TEST(OwnerRequestQueue, TheExitDropsWaitingAndLaterRequestsUnstarted) {
  auto queue = OwnerRequestQueue::create({}, 2);
  PlaceRef held;
  queue->submit([&](PlaceRef place) { held = std::move(place); });
  auto waiting_holds = std::make_shared<int>(0);
  int started = 0;
  queue->submit([&, waiting_holds](PlaceRef) { ++started; });
  EXPECT_EQ(waiting_holds.use_count(), 2);
  queue->end();
  EXPECT_EQ(waiting_holds.use_count(), 1);  // released at once
  queue->submit([&](PlaceRef) { ++started; }, ClipboardReadLane::menu);
  held.reset();
  EXPECT_EQ(started, 0);
  EXPECT_EQ(queue->in_flight(), 0u);
  EXPECT_EQ(queue->waiting(), 0u);
}

}  // namespace
}  // namespace orvanti::desktop
