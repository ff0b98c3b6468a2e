// Channel<T>: a bounded, closable queue between tasks. Capacity 0 is a
// rendezvous: a send completes only when a receiver has taken the value.
// Sends block while the channel is full (optionally with a time-out);
// receives block while it is empty and can also return on a stop request.
// After Close, receivers drain what is queued and then see "closed"; a send
// on a closed channel fails with an error. Time-outs are measured on the
// channel's Clock, so tests drive them with a FakeClock.
//
// Thread-safety: safe for any number of concurrent senders and receivers.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <stop_token>

#include "util/Clock.h"
#include "util/Mutex.h"
#include "util/Status.h"

namespace waryfox::util {

enum class RecvStatus { kOk, kClosed, kTimeout, kStopped };

template <typename T>
class Channel {
 public:
  explicit Channel(size_t capacity, Clock* clock = Clock::System())
      : capacity_(capacity), clock_(clock) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Blocks until the value is queued (or taken, for a rendezvous channel).
  Status Send(T value, std::stop_token stop = {}) {
    return SendUntil(std::move(value), Duration::max(), stop);
  }
  // As Send, giving up after `timeout`: the error is "send timed out".
  Status SendFor(T value, Duration timeout, std::stop_token stop = {}) {
    Duration deadline =
        timeout == Duration::max() ? Duration::max() : clock_->Monotonic() + timeout;
    return SendUntil(std::move(value), deadline, stop);
  }
  // Queues the value only if that needs no wait (never for a rendezvous).
  bool TrySend(T value) EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    if (closed_ || capacity_ == 0 || items_.size() >= capacity_) return false;
    items_.push_back(Item{next_ticket_++, std::move(value)});
    cv_.SignalAll();
    return true;
  }

  // Blocks for a value; nullopt once the channel is closed and drained, or
  // when `stop` is requested.
  std::optional<T> Receive(std::stop_token stop = {}) {
    std::optional<T> out;
    ReceiveUntil(&out, Duration::max(), stop);
    return out;
  }
  // Waits at most `timeout` for a value.
  RecvStatus ReceiveFor(T* out, Duration timeout, std::stop_token stop = {}) {
    std::optional<T> got;
    RecvStatus st = ReceiveUntil(&got, timeout, stop);
    if (st == RecvStatus::kOk) *out = std::move(*got);
    return st;
  }
  // Takes a value if one is queued, without waiting (a zero or negative
  // time-out of ReceiveFor alike).
  bool TryReceive(T* out) { return ReceiveFor(out, Duration::zero()) == RecvStatus::kOk; }

  // Closes the channel; idempotent. Blocked senders fail; queued values stay
  // for the receivers to drain.
  void Close() EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    closed_ = true;
    cv_.SignalAll();
  }
  bool IsClosed() const EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    return closed_;
  }
  size_t Size() const EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    return items_.size();
  }
  size_t Capacity() const { return capacity_; }
  // Number of receivers blocked in a receive right now.
  int ReceiversWaiting() const EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    return receivers_waiting_;
  }

 private:
  struct Item {
    uint64_t ticket;
    T value;
  };

  Status SendUntil(T value, Duration deadline, std::stop_token stop) EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    size_t room = capacity_ == 0 ? 1 : capacity_;
    auto has_room = [&] {
      mu_.AssertHeld();
      return closed_ || items_.size() < room;
    };
    if (!Wait(deadline, stop, has_room)) return Failure(stop);
    if (closed_) return Status::Error("send on closed channel");
    uint64_t ticket = next_ticket_++;
    items_.push_back(Item{ticket, std::move(value)});
    cv_.SignalAll();
    if (capacity_ > 0) return Status::OK();
    // Rendezvous: wait until a receiver has taken this very value.
    auto taken = [&] {
      mu_.AssertHeld();
      return taken_ticket_ > ticket || closed_;
    };
    bool ok = Wait(deadline, stop, taken);
    if (ok && taken_ticket_ > ticket) return Status::OK();
    // Not taken: withdraw the value.
    for (auto it = items_.begin(); it != items_.end(); ++it) {
      if (it->ticket == ticket) {
        items_.erase(it);
        break;
      }
    }
    cv_.SignalAll();
    if (closed_) return Status::Error("send on closed channel");
    return Failure(stop);
  }

  RecvStatus ReceiveUntil(std::optional<T>* out, Duration timeout, std::stop_token stop)
      EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    Duration deadline =
        timeout == Duration::max() ? Duration::max() : clock_->Monotonic() + timeout;
    auto ready = [&] {
      mu_.AssertHeld();
      return !items_.empty() || closed_;
    };
    bool ok = ready();
    // A receive that may not wait (TryReceive) never parks on the clock: a
    // test driving a fake clock counts the threads waiting on it.
    if (!ok && timeout > Duration::zero()) {
      receivers_waiting_++;
      cv_.SignalAll();
      if (deadline == Duration::max()) {
        ok = cv_.Wait(&mu_, stop, ready);
      } else {
        ok = clock_->WaitUntil(cv_, &mu_, deadline, stop, ready);
      }
      receivers_waiting_--;
    }
    if (!ok) return stop.stop_requested() ? RecvStatus::kStopped : RecvStatus::kTimeout;
    if (items_.empty()) return RecvStatus::kClosed;
    out->emplace(std::move(items_.front().value));
    taken_ticket_ = items_.front().ticket + 1;
    items_.pop_front();
    cv_.SignalAll();
    return RecvStatus::kOk;
  }

  template <typename Pred>
  bool Wait(Duration deadline, std::stop_token stop, Pred pred) REQUIRES(mu_) {
    if (pred()) return true;
    if (deadline == Duration::max()) return cv_.Wait(&mu_, stop, pred);
    return clock_->WaitUntil(cv_, &mu_, deadline, stop, pred);
  }

  static Status Failure(const std::stop_token& stop) {
    return Status::Error(stop.stop_requested() ? "send stopped" : "send timed out");
  }

  const size_t capacity_;
  Clock* const clock_;
  mutable Mutex mu_;
  CondVar cv_;
  std::deque<Item> items_ GUARDED_BY(mu_);
  uint64_t next_ticket_ GUARDED_BY(mu_) = 0;
  uint64_t taken_ticket_ GUARDED_BY(mu_) = 0;
  int receivers_waiting_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace waryfox::util
