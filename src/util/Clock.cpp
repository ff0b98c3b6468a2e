/*
 * Backs the Clock interface with the system's clocks. Wall time comes from Time::SystemNow, while
 * Monotonic and both waits use the steady clock, so a deadline computed from Monotonic converts
 * straight back into a steady time point and a wall-clock change can't stretch a wait.
 */
#include "util/Clock.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace waryfox::util {

Clock* Clock::System() {
  static SystemClock clock;
  return &clock;
}

Time SystemClock::Now() { return Time::SystemNow(); }

Duration SystemClock::Monotonic() {
  return std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now().time_since_epoch());
}

bool SystemClock::SleepFor(Duration d, std::stop_token stop) {
  // A zero or negative d returns without blocking.
  if (d <= Duration::zero()) return !stop.stop_requested();
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  auto until = std::chrono::steady_clock::now() + d;
  // Nothing signals this local cv, so only the time or a stop request ends the wait.
  cv.wait_until(lock, stop, until, [] { return false; });
  return !stop.stop_requested();
}

namespace {
std::chrono::steady_clock::time_point SteadyTime(Duration monotonic) {
  return std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(monotonic));
}
}  // namespace

bool SystemClock::WaitUntil(CondVar& cv, Mutex* mu, Duration deadline, std::stop_token stop,
                            const std::function<bool()>& pred) {
  return cv.WaitUntil(mu, stop, SteadyTime(deadline), pred);
}

}  // namespace waryfox::util
