// FakeClock: a Clock whose time moves only when a test calls Advance or
// SetNow. Sleepers and timed waiters wake as soon as the simulated time
// reaches their deadline, so tests of loops and rules never sleep through
// real intervals. BlockUntilWaiters lets a test wait until the code under
// test is parked on the clock before it moves time on.
//
// Thread-safety: safe to use from any thread.
#pragma once

#include <condition_variable>
#include <mutex>

#include "util/Clock.h"

namespace waryfox::util {

class FakeClock : public Clock {
 public:
  // Starts at `start` (default: 2024-01-01T00:00:00Z).
  explicit FakeClock(Time start = Time::FromCivil(2024, 1, 1, 0, 0, 0, 0, 0, true));

  Time Now() override;
  Duration Monotonic() override;
  bool SleepFor(Duration d, std::stop_token stop = {}) override;
  bool WaitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                 Duration deadline, std::stop_token stop,
                 const std::function<bool()>& pred) override;

  // Moves the simulated time forward by d and wakes every waiter due.
  void Advance(Duration d);
  // Sets the wall-clock time (the monotonic reading is not changed).
  void SetNow(Time t);
  // Number of threads currently sleeping or waiting on this clock.
  int Waiters();
  // Blocks (really) until at least n threads wait on this clock.
  void BlockUntilWaiters(int n);

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  Time start_;
  Duration elapsed_{0};
  int waiters_ = 0;
};

}  // namespace waryfox::util
