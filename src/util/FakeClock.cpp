/*
 * Keeps simulated time as elapsed_, guarded by mu_, and derives the wall clock as start_ plus
 * elapsed_. SleepFor waits on the clock's own cv_, which Advance signals, while WaitUntil polls
 * through PollUntil. Both count themselves in waiters_ and signal cv_, which releases
 * BlockUntilWaiters.
 */
#include "util/FakeClock.h"

#include <chrono>

namespace waryfox::util {

FakeClock::FakeClock(Time start) : start_(start) {}

Time FakeClock::Now() {
  MutexLock lock(&mu_);
  return start_.Add(elapsed_);
}

Duration FakeClock::Monotonic() {
  MutexLock lock(&mu_);
  return elapsed_;
}

bool FakeClock::SleepFor(Duration d, std::stop_token stop) {
  MutexLock lock(&mu_);
  Duration deadline = elapsed_ + d;
  waiters_++;
  cv_.SignalAll();
  (void)cv_.Wait(&mu_, stop, [&] {
    mu_.AssertHeld();
    return elapsed_ >= deadline;
  });
  waiters_--;
  return !stop.stop_requested();
}

bool FakeClock::PollUntil(Duration deadline, std::stop_token stop,
                          const std::function<bool()>& pred,
                          const std::function<void()>& wait_step) {
  {
    // mu_ is let go before pred runs, so pred can read this clock without deadlocking.
    MutexLock lock(&mu_);
    waiters_++;
    cv_.SignalAll();
  }
  bool result = pred();
  // pred was tested first, so a true result wins even when the deadline has passed.
  while (!result && !stop.stop_requested() && Monotonic() < deadline) {
    wait_step();
    result = pred();
  }
  {
    MutexLock lock(&mu_);
    waiters_--;
  }
  return result;
}

bool FakeClock::WaitUntil(CondVar& cv, Mutex* mu, Duration deadline, std::stop_token stop,
                          const std::function<bool()>& pred) {
  return PollUntil(deadline, stop, pred, [&] {
    mu->AssertHeld();
    (void)cv.WaitFor(mu, stop, std::chrono::milliseconds(1), pred);
  });
}

void FakeClock::Advance(Duration d) {
  MutexLock lock(&mu_);
  elapsed_ += d;
  cv_.SignalAll();
}

void FakeClock::SetNow(Time t) {
  MutexLock lock(&mu_);
  // Subtracting elapsed_ makes Now return exactly t: with 5 s elapsed, start_ becomes t minus 5 s.
  start_ = t.Add(-elapsed_);
}

int FakeClock::Waiters() {
  MutexLock lock(&mu_);
  return waiters_;
}

void FakeClock::BlockUntilWaiters(int n) {
  MutexLock lock(&mu_);
  (void)cv_.Wait(&mu_, std::stop_token(), [&] {
    mu_.AssertHeld();
    return waiters_ >= n;
  });
}

}  // namespace waryfox::util
