// DeviceRecord: the record kept per monitored Z-Wave or Zigbee device
// (identity, monitoring type, status, times of every probe and answer, open
// conditions and the rules active on it; its fields are listed once, in
// DeviceFields.h), the status report row and the monitoring-type
// resolution.
//
// Thread-safety: plain value types with no locking of their own; records
// held by MonDB are guarded by MonDB's record lock (see MonDB.h). The fields
// of a Device are GUARDED_BY(kRecords) and the functions reading them
// REQUIRES(kRecords), so the Clang analysis finds an access without the
// lock; code working on a record no database holds says so with
// UnsharedRecords.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "db/ActiveRules.h"
#include "db/DeviceFields.h"
#include "db/ProductMonitoringPolicy.h"
#include "db/RecordMutex.h"
#include "util/Clock.h"
#include "util/Time.h"

namespace waryfox::db {

// Technology.
inline constexpr std::string_view kTechZWave = "zw";
inline constexpr std::string_view kTechZigbee = "zigbee";
// Status.
inline constexpr std::string_view kStatusOnline = "online";
inline constexpr std::string_view kStatusOffline = "offline";
inline constexpr std::string_view kStatusSleep = "sleep";
// MonOpStatus.
inline constexpr std::string_view kMonOpWaitForContact = "wfc";
inline constexpr std::string_view kMonOpPingInProgress = "pip";
inline constexpr std::string_view kMonOpNoOperation = "nop";
// MonitoringType.
inline constexpr std::string_view kMonTypeAC = "ac";
inline constexpr std::string_view kMonTypeFlir = "flir";
inline constexpr std::string_view kMonTypeSleep = "slp";
inline constexpr std::string_view kMonTypeACClimaxSmoke = "ac_climax_smoke";
inline constexpr std::string_view kMonTypeFlirClimaxSmoke = "flir_climax_smoke";
// PowerSource.
inline constexpr std::string_view kPowerAC = "ac";
inline constexpr std::string_view kPowerBattery = "battery";
inline constexpr std::string_view kPowerDC = "dc";
inline constexpr std::string_view kPowerFlir = "flir";
inline constexpr std::string_view kPowerUnknown = "unknown";

// For code that works only on records no database holds (being built,
// decoded, copies, a tool's own list): the analysis treats kRecords as held
// for its scope. Nothing is locked; never used on a database's records.
class SCOPED_CAPABILITY UnsharedRecords {
 public:
  UnsharedRecords() ACQUIRE(kRecords) {}
  ~UnsharedRecords() RELEASE() {}
  UnsharedRecords(const UnsharedRecords&) = delete;
  UnsharedRecords& operator=(const UnsharedRecords&) = delete;
};

// The device record; fields in their stored order (DeviceFields.h).
struct Device {
#define WARYFOX_DEVICE_MEMBER(Type, Name, json_key) Type Name GUARDED_BY(kRecords){};
  WARYFOX_DEVICE_FIELDS(WARYFOX_DEVICE_MEMBER)
#undef WARYFOX_DEVICE_MEMBER

  // A fingerprint of the record as an observer last took it for publishing
  // (engine::AvailabilityPublisher), so an unchanged record costs it one
  // comparison; 0 when none was taken. Neither stored nor compared.
  uint64_t NotedFingerprint GUARDED_BY(kRecords) = 0;

  // The monitoring type of the first of the product policies whose
  // ProductHash equals this device's byte for byte (possibly empty), or
  // empty when none does.
  std::string ResolveMonitoringPolicy(const std::vector<ProductMonitoringPolicy>& policies) const
      REQUIRES(kRecords);
  // Monitoring type of a Z-Wave or hub-core device: the product policy if it
  // gives one, else from PowerSource and WakeupInterval.
  std::string ResolveMonitoringType(const std::vector<ProductMonitoringPolicy>& policies) const
      REQUIRES(kRecords);
  // Monitoring type of a Zigbee device, from PowerSource alone.
  std::string ResolveZigbeeMonitoringType() const REQUIRES(kRecords);

  // Same field values; times compare as instants in the same zone.
  friend bool operator==(const Device& a, const Device& b) REQUIRES(kRecords);
};

// One row of the device status report.
struct DevicesStatus {
  std::string Address;
  std::string Status;
  std::string Technology;
  std::string PowerSource;
  std::string MonitoringType;

  friend bool operator==(const DevicesStatus&, const DevicesStatus&) = default;
};

using DevicesStatusReport = std::vector<DevicesStatus>;

// Calls fn(name, json_key, member) for each of the 37 fields of d in field
// order: name is the field name (as stored), json_key its key in the JSON
// form (nullptr for PreviousStatus, which that form leaves out). D is Device
// or const Device.
template <typename D, typename Fn>
requires std::is_same_v<std::remove_const_t<D>, Device>
void ForEachDeviceField(D& d, Fn&& fn) REQUIRES(kRecords) {
#define WARYFOX_DEVICE_VISIT(Type, Name, json_key) fn(#Name, json_key, d.Name);
  WARYFOX_DEVICE_FIELDS(WARYFOX_DEVICE_VISIT)
#undef WARYFOX_DEVICE_VISIT
}

// Sets each device's TimeSinceLastContact to the whole minutes elapsed since
// its LastContact at `now` (capped: a never-contacted device gets 153722867).
void UpdateLastContactTime(const std::vector<std::shared_ptr<Device>>& devices, util::Time now)
    REQUIRES(kRecords);
void UpdateLastContactTime(Device& device, util::Time now) REQUIRES(kRecords);
// The same at clock->Now().
void UpdateLastContactTime(const std::vector<std::shared_ptr<Device>>& devices, util::Clock* clock)
    REQUIRES(kRecords);

// Moves every time stamp of the record that is set (not the zero time) by
// `by`: with a negative `by` the record is as its daemon would have left it
// that much earlier (the store of a hub that was down meanwhile).
void ShiftTimes(Device& device, util::Duration by) REQUIRES(kRecords);

}  // namespace waryfox::db
