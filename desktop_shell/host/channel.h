// A one-producer, one-consumer channel: unbounded, the receiver may wait with a time-out, and each
// side sees when the other is gone. Sender and Receiver may live on different threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace orvanti::desktop::host {

namespace channel_detail {
template <class T>
struct State {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<T> queue;         // guarded by mutex
  bool sender_alive = true;    // guarded by mutex
  bool receiver_alive = true;  // guarded by mutex
};
}  // namespace channel_detail

template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<channel_detail::State<T>> state) : state_(std::move(state)) {}
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Sender() { close(); }

  // False when the receiver is gone; the value is then dropped.
  bool send(T value) {
    if (!state_) return false;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_alive) return false;
      state_->queue.push_back(std::move(value));
    }
    state_->ready.notify_one();
    return true;
  }

  // Drops the sender: a receiver that has taken every value then sees the channel closed.
  void close() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->sender_alive = false;
    }
    state_->ready.notify_one();
    state_.reset();
  }

 private:
  std::shared_ptr<channel_detail::State<T>> state_;
};

// What a wait on the channel yields: a value, the closed channel, or neither within the time.
template <class T>
struct Received {
  std::optional<T> value;
  bool closed = false;
};

template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<channel_detail::State<T>> state) : state_(std::move(state)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) = delete;
  ~Receiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    state_->queue.clear();
  }

  Received<T> receive_for(std::chrono::milliseconds timeout) {
    std::unique_lock lock(state_->mutex);
    state_->ready.wait_for(lock, timeout, [this] { return !state_->queue.empty() || !state_->sender_alive; });
    Received<T> out;
    if (!state_->queue.empty()) {
      out.value.emplace(std::move(state_->queue.front()));
      state_->queue.pop_front();
    } else if (!state_->sender_alive) {
      out.closed = true;
    }
    return out;
  }

 private:
  std::shared_ptr<channel_detail::State<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto state = std::make_shared<channel_detail::State<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace orvanti::desktop::host
