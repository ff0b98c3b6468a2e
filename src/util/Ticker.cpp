#include "util/Ticker.h"

namespace waryfox::util {

Ticker::Ticker(Clock* clock, Duration period)
    : clock_(clock), period_(period > Duration::zero() ? period : Duration(1)),
      next_(clock->Monotonic() + period_) {}

bool Ticker::Wait(std::stop_token stop) {
  Duration now = clock_->Monotonic();
  while (now < next_) {
    if (!clock_->SleepFor(next_ - now, stop)) return false;
    now = clock_->Monotonic();
  }
  if (stop.stop_requested()) return false;
  // Deliver this (possibly late) tick; ticks missed meanwhile are dropped and
  // the next one stays on the original grid.
  Duration late = now - next_;
  next_ += period_ * (late / period_ + 1);
  return true;
}

void Ticker::Reset(Duration period) {
  period_ = period > Duration::zero() ? period : Duration(1);
  next_ = clock_->Monotonic() + period_;
}

}  // namespace waryfox::util
