// Ticker: fires every `period` on a Clock. A tick not yet taken when the next
// one falls due is not queued twice: at most one tick is pending, as with a
// ticker channel of room one.
//
// Thread-safety: one thread waits on a Ticker; Reset and Wait must not race.
#pragma once

#include <stop_token>

#include "util/Clock.h"

namespace waryfox::util {

class Ticker {
 public:
  // The first tick falls due one period after construction.
  Ticker(Clock* clock, Duration period);

  // Waits for the next tick. Returns false when `stop` was requested first.
  bool Wait(std::stop_token stop = {});
  // Restarts the period from now, with a new length.
  void Reset(Duration period);
  Duration period() const { return period_; }

 private:
  Clock* clock_;
  Duration period_;
  Duration next_;
};

}  // namespace waryfox::util
