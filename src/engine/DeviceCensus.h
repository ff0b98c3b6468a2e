// DeviceCensus: the gauges recounted from the records by the loops
// (CensusSchedule), never by a scrape:
// devices by status and by monitoring type, and open alerts by name (the
// alerts the records' active rules hold, so alerts loaded from the store and
// devices deleted with open alerts count right). Add each record under the
// record lock, then PublishAlerts before letting it go (the open alerts'
// own series, OpenAlertSeries::Reconcile), then Publish, which sets every
// gauge at once and the per-device series (when served), outside it;
// CountDevices does all of it for a whole database. MetricsVocabulary gives the label values the
// service's metric set is made with: the device vocabularies, the rules'
// alert names and the registry's rule names.
//
// Thread-safety: one census by one task; Publish and CountDevices are safe
// from any thread (CountDevices takes the record lock for one read of the
// records, never while waiting).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "db/Device.h"
#include "db/MonDB.h"
#include "db/RecordMutex.h"
#include "metrics/ServiceMetrics.h"

namespace waryfox::engine {

class DeviceCensus {
 public:
  explicit DeviceCensus(metrics::ServiceMetrics* metrics);

  void Add(const db::Device& device) REQUIRES(db::kRecords);
  void PublishAlerts() REQUIRES(db::kRecords);
  void Publish();

 private:
  metrics::ServiceMetrics* const metrics_;
  // One count per series of the gauge family, in its order.
  std::vector<int64_t> by_status_;
  std::vector<int64_t> by_monitoring_type_;
  std::vector<int64_t> open_alerts_;
  std::vector<metrics::OpenAlert> alerts_;
  std::vector<metrics::DeviceSample> devices_;  // only when the per-device series are served
};

// Counts every record of `mdb` into the gauges of `metrics`.
void CountDevices(db::MonDB& mdb, metrics::ServiceMetrics* metrics) EXCLUDES(db::kRecords);

metrics::ServiceVocabulary MetricsVocabulary(std::string version);

}  // namespace waryfox::engine
