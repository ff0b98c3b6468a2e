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
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/ProductMonitoringPolicy.h"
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

  // The monitoring type of the first of the product policies whose
  // ProductHash equals this device's byte for byte (possibly empty), or
  // empty when none does.
  std::string resolveMonitoringPolicy(const std::vector<ProductMonitoringPolicy>& policies) const;
  // Monitoring type of a Z-Wave or hub-core device: the product policy if it
  // gives one, else from PowerSource and WakeupInterval.
  std::string ResolveMonitoringType(const std::vector<ProductMonitoringPolicy>& policies) const;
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

// Calls fn(name, json_key, member) for each of the 37 fields of d in field
// order: name is the field name (as stored), json_key its key in the JSON
// form (nullptr for PreviousStatus, which that form leaves out). D is Device
// or const Device.
template <typename D, typename Fn>
requires std::is_same_v<std::remove_const_t<D>, Device>
void ForEachDeviceField(D& d, Fn&& fn) {
  fn("ID", "id", d.ID);
  fn("Name", "name", d.Name);
  fn("DeviceType", "device_type", d.DeviceType);
  fn("NexDeviceID", "nex_dev_id", d.NexDeviceID);
  fn("Technology", "tech", d.Technology);
  fn("Address", "dev_address", d.Address);
  fn("Description", "desc", d.Description);
  fn("PowerSource", "power_source", d.PowerSource);
  fn("ProductHash", "prod_hash", d.ProductHash);
  fn("WakeupInterval", "wakeup_int", d.WakeupInterval);
  fn("PreviousStatus", nullptr, d.PreviousStatus);
  fn("Status", "status", d.Status);
  fn("MonOpStatus", "mon_op_status", d.MonOpStatus);
  fn("MonitoringType", "mon_type", d.MonitoringType);
  fn("TimeSinceLastContact", "time_since_last_contact", d.TimeSinceLastContact);
  fn("LastContact", "last_contact", d.LastContact);
  fn("LastWakeup", "last_wakeup", d.LastWakeup);
  fn("LastFailure", "last_failure", d.LastFailure);
  fn("LastRecovery", "last_recovery", d.LastRecovery);
  fn("LastPing", "last_ping", d.LastPing);
  fn("LastPingResponse", "last_ping_response", d.LastPingResponse);
  fn("LastBatteryRequest", "last_battery_request", d.LastBatteryRequest);
  fn("LastBatteryResponse", "last_battery_response", d.LastBatteryResponse);
  fn("BatteryLevel", "battery_level", d.BatteryLevel);
  fn("LastNotify", "last_notify", d.LastNotify);
  fn("IsCoverRemoved", "is_cover_removed", d.IsCoverRemoved);
  fn("LastTemperActive", "last_temper_activ", d.LastTemperActive);
  fn("HavePowerOutage", "have_power_outage", d.HavePowerOutage);
  fn("LastPowerOutage", "last_power_outage", d.LastPowerOutage);
  fn("ActiveRules", "rules:active", d.ActiveRules);
  fn("DeleteDevice", "delete_device", d.DeleteDevice);
  fn("PingAttempt", "ping_attempt", d.PingAttempt);
  fn("BatteryReportAttempt", "battery_report_attempt", d.BatteryReportAttempt);
  fn("HealthIndex", "health_index", d.HealthIndex);
  fn("IsDirty", "is_dirty", d.IsDirty);
  fn("NumParams", "NumParams", d.NumParams);
  fn("StrParams", "StrParams", d.StrParams);
}

// Key names of the active-rule objects in a JSON form of the record.
struct ActiveRulesKeys {
  const char* rules;
  const char* name;
  const char* alerts;
  const char* alert_id;
  const char* alert_name;
};
// The JSON form sent on the bus.
inline constexpr ActiveRulesKeys kJSONRuleKeys{"rules", "name", "alerts", "id", "name"};
// The store form of the store tool.
inline constexpr ActiveRulesKeys kStoreFormRuleKeys{"Rules", "Name", "ActiveAlerts", "ID", "Name"};

// One field value in a JSON form: times as RFC 3339 with up to nine
// fractional digits in their own zone, absent references, maps and lists as
// null, map keys sorted.
nlohmann::ordered_json FieldToJSON(const std::string& v, const ActiveRulesKeys& keys);
nlohmann::ordered_json FieldToJSON(int32_t v, const ActiveRulesKeys& keys);
nlohmann::ordered_json FieldToJSON(int64_t v, const ActiveRulesKeys& keys);
nlohmann::ordered_json FieldToJSON(bool v, const ActiveRulesKeys& keys);
nlohmann::ordered_json FieldToJSON(const util::Time& v, const ActiveRulesKeys& keys);
nlohmann::ordered_json FieldToJSON(const std::optional<ActiveRules>& v,
                                   const ActiveRulesKeys& keys);
nlohmann::ordered_json FieldToJSON(const std::optional<std::map<std::string, int64_t>>& v,
                                   const ActiveRulesKeys& keys);
nlohmann::ordered_json FieldToJSON(const std::optional<std::map<std::string, std::string>>& v,
                                   const ActiveRulesKeys& keys);

// Sets each device's TimeSinceLastContact to the whole minutes elapsed since
// its LastContact at `now` (capped: a never-contacted device gets 153722867).
void UpdateLastContactTime(const std::vector<std::shared_ptr<Device>>& devices, util::Time now);
void UpdateLastContactTime(Device& device, util::Time now);
// The same at clock->Now().
void UpdateLastContactTime(const std::vector<std::shared_ptr<Device>>& devices, util::Clock* clock);

// The JSON form of a record: keys in field order, PreviousStatus left out,
// times as RFC 3339 with up to nine fractional digits, absent references,
// maps and lists as null. Dump with error_handler_t::replace (or use
// DeviceToJSONText) since record texts need not be valid UTF-8.
nlohmann::ordered_json DeviceToJSON(const Device& device);
std::string DeviceToJSONText(const Device& device);
nlohmann::ordered_json DevicesStatusToJSON(const DevicesStatus& row);
// An empty report gives an empty array.
nlohmann::ordered_json DevicesStatusReportToJSON(const DevicesStatusReport& report);

}  // namespace waryfox::db
