// WatchedClock: a Clock that tells the Liveness record about every wait made
// through it: a loop thread sleeping or waiting until T counts as alive
// until T plus the grace, and as busy again once the wait ends. Everything
// else is the wrapped clock's. The daemon hands it to its parts so that the
// waits of its loops, however deep (tickers, pauses, retry waits, request
// time-outs), keep them alive without each naming the watchdog.
//
// Thread-safety: as the wrapped clock; safe from any thread.
#pragma once

#include "util/Clock.h"

namespace waryfox::util {

class WatchedClock : public Clock {
 public:
  explicit WatchedClock(Clock* base) : base_(base) {}

  Time Now() override { return base_->Now(); }
  Duration Monotonic() override { return base_->Monotonic(); }
  bool SleepFor(Duration d, std::stop_token stop = {}) override;
  bool WaitUntil(CondVar& cv, Mutex* mu, Duration deadline, std::stop_token stop,
                 const std::function<bool()>& pred) override REQUIRES(mu);

 private:
  Clock* const base_;
};

}  // namespace waryfox::util
