// CensusSchedule: when the monitoring loops recount the device gauges
// (DeviceCensus). The loops take the count in their own steps, under the
// record lock they take anyway for a moment and never while waiting: after a
// message and after a device of a checking pass when the last count is at
// least `every` old, and at every pass's end. A scrape then only reads the
// gauges, so it never waits for the record lock, even while a loop is stuck
// holding it (the counts then stay as they were last taken).
//
// Thread-safety: safe from any thread; two loops asking at once count once.
#pragma once

#include <atomic>

#include "db/MonDB.h"
#include "db/RecordMutex.h"
#include "metrics/ServiceMetrics.h"
#include "util/Clock.h"

namespace waryfox::engine {

class CensusSchedule {
 public:
  static constexpr util::Duration kEvery = std::chrono::seconds(1);

  // Counts nothing when `metrics` is null.
  CensusSchedule(db::MonDB* mdb, metrics::ServiceMetrics* metrics, util::Clock* clock,
                 util::Duration every = kEvery);

  // Counts when the last count is `every` old (or none was taken yet).
  void CountIfDue() EXCLUDES(db::kRecords);
  // Counts now.
  void Count() EXCLUDES(db::kRecords);

 private:
  db::MonDB* const mdb_;
  metrics::ServiceMetrics* const metrics_;
  util::Clock* const clock_;
  const util::Duration every_;
  // The Monotonic() reading of the last count, in nanoseconds; min: none.
  std::atomic<int64_t> last_ns_{INT64_MIN};
};

}  // namespace waryfox::engine
