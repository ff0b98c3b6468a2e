#include "util/Clock.h"

#include <chrono>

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
  if (d <= Duration::zero()) return !stop.stop_requested();
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  auto until = std::chrono::steady_clock::now() + d;
  cv.wait_until(lock, stop, until, [] { return false; });
  return !stop.stop_requested();
}

bool SystemClock::WaitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                            Duration deadline, std::stop_token stop,
                            const std::function<bool()>& pred) {
  std::chrono::steady_clock::time_point until(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(deadline));
  return cv.wait_until(lock, stop, until, pred);
}

}  // namespace waryfox::util
