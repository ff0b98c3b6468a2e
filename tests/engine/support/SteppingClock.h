// SteppingClock: a FakeClock that moves time only while the code under test
// is parked on it. RunFor(d) advances, deadline by deadline, until d has
// passed, each time waiting until the expected number of sleepers are all
// asleep again with deadlines in the future, so a loop's pauses and ticks
// happen at exact simulated times however the threads are scheduled.
// Only the counted sleepers may wait on the clock: another thread's timed
// wait, even one that returns at once, can be taken for a sleeper that has
// not parked yet, and time then moves past that sleeper's deadline.
//
// Thread-safety: safe from any thread; RunFor is called by the test only.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>

#include "util/FakeClock.h"

namespace waryfox::engine::testing {

class SteppingClock : public util::FakeClock {
 public:
  bool SleepFor(util::Duration d, std::stop_token stop = {}) override {
    std::multiset<util::Duration>::iterator it;
    {
      std::lock_guard lock(mu_);
      it = deadlines_.insert(Monotonic() + d);
    }
    bool done = util::FakeClock::SleepFor(d, stop);
    {
      std::lock_guard lock(mu_);
      deadlines_.erase(it);
    }
    cv_.notify_all();
    return done;
  }

  // Waits (really, up to `timeout`) until exactly `sleepers` threads sleep
  // on this clock, all with deadlines still ahead. False on time-out.
  bool Settle(int sleepers = 1, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    auto give_up = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      {
        std::lock_guard lock(mu_);
        util::Duration now = Monotonic();
        if (static_cast<int>(deadlines_.size()) == sleepers && Waiters() == sleepers &&
            (deadlines_.empty() || *deadlines_.begin() > now)) {
          return true;
        }
      }
      if (std::chrono::steady_clock::now() > give_up) return false;
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, std::chrono::microseconds(200));
    }
  }

  // Moves time on by `d`, one sleeper deadline at a time, letting the
  // `sleepers` threads run to their next sleep after each step. False when
  // they did not settle (the test then fails rather than hangs).
  bool RunFor(util::Duration d, int sleepers = 1) {
    util::Duration until = Monotonic() + d;
    for (;;) {
      if (!Settle(sleepers)) return false;
      util::Duration now = Monotonic();
      if (now >= until) return true;
      util::Duration next = until;
      {
        std::lock_guard lock(mu_);
        if (!deadlines_.empty() && *deadlines_.begin() < next) next = *deadlines_.begin();
      }
      Advance(next - now);
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::multiset<util::Duration> deadlines_;
};

}  // namespace waryfox::engine::testing
