// Clock: the one source of the current time and of every wait in the daemon
// (tickers, pauses, retry waits, time-outs). Production code uses
// Clock::System(); tests pass a FakeClock so loops and rules run through
// minutes of simulated time without sleeping.
//
// Thread-safety: implementations are safe to use from any thread.
#pragma once

#include <functional>
#include <stop_token>

#include "util/Mutex.h"
#include "util/Time.h"

namespace waryfox::util {

class Clock {
 public:
  virtual ~Clock() = default;

  // Wall-clock time in the local zone.
  virtual Time Now() = 0;
  // A monotonic reading, for deadlines and elapsed times.
  virtual Duration Monotonic() = 0;
  // Sleeps for d. Returns false when `stop` was requested first.
  virtual bool SleepFor(Duration d, std::stop_token stop = {}) = 0;
  // With `mu` held on entry (and on return), waits on `cv` until pred()
  // holds, the Monotonic() deadline passes or `stop` is requested. Returns
  // the last value of pred(). Whoever makes pred() true must signal `cv`.
  virtual bool WaitUntil(CondVar& cv, Mutex* mu, Duration deadline, std::stop_token stop,
                         const std::function<bool()>& pred) REQUIRES(mu) = 0;

  // The process-wide real clock.
  static Clock* System();
};

// The real clock: system time, steady clock, real waits.
// Thread-safety: stateless, safe from any thread.
class SystemClock : public Clock {
 public:
  Time Now() override;
  Duration Monotonic() override;
  bool SleepFor(Duration d, std::stop_token stop = {}) override;
  bool WaitUntil(CondVar& cv, Mutex* mu, Duration deadline, std::stop_token stop,
                 const std::function<bool()>& pred) override REQUIRES(mu);
};

}  // namespace waryfox::util
