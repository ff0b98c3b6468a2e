// FakeClock: a Clock whose time moves only when a test calls Advance or
// SetNow. Sleepers and timed waiters wake as soon as the simulated time
// reaches their deadline, so tests of loops and rules never sleep through
// real intervals. BlockUntilWaiters lets a test wait until the code under
// test is parked on the clock before it moves time on.
//
// Thread-safety: safe to use from any thread.
#pragma once

#include <functional>

#include "util/Clock.h"
#include "util/Mutex.h"

namespace waryfox::util {

class FakeClock : public Clock {
 public:
  // Starts at `start` (default: 2024-01-01T00:00:00Z).
  explicit FakeClock(Time start = Time::FromCivil(2024, 1, 1, 0, 0, 0, 0, 0, true));

  Time Now() override;
  Duration Monotonic() override;
  bool SleepFor(Duration d, std::stop_token stop = {}) override EXCLUDES(mu_);
  bool WaitUntil(CondVar& cv, Mutex* mu, Duration deadline, std::stop_token stop,
                 const std::function<bool()>& pred) override REQUIRES(mu) EXCLUDES(mu_);

  // Moves the simulated time forward by d and wakes every waiter due.
  void Advance(Duration d) EXCLUDES(mu_);
  // Sets the wall-clock time (the monotonic reading is not changed).
  void SetNow(Time t) EXCLUDES(mu_);
  // Number of threads currently sleeping or waiting on this clock.
  int Waiters() EXCLUDES(mu_);
  // Blocks (really) until at least n threads wait on this clock.
  void BlockUntilWaiters(int n) EXCLUDES(mu_);

 private:
  // Counts the caller as a waiter while it polls: wait_step(pred) waits a
  // short real time on the caller's condition variable. The caller's
  // condition variable is not ours to signal on Advance, so the simulated
  // deadline is polled.
  bool PollUntil(Duration deadline, std::stop_token stop, const std::function<bool()>& pred,
                 const std::function<void()>& wait_step) EXCLUDES(mu_);

  Mutex mu_;
  CondVar cv_;
  Time start_ GUARDED_BY(mu_);
  Duration elapsed_ GUARDED_BY(mu_){0};
  int waiters_ GUARDED_BY(mu_) = 0;
};

}  // namespace waryfox::util
