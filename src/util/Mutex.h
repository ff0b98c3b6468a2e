// Mutex and MutexLock: a std::mutex and its scoped guard, annotated for
// Clang's thread-safety analysis so members can be marked GUARDED_BY(mu_).
// CondVar waits on a Mutex (through std::condition_variable_any). A wait
// predicate that reads guarded members states the lock it runs under with
// mu_.AssertHeld().
//
// Thread-safety: Mutex and CondVar are safe to use from any thread;
// MutexLock belongs to the thread that made it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

#include "util/ThreadAnnotations.h"

namespace waryfox::util {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  bool TryLock() TRY_ACQUIRE(true) { return mu_.try_lock(); }
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

  // For std::unique_lock / condition variables.
  std::mutex& native() { return mu_; }

 private:
  std::mutex mu_;
};

class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex* mu) ACQUIRE(mu) : mu_(mu) { mu_->Lock(); }
  ~MutexLock() RELEASE() { mu_->Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex* mu_;
};

// A condition variable used with a Mutex the caller holds.
class CondVar {
 public:
  // Atomically releases `mu`, waits for a notification (or a spurious
  // wake-up), and holds `mu` again on return.
  void Wait(Mutex* mu) REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu->native(), std::adopt_lock);
    cv_.wait(lock);
    lock.release();
  }
  // Waits until pred() holds or `stop` is requested; returns pred().
  template <typename Pred>
  bool Wait(Mutex* mu, std::stop_token stop, Pred pred) REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu->native(), std::adopt_lock);
    bool ok = cv_.wait(lock, stop, pred);
    lock.release();
    return ok;
  }
  // Waits until pred() holds, `stop` is requested or the steady clock
  // reaches `until`; returns pred().
  template <typename Pred>
  bool WaitUntil(Mutex* mu, std::stop_token stop, std::chrono::steady_clock::time_point until,
                 Pred pred) REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu->native(), std::adopt_lock);
    bool ok = cv_.wait_until(lock, stop, until, pred);
    lock.release();
    return ok;
  }
  // Waits until pred() holds, `stop` is requested or `timeout` passed;
  // returns pred().
  template <typename Rep, typename Period, typename Pred>
  bool WaitFor(Mutex* mu, std::stop_token stop, std::chrono::duration<Rep, Period> timeout,
               Pred pred) REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu->native(), std::adopt_lock);
    bool ok = cv_.wait_for(lock, stop, timeout, pred);
    lock.release();
    return ok;
  }
  void Signal() { cv_.notify_one(); }
  void SignalAll() { cv_.notify_all(); }

 private:
  std::condition_variable_any cv_;
};

}  // namespace waryfox::util
