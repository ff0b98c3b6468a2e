#include "db/DeviceRecord.h"

#include <chrono>

namespace waryfox::db {

namespace {

// Field values compare with ==; times compare as instants in the same zone.
template <typename T>
bool SameValue(const T& a, const T& b) {
  return a == b;
}
bool SameValue(const util::Time& a, const util::Time& b) { return a.Identical(b); }

}  // namespace

bool operator==(const Device& a, const Device& b) {
#define WARYFOX_DEVICE_SAME(Type, Name, json_key) &&SameValue(a.Name, b.Name)
  return true WARYFOX_DEVICE_FIELDS(WARYFOX_DEVICE_SAME);
#undef WARYFOX_DEVICE_SAME
}

std::string Device::ResolveMonitoringPolicy(
    const std::vector<ProductMonitoringPolicy>& policies) const {
  for (const auto& policy : policies) {
    if (policy.ProductHash == ProductHash) return policy.MonitoringType;
  }
  return {};
}

std::string Device::ResolveMonitoringType(
    const std::vector<ProductMonitoringPolicy>& policies) const {
  std::string policy = ResolveMonitoringPolicy(policies);
  if (!policy.empty()) return policy;
  if (PowerSource == kPowerAC) return std::string(kMonTypeAC);
  if (PowerSource == kPowerBattery) {
    if (WakeupInterval == -1) return std::string(kMonTypeFlir);
    if (WakeupInterval >= 0) return std::string(kMonTypeSleep);
  }
  return {};
}

std::string Device::ResolveZigbeeMonitoringType() const {
  if (PowerSource == kPowerAC || PowerSource == kPowerDC) return std::string(kMonTypeAC);
  if (PowerSource == kPowerBattery || PowerSource == kPowerUnknown) {
    return std::string(kMonTypeSleep);
  }
  if (PowerSource == kPowerFlir) return std::string(kMonTypeFlir);
  return {};
}

void UpdateLastContactTime(Device& device, util::Time now) {
  // Sub saturates at the largest nanosecond count, so "never" gives its cap.
  util::Duration elapsed = now.Sub(device.LastContact);
  device.TimeSinceLastContact = std::chrono::duration_cast<std::chrono::minutes>(elapsed).count();
}

void UpdateLastContactTime(const std::vector<std::shared_ptr<Device>>& devices,
                           util::Clock* clock) {
  UpdateLastContactTime(devices, clock->Now());
}

void UpdateLastContactTime(const std::vector<std::shared_ptr<Device>>& devices, util::Time now) {
  for (const auto& device : devices) {
    if (device) UpdateLastContactTime(*device, now);
  }
}

void ShiftTimes(Device& device, util::Duration by) {
  ForEachDeviceField(device, [by](const char*, const char*, auto& value) {
    if constexpr (std::is_same_v<std::decay_t<decltype(value)>, util::Time>) {
      if (!value.IsZero()) value = value.Add(by);
    }
  });
}

}  // namespace waryfox::db
