// Heartbeat: the last sign of life of one part (a loop that beats once per
// pass, a listener that beats per message), for a health check: the part is
// unhealthy once `max_silence` has passed since its last beat (counting its
// creation as the first). Beat is one atomic store of the clock's
// monotonic reading.
//
// Thread-safety: safe from any thread.
#pragma once

#include <atomic>
#include <string>

#include "util/Clock.h"

namespace waryfox::metrics {

class Heartbeat {
 public:
  Heartbeat(util::Clock* clock, util::Duration max_silence)
      : clock_(clock), max_silence_(max_silence), last_(clock->Monotonic().count()) {}
  Heartbeat(const Heartbeat&) = delete;
  Heartbeat& operator=(const Heartbeat&) = delete;

  void Beat() { last_.store(clock_->Monotonic().count(), std::memory_order_relaxed); }

  // "" while the part is alive; otherwise "no sign of life for <d> (limit <max>)".
  std::string Problem() const {
    util::Duration silent =
        clock_->Monotonic() - util::Duration(last_.load(std::memory_order_relaxed));
    if (silent <= max_silence_) return {};
    return "no sign of life for " + util::FormatDuration(silent) + " (limit " +
           util::FormatDuration(max_silence_) + ")";
  }

 private:
  util::Clock* const clock_;
  const util::Duration max_silence_;
  std::atomic<util::Duration::rep> last_;
};

}  // namespace waryfox::metrics
