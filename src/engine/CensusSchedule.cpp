#include "engine/CensusSchedule.h"

#include "engine/DeviceCensus.h"

namespace waryfox::engine {

CensusSchedule::CensusSchedule(db::MonDB* mdb, metrics::ServiceMetrics* metrics, util::Clock* clock,
                               util::Duration every)
    : mdb_(mdb), metrics_(metrics), clock_(clock), every_(every) {}

void CensusSchedule::CountIfDue() {
  if (metrics_ == nullptr) return;
  const int64_t now = std::chrono::nanoseconds(clock_->Monotonic()).count();
  int64_t last = last_ns_.load(std::memory_order_relaxed);
  if (last != INT64_MIN && now - last < std::chrono::nanoseconds(every_).count()) return;
  // The loop that moves the mark counts; another one asking meanwhile not.
  if (!last_ns_.compare_exchange_strong(last, now, std::memory_order_relaxed)) return;
  CountDevices(*mdb_, metrics_);
}

void CensusSchedule::Count() {
  if (metrics_ == nullptr) return;
  last_ns_.store(std::chrono::nanoseconds(clock_->Monotonic()).count(), std::memory_order_relaxed);
  CountDevices(*mdb_, metrics_);
}

}  // namespace waryfox::engine
