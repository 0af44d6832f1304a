#pragma once
// A bounded channel between two threads: one sending end, one receiving end, at most `capacity`
// items in flight. A send waits while the channel is full and fails once the receiver is gone; a
// receive waits until a deadline and tells a time-out apart from a sender that went away.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include "common/error.h"

namespace torvel {

// The error of a receive whose deadline passed.
inline Error channel_timed_out() { return Error("timed out waiting on channel", ErrorKind::Timeout); }

namespace detail {
template <class T>
struct ChannelState {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<T> items;
  std::size_t capacity = 1;
  bool sender_alive = true;
  bool receiver_alive = true;
};
}  // namespace detail

template <class T>
class ChannelSender {
 public:
  explicit ChannelSender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  ChannelSender(ChannelSender&&) noexcept = default;
  ChannelSender& operator=(ChannelSender&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~ChannelSender() { drop(); }

  // Waits while the channel is full; false when the receiving end is gone (the item is dropped).
  bool send(T item) {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait(lock, [&] { return !state_->receiver_alive || state_->items.size() < state_->capacity; });
    if (!state_->receiver_alive) return false;
    state_->items.push_back(std::move(item));
    state_->changed.notify_all();
    return true;
  }

 private:
  void drop() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->sender_alive = false;
    state_->changed.notify_all();
  }
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class ChannelReceiver {
 public:
  explicit ChannelReceiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  ChannelReceiver(ChannelReceiver&&) noexcept = default;
  ChannelReceiver& operator=(ChannelReceiver&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~ChannelReceiver() { drop(); }

  // The next item. Items sent before the sender went away are still delivered.
  T receive_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(state_->mutex);
    bool ready = state_->changed.wait_until(lock, deadline, [&] { return !state_->items.empty() || !state_->sender_alive; });
    if (!ready) throw channel_timed_out();
    if (state_->items.empty()) throw Error("channel is empty and sending half is closed", ErrorKind::Disconnected);
    T item = std::move(state_->items.front());
    state_->items.pop_front();
    state_->changed.notify_all();
    return item;
  }

 private:
  void drop() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    state_->items.clear();
    state_->changed.notify_all();
  }
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> make_channel(std::size_t capacity = 1) {
  auto state = std::make_shared<detail::ChannelState<T>>();
  state->capacity = capacity == 0 ? 1 : capacity;
  return {ChannelSender<T>(state), ChannelReceiver<T>(state)};
}

}  // namespace torvel
