// DeviceSeries: the per-device series a scrape shows when MetricsPerDevice
// is set, waryfox_device_up{technology,address,monitoring} (1 online, 0.5
// asleep, 0 offline) and waryfox_device_last_contact_timestamp_seconds,
// as the census last took them from the records (Replace). Two series per
// device: 4,000 at 2,000 devices.
//
// Thread-safety: safe from any thread; Replace and Write take a short lock
// of their own.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "metrics/TextExposition.h"
#include "util/Mutex.h"

namespace waryfox::metrics {

struct DeviceSample {
  std::string technology;
  std::string address;
  std::string monitoring;              // the record's monitoring type
  std::optional<double> up;            // absent for a status other than the three
  std::optional<double> last_contact;  // Unix seconds; absent: never
};

class DeviceSeries {
 public:
  // The up value of a connection status ("online", "sleep", "offline").
  static std::optional<double> UpOf(std::string_view status);

  // The devices as the census counted them now, in place of the last ones.
  void Replace(std::vector<DeviceSample> devices) EXCLUDES(mu_);
  void Write(TextExposition& out) const EXCLUDES(mu_);

 private:
  mutable util::Mutex mu_;
  std::vector<DeviceSample> devices_ GUARDED_BY(mu_);
};

}  // namespace waryfox::metrics
