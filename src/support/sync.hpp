#pragma once

// Blocking hand-over between threads: a bounded channel, a one-shot reply
// slot, a lossy broadcast, a cancellation flag and process-wide ids. Built on
// std::mutex and std::condition_variable only; every wait is woken by close or
// by the other side going away, so no thread is left blocked on a dead peer.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace support {

/// How a receive that may not wait forever ended.
enum class RecvStatus {
  Received,  // a value came out
  TimedOut,  // nothing before the deadline; for try_recv, nothing queued
  Closed,    // closed and drained: no value will ever come
};

template <class T>
struct RecvResult {
  RecvStatus status = RecvStatus::Closed;
  std::optional<T> value;  // set exactly when status is Received
};

/// How a non-blocking send ended. Full and Closed both drop the value.
enum class SendStatus { Sent, Full, Closed };

// ---------------------------------------------------------------------------
// Channel

/// Bounded multi-producer multi-consumer queue. Share it through a
/// shared_ptr, or take the counted ends from make_channel.
template <class T>
class Channel {
 public:
  /// A capacity of 0 is taken as 1: there is no rendezvous mode.
  explicit Channel(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  /// Waits while full. Returns false, dropping the value, once closed.
  bool send(T value) {
    {
      std::unique_lock lock(mu_);
      not_full_.wait(lock, [&] { return closed_ || queue_.size() < capacity_; });
      if (closed_) return false;
      queue_.push_back(std::move(value));
    }
    not_empty_.notify_one();
    return true;
  }

  /// Never waits; a full or closed channel drops the value.
  SendStatus try_send(T value) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return SendStatus::Closed;
      if (queue_.size() >= capacity_) return SendStatus::Full;
      queue_.push_back(std::move(value));
    }
    not_empty_.notify_one();
    return SendStatus::Sent;
  }

  /// Waits for a value; std::nullopt once closed and drained.
  std::optional<T> recv() {
    std::unique_lock lock(mu_);
    not_empty_.wait(lock, [&] { return closed_ || !queue_.empty(); });
    return pop_locked(lock);
  }

  /// Waits at most `timeout`; TimedOut and Closed are told apart.
  template <class Rep, class Period>
  RecvResult<T> recv_for(std::chrono::duration<Rep, Period> timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(mu_);
    not_empty_.wait_until(lock, deadline, [&] { return closed_ || !queue_.empty(); });
    return result_locked(lock);
  }

  /// Never waits: TimedOut when nothing is queued on an open channel.
  RecvResult<T> try_recv() {
    std::unique_lock lock(mu_);
    return result_locked(lock);
  }

  /// Refuses further sends and wakes every waiter. Queued values stay
  /// receivable. Closing twice is harmless.
  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  /// True once closed, even while values are still queued.
  bool is_closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  /// Values queued right now; a snapshot that other threads may change.
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return queue_.size();
  }

  /// Most values queued at once.
  std::size_t capacity() const { return capacity_; }

 private:
  std::optional<T> pop_locked(std::unique_lock<std::mutex>& lock) {
    if (queue_.empty()) return std::nullopt;
    std::optional<T> value(std::move(queue_.front()));
    queue_.pop_front();
    lock.unlock();
    not_full_.notify_one();
    return value;
  }

  RecvResult<T> result_locked(std::unique_lock<std::mutex>& lock) {
    if (queue_.empty()) return {closed_ ? RecvStatus::Closed : RecvStatus::TimedOut, std::nullopt};
    return {RecvStatus::Received, pop_locked(lock)};
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<T> queue_;
  bool closed_ = false;
};

template <class T>
struct ChannelEnds;
template <class T>
ChannelEnds<T> make_channel(std::size_t capacity);

namespace detail {

// Shared by every copy of one end; its destruction means the last copy of
// that end is gone.
template <class T>
struct LastSenderGone {
  explicit LastSenderGone(std::shared_ptr<Channel<T>> c) : channel(std::move(c)) {}
  LastSenderGone(const LastSenderGone&) = delete;
  LastSenderGone& operator=(const LastSenderGone&) = delete;
  ~LastSenderGone() { channel->close(); }

  std::shared_ptr<Channel<T>> channel;
};

template <class T>
struct LastReceiverGone {
  explicit LastReceiverGone(std::shared_ptr<Channel<T>> c) : channel(std::move(c)) {}
  LastReceiverGone(const LastReceiverGone&) = delete;
  LastReceiverGone& operator=(const LastReceiverGone&) = delete;
  ~LastReceiverGone() {
    channel->close();
    // Nobody can take what is queued; release it now, since a value may hold
    // a reply slot whose waiter should learn that no answer is coming.
    while (channel->try_recv().status == RecvStatus::Received) {
    }
  }

  std::shared_ptr<Channel<T>> channel;
};

}  // namespace detail

/// Copyable sending end. When the last copy goes, receivers see the channel
/// closed once they have drained it. A moved-from Sender must not be used.
template <class T>
class Sender {
 public:
  /// Waits while full; false once closed or every Receiver is gone.
  bool send(T value) const { return channel_->send(std::move(value)); }
  /// Never waits; Full and Closed drop the value.
  SendStatus try_send(T value) const { return channel_->try_send(std::move(value)); }
  /// Closes for every holder of either end.
  void close() const { channel_->close(); }
  /// True once closed by either end, or once every Receiver is gone.
  bool is_closed() const { return channel_->is_closed(); }

 private:
  template <class U>
  friend ChannelEnds<U> make_channel(std::size_t capacity);

  explicit Sender(std::shared_ptr<Channel<T>> channel)
      : channel_(channel), guard_(std::make_shared<detail::LastSenderGone<T>>(channel)) {}

  std::shared_ptr<Channel<T>> channel_;
  std::shared_ptr<detail::LastSenderGone<T>> guard_;
};

/// Copyable receiving end; copies compete for values. When the last copy
/// goes, sends fail and whatever was queued is destroyed.
template <class T>
class Receiver {
 public:
  /// Waits for a value; std::nullopt once closed and drained.
  std::optional<T> recv() const { return channel_->recv(); }
  /// Waits at most `timeout`; TimedOut and Closed are told apart.
  template <class Rep, class Period>
  RecvResult<T> recv_for(std::chrono::duration<Rep, Period> timeout) const {
    return channel_->recv_for(timeout);
  }
  /// Never waits: TimedOut when nothing is queued on an open channel.
  RecvResult<T> try_recv() const { return channel_->try_recv(); }
  /// Values queued right now; a snapshot that other threads may change.
  std::size_t size() const { return channel_->size(); }
  /// Closes for every holder of either end; queued values stay receivable.
  void close() const { channel_->close(); }
  /// True once closed by either end, or once every Sender is gone, even
  /// while values are still queued.
  bool is_closed() const { return channel_->is_closed(); }

 private:
  template <class U>
  friend ChannelEnds<U> make_channel(std::size_t capacity);

  explicit Receiver(std::shared_ptr<Channel<T>> channel)
      : channel_(channel), guard_(std::make_shared<detail::LastReceiverGone<T>>(channel)) {}

  std::shared_ptr<Channel<T>> channel_;
  std::shared_ptr<detail::LastReceiverGone<T>> guard_;
};

template <class T>
struct ChannelEnds {
  Sender<T> sender;
  Receiver<T> receiver;
};

/// A fresh channel of `capacity` (0 is taken as 1) and its two ends.
template <class T>
ChannelEnds<T> make_channel(std::size_t capacity) {
  auto channel = std::make_shared<Channel<T>>(capacity);
  return ChannelEnds<T>{Sender<T>(channel), Receiver<T>(channel)};
}

// ---------------------------------------------------------------------------
// OneShot

template <class T>
struct OneShotEnds;
template <class T>
OneShotEnds<T> make_oneshot();

namespace detail {

template <class T>
struct OneShotState {
  std::mutex mu;
  std::condition_variable ready;
  std::optional<T> value;
  bool sender_done = false;  // sent, or dropped without sending
  bool receiver_gone = false;
};

}  // namespace detail

/// Move-only end that delivers at most one value. Dropping it unsent tells
/// the receiver that nothing is coming.
template <class T>
class OneShotSender {
 public:
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& other) noexcept {
    if (this != &other) {
      finish();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneShotSender() { finish(); }

  /// False, dropping the value, when already sent or the receiver is gone.
  bool send(T value) {
    if (!state_) return false;
    auto state = std::move(state_);
    std::lock_guard lock(state->mu);
    state->sender_done = true;
    if (state->receiver_gone) return false;
    state->value.emplace(std::move(value));
    state->ready.notify_all();
    return true;
  }

  /// True when the receiver is gone, so computing a value is wasted work.
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mu);
    return state_->receiver_gone;
  }

 private:
  template <class U>
  friend OneShotEnds<U> make_oneshot();

  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> state) : state_(std::move(state)) {}

  void finish() {
    if (!state_) return;
    std::lock_guard lock(state_->mu);
    state_->sender_done = true;
    state_->ready.notify_all();
  }

  std::shared_ptr<detail::OneShotState<T>> state_;
};

/// Move-only end that takes the one value.
template <class T>
class OneShotReceiver {
 public:
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&& other) noexcept {
    if (this != &other) {
      finish();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneShotReceiver() { finish(); }

  /// Waits for the value; std::nullopt when the sender went without sending
  /// or the value was already taken.
  std::optional<T> recv() {
    if (!state_) return std::nullopt;
    std::unique_lock lock(state_->mu);
    state_->ready.wait(lock, [&] { return state_->sender_done; });
    return take_locked().value;
  }

  /// Waits at most `timeout`; TimedOut while the sender still holds its end.
  template <class Rep, class Period>
  RecvResult<T> recv_for(std::chrono::duration<Rep, Period> timeout) {
    if (!state_) return {};
    std::unique_lock lock(state_->mu);
    state_->ready.wait_for(lock, timeout, [&] { return state_->sender_done; });
    return take_locked();
  }

  /// Never waits: TimedOut while the sender still holds its end.
  RecvResult<T> try_recv() {
    if (!state_) return {};
    std::unique_lock lock(state_->mu);
    return take_locked();
  }

 private:
  template <class U>
  friend OneShotEnds<U> make_oneshot();

  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> state) : state_(std::move(state)) {}

  RecvResult<T> take_locked() {
    if (!state_->sender_done) return {RecvStatus::TimedOut, std::nullopt};
    if (!state_->value) return {RecvStatus::Closed, std::nullopt};
    RecvResult<T> out{RecvStatus::Received, std::move(state_->value)};
    state_->value.reset();
    return out;
  }

  void finish() {
    if (!state_) return;
    std::lock_guard lock(state_->mu);
    state_->receiver_gone = true;
    state_->value.reset();
  }

  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
struct OneShotEnds {
  OneShotSender<T> sender;
  OneShotReceiver<T> receiver;
};

/// A fresh one-shot slot and its two ends.
template <class T>
OneShotEnds<T> make_oneshot() {
  auto state = std::make_shared<detail::OneShotState<T>>();
  return OneShotEnds<T>{OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

// ---------------------------------------------------------------------------
// Broadcast

/// A broadcast receiver fell behind; `missed` events were overwritten.
struct Lagged {
  std::uint64_t missed = 0;
};

/// The broadcast was closed and this receiver has seen everything held.
struct Closed {};

template <class T>
using BroadcastRecv = std::variant<T, Lagged, Closed>;

namespace detail {

template <class T>
struct BroadcastState {
  explicit BroadcastState(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}

  const std::size_t capacity;
  std::mutex mu;
  std::condition_variable sent;
  std::deque<T> held;          // the newest `capacity` events at most
  std::uint64_t next_seq = 0;  // sequence number the next event will get
  std::size_t receivers = 0;
  bool closed = false;

  std::uint64_t oldest_seq() const { return next_seq - held.size(); }
};

}  // namespace detail

/// Move-only cursor into a broadcast. Sees only events sent after it
/// subscribed.
template <class T>
class Broadcast;

template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver(BroadcastReceiver&& other) noexcept
      : state_(std::move(other.state_)), cursor_(other.cursor_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
    if (this != &other) {
      leave();
      state_ = std::move(other.state_);
      cursor_ = other.cursor_;
    }
    return *this;
  }
  ~BroadcastReceiver() { leave(); }

  /// Waits for the next event. Lagged when events were overwritten before
  /// this receiver read them; the next call yields the oldest still held.
  /// Closed once the broadcast is closed and everything held has been read.
  BroadcastRecv<T> recv() {
    if (!state_) return Closed{};
    std::unique_lock lock(state_->mu);
    state_->sent.wait(lock, [&] { return state_->closed || cursor_ < state_->next_seq; });
    const std::uint64_t oldest = state_->oldest_seq();
    if (cursor_ < oldest) {
      const std::uint64_t missed = oldest - cursor_;
      cursor_ = oldest;
      return Lagged{missed};
    }
    if (cursor_ == state_->next_seq) return Closed{};
    const T& event = state_->held[static_cast<std::size_t>(cursor_ - oldest)];
    ++cursor_;
    return BroadcastRecv<T>(std::in_place_index<0>, event);
  }

  /// What recv would give for up to `max` events, under one lock and
  /// without waiting: the events held for this receiver in order, how many
  /// were overwritten before it read them, and whether the broadcast is
  /// closed with nothing left for it.
  struct Taken {
    std::vector<T> events;
    std::uint64_t missed = 0;
    bool closed = false;
  };
  Taken try_take(std::size_t max) {
    Taken out;
    if (!state_) {
      out.closed = true;
      return out;
    }
    std::lock_guard lock(state_->mu);
    const std::uint64_t oldest = state_->oldest_seq();
    if (cursor_ < oldest) {
      out.missed = oldest - cursor_;
      cursor_ = oldest;
    }
    while (cursor_ < state_->next_seq && out.events.size() < max) {
      out.events.push_back(state_->held[static_cast<std::size_t>(cursor_ - oldest)]);
      ++cursor_;
    }
    out.closed = state_->closed && cursor_ == state_->next_seq;
    return out;
  }

  /// As recv, but waits at most `timeout`; none when nothing came in time.
  template <class Rep, class Period>
  std::optional<BroadcastRecv<T>> recv_for(std::chrono::duration<Rep, Period> timeout) {
    if (!state_) return BroadcastRecv<T>(Closed{});
    {
      std::unique_lock lock(state_->mu);
      if (!state_->sent.wait_for(lock, timeout, [&] { return state_->closed || cursor_ < state_->next_seq; })) {
        return std::nullopt;
      }
    }
    return recv();
  }

 private:
  template <class U>
  friend class Broadcast;

  BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> state, std::uint64_t cursor)
      : state_(std::move(state)), cursor_(cursor) {}

  void leave() {
    if (!state_) return;
    std::lock_guard lock(state_->mu);
    --state_->receivers;
  }

  std::shared_ptr<detail::BroadcastState<T>> state_;
  std::uint64_t cursor_ = 0;
};

/// Lossy fan-out: every receiver gets a copy of each event, and a slow one
/// loses the oldest instead of holding up the sender. Destroying the
/// Broadcast closes it; share it through a shared_ptr for several senders.
template <class T>
class Broadcast {
 public:
  /// Holds the newest `capacity` events (0 is taken as 1).
  explicit Broadcast(std::size_t capacity)
      : state_(std::make_shared<detail::BroadcastState<T>>(capacity)) {}
  Broadcast(Broadcast&&) noexcept = default;
  Broadcast& operator=(Broadcast&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Broadcast() { close(); }

  /// A receiver of events sent from now on; already Closed if the broadcast is.
  BroadcastReceiver<T> subscribe() {
    std::lock_guard lock(state_->mu);
    ++state_->receivers;
    return BroadcastReceiver<T>(state_, state_->next_seq);
  }

  /// Never waits. Returns how many receivers will see the event; 0, with the
  /// event dropped, when there are none or the broadcast is closed.
  std::size_t send(T event) {
    std::size_t receivers = 0;
    {
      std::lock_guard lock(state_->mu);
      if (state_->closed || state_->receivers == 0) return 0;
      if (state_->held.size() == state_->capacity) state_->held.pop_front();
      state_->held.push_back(std::move(event));
      ++state_->next_seq;
      receivers = state_->receivers;
    }
    state_->sent.notify_all();
    return receivers;
  }

  /// Ends every receiver once it has read what is held. Closing twice is
  /// harmless.
  void close() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mu);
      state_->closed = true;
    }
    state_->sent.notify_all();
  }

  /// Receivers alive right now.
  std::size_t receiver_count() const {
    std::lock_guard lock(state_->mu);
    return state_->receivers;
  }

 private:
  std::shared_ptr<detail::BroadcastState<T>> state_;
};

// ---------------------------------------------------------------------------
// CancelFlag and ids

/// Copyable handle to one shared cancellation flag; copies see the same flag.
class CancelFlag {
 public:
  CancelFlag();

  /// Sets the flag for every copy and wakes their waits. Idempotent.
  void cancel() const;

  /// True once any copy has been cancelled.
  bool is_cancelled() const;

  /// Sleeps up to `timeout`; returns true as soon as the flag is set, false
  /// when the time ran out first.
  bool wait_for(std::chrono::steady_clock::duration timeout) const;

 private:
  struct State {
    std::atomic<bool> cancelled{false};
    std::mutex mu;
    std::condition_variable changed;
  };
  std::shared_ptr<State> state_;
};

/// Process-wide unique id, counting up from 1; safe from any thread.
std::uint64_t next_id();

}  // namespace support
