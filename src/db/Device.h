// Device: the record kept per monitored Z-Wave or Zigbee device (identity,
// monitoring type, status, times of every probe and answer, open conditions
// and the rules active on it), with its JSON form, the active-rule
// bookkeeping, the status report row and the monitoring-type resolution.
//
// Thread-safety: plain value types with no locking of their own; records
// held by MonDB are guarded by MonDB's record lock (see MonDB.h).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/Config.h"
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

// An alert raised by a rule: its correlation identifier and alert name.
struct ActiveAlert {
  std::string ID;
  std::string Name;

  friend bool operator==(const ActiveAlert&, const ActiveAlert&) = default;
};

// A rule active on a device with the alerts it opened. An absent alert list
// (a rule stored without alerts) is kept apart from an empty one.
struct ActiveRule {
  std::string Name;
  std::optional<std::vector<ActiveAlert>> ActiveAlerts;

  friend bool operator==(const ActiveRule&, const ActiveRule&) = default;
};

// A new ActiveRule with that name and an empty (not absent) alert list.
ActiveRule NewActiveRule(std::string name);

// The rules currently active on a device, by rule name.
struct ActiveRules {
  // Absent only for a record stored that way; NewActiveRules gives an empty map.
  std::optional<std::map<std::string, ActiveRule>> Rules;

  // Stores NewActiveRule(name) under name, dropping any alerts of an earlier entry.
  void AddActiveRule(const std::string& name);
  // Appends alert to the entry under rule_name, creating the entry first if needed.
  void AddActiveAlert(const std::string& rule_name, ActiveAlert alert);
  // The entry under name, or nullptr.
  ActiveRule* GetActiveRule(const std::string& name);
  const ActiveRule* GetActiveRule(const std::string& name) const;
  // Removes the entry keyed by the Name of the entry under name, if any.
  void DeleteActiveRule(const std::string& name);
  bool IsRuleActive(const std::string& name) const;

  friend bool operator==(const ActiveRules&, const ActiveRules&) = default;
};

// A new ActiveRules with an empty map.
ActiveRules NewActiveRules();

// The device record; fields in their stored order.
struct Device {
  int32_t ID = 0;
  std::string Name;
  std::string DeviceType;
  std::string NexDeviceID;
  std::string Technology;
  std::string Address;
  std::string Description;
  std::string PowerSource;
  std::string ProductHash;
  int32_t WakeupInterval = 0;
  std::string PreviousStatus;
  std::string Status;
  std::string MonOpStatus;
  std::string MonitoringType;
  int64_t TimeSinceLastContact = 0;
  util::Time LastContact;
  util::Time LastWakeup;
  util::Time LastFailure;
  util::Time LastRecovery;
  util::Time LastPing;
  util::Time LastPingResponse;
  util::Time LastBatteryRequest;
  util::Time LastBatteryResponse;
  int64_t BatteryLevel = 0;
  util::Time LastNotify;
  bool IsCoverRemoved = false;
  util::Time LastTemperActive;
  bool HavePowerOutage = false;
  util::Time LastPowerOutage;
  // Absent only for a record stored without one; the database adds an
  // empty one on load.
  std::optional<db::ActiveRules> ActiveRules;
  bool DeleteDevice = false;
  int32_t PingAttempt = 0;
  int32_t BatteryReportAttempt = 0;
  int32_t HealthIndex = 0;
  bool IsDirty = false;
  std::optional<std::map<std::string, int64_t>> NumParams;
  std::optional<std::map<std::string, std::string>> StrParams;

  // The monitoring type of the first of config's product policies whose
  // ProductHash equals this device's byte for byte (possibly empty), or
  // empty when none does.
  std::string resolveMonitoringPolicy(const app::Config& config) const;
  // Monitoring type of a Z-Wave or hub-core device: the product policy if it
  // gives one, else from PowerSource and WakeupInterval.
  std::string ResolveMonitoringType(const app::Config& config) const;
  // Monitoring type of a Zigbee device, from PowerSource alone.
  std::string ResolveZigbeeMonitoringType() const;

  // Same field values; times compare as instants in the same zone.
  friend bool operator==(const Device& a, const Device& b);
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

// Sets each device's TimeSinceLastContact to the whole minutes elapsed since
// its LastContact at `now` (capped: a never-contacted device gets 153722867).
void UpdateLastContactTime(const std::vector<std::shared_ptr<Device>>& devices, util::Time now);
void UpdateLastContactTime(Device& device, util::Time now);

// The JSON form of a record: keys in field order, PreviousStatus left out,
// times as RFC 3339 with up to nine fractional digits, absent references,
// maps and lists as null. Dump with error_handler_t::replace (or use
// DeviceToJSONText) since record texts need not be valid UTF-8.
nlohmann::ordered_json DeviceToJSON(const Device& device);
std::string DeviceToJSONText(const Device& device);
nlohmann::ordered_json ActiveRulesToJSON(const std::optional<ActiveRules>& rules);
nlohmann::ordered_json DevicesStatusToJSON(const DevicesStatus& row);
// An empty report gives an empty array.
nlohmann::ordered_json DevicesStatusReportToJSON(const DevicesStatusReport& report);

}  // namespace waryfox::db
