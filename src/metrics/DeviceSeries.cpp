#include "metrics/DeviceSeries.h"

#include <algorithm>
#include <tuple>

namespace waryfox::metrics {
namespace {

constexpr const char* kUp = "waryfox_device_up";
constexpr const char* kLastContact = "waryfox_device_last_contact_timestamp_seconds";

}  // namespace

std::optional<double> DeviceSeries::UpOf(std::string_view status) {
  if (status == "online") return 1.0;
  if (status == "sleep") return 0.5;
  if (status == "offline") return 0.0;
  return std::nullopt;
}

void DeviceSeries::Replace(std::vector<DeviceSample> devices) {
  // Sorted and freed of repeated labels outside the lock; one series each.
  auto key = [](const DeviceSample& d) { return std::tie(d.technology, d.address, d.monitoring); };
  std::sort(devices.begin(), devices.end(),
            [&](const DeviceSample& a, const DeviceSample& b) { return key(a) < key(b); });
  devices.erase(
      std::unique(devices.begin(), devices.end(),
                  [&](const DeviceSample& a, const DeviceSample& b) { return key(a) == key(b); }),
      devices.end());
  util::MutexLock lock(&mu_);
  devices_.swap(devices);
}

void DeviceSeries::Write(TextExposition& out) const {
  util::MutexLock lock(&mu_);
  auto family = [&](const char* name, const char* help, std::optional<double> DeviceSample::*value)
                    REQUIRES(mu_) {
                      out.Header(name, help, "gauge");
                      for (const DeviceSample& d : devices_) {
                        if (!(d.*value)) continue;
                        out.BeginSample(name);
                        out.Label("technology", d.technology);
                        out.Label("address", d.address);
                        out.Label("monitoring", d.monitoring);
                        out.EndSample(*(d.*value));
                      }
                    };
  family(kUp, "Whether a device is online (1), asleep (0.5) or offline (0).", &DeviceSample::up);
  family(kLastContact, "Unix time of a device's last contact.", &DeviceSample::last_contact);
}

}  // namespace waryfox::metrics
