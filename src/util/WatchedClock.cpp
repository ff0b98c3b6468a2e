/*
 * Each wait runs on the wrapped clock while a scoped Liveness::Waiting holds its deadline.
 */
#include "util/WatchedClock.h"

#include "util/Liveness.h"

namespace waryfox::util {

bool WatchedClock::SleepFor(Duration d, std::stop_token stop) {
  const Duration now = base_->Monotonic();
  // Comparing d with max() - now avoids overflow in now + d, so a Duration::max() sleep gets the
  // deadline max().
  Liveness::Waiting waiting(d > Duration::max() - now ? Duration::max() : now + d);
  return base_->SleepFor(d, std::move(stop));
}

bool WatchedClock::WaitUntil(CondVar& cv, Mutex* mu, Duration deadline, std::stop_token stop,
                             const std::function<bool()>& pred) {
  Liveness::Waiting waiting(deadline);
  return base_->WaitUntil(cv, mu, deadline, std::move(stop), pred);
}

}  // namespace waryfox::util
