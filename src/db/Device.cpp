/*
 * Compares device records, maintains their active-rule maps, derives monitoring types and contact
 * ages, and turns records and report rows into ordered JSON. The active-rule changes all go
 * through one optional map that is created on first use, and lookups hand out pointers into it.
 * JSON output starts at DeviceToJSON, where ForEachDeviceField passes each member to the
 * FieldToJSON overload for its type, so key order follows field order. Nothing here locks, so
 * callers must keep a record from changing while it is read, compared or converted.
 */
#include "db/Device.h"

#include <utility>

namespace waryfox::db {

ActiveRule NewActiveRule(std::string name) {
  ActiveRule rule;
  rule.Name = std::move(name);
  // Makes the list present but empty, so a new rule shows "alerts": [] in JSON; without this it
  // would show null.
  rule.ActiveAlerts.emplace();
  return rule;
}

ActiveRules NewActiveRules() {
  ActiveRules rules;
  rules.Rules.emplace();
  return rules;
}

void ActiveRules::AddActiveRule(const std::string& name) {
  if (!Rules) Rules.emplace();
  (*Rules)[name] = NewActiveRule(name);
}

// Alerts are appended without a duplicate check, so adding the same ID twice leaves two entries.
// Alerts already listed under the rule are kept, unlike with AddActiveRule, which replaces the
// entry.
void ActiveRules::AddActiveAlert(const std::string& rule_name, ActiveAlert alert) {
  if (!Rules) Rules.emplace();
  auto it = Rules->find(rule_name);
  if (it == Rules->end()) it = Rules->emplace(rule_name, NewActiveRule(rule_name)).first;
  auto& alerts = it->second.ActiveAlerts;
  // A rule read from the store without alerts has no list at all, so one must be created before
  // push_back.
  if (!alerts) alerts.emplace();
  alerts->push_back(std::move(alert));
}

// The pointer refers to the entry inside the map. Adding other rules leaves it valid, but deleting
// this rule or replacing the map ends its life.
ActiveRule* ActiveRules::GetActiveRule(const std::string& name) {
  if (!Rules) return nullptr;
  auto it = Rules->find(name);
  return it == Rules->end() ? nullptr : &it->second;
}

const ActiveRule* ActiveRules::GetActiveRule(const std::string& name) const {
  if (!Rules) return nullptr;
  auto it = Rules->find(name);
  return it == Rules->end() ? nullptr : &it->second;
}

void ActiveRules::DeleteActiveRule(const std::string& name) {
  const ActiveRule* rule = GetActiveRule(name);
  // This return also covers an absent map, because GetActiveRule gives nullptr for it; the erase
  // below can therefore dereference Rules.
  if (rule == nullptr) return;
  std::string key = rule->Name;  // copy: erasing may destroy the entry
  Rules->erase(key);
}

// A rule counts as active by its presence in the map, even when it has no alerts.
bool ActiveRules::IsRuleActive(const std::string& name) const {
  return GetActiveRule(name) != nullptr;
}

namespace {
bool SameTime(const util::Time& a, const util::Time& b) { return a.Identical(b); }
}  // namespace

// The field list is written out by hand and not driven by ForEachDeviceField. A field added to
// Device must be added here too, or records differing only in that field compare equal. Derived
// and bookkeeping values such as TimeSinceLastContact and IsDirty count as well.
bool operator==(const Device& a, const Device& b) {
  return a.ID == b.ID && a.Name == b.Name && a.DeviceType == b.DeviceType &&
         a.NexDeviceID == b.NexDeviceID && a.Technology == b.Technology && a.Address == b.Address &&
         a.Description == b.Description && a.PowerSource == b.PowerSource &&
         a.ProductHash == b.ProductHash && a.WakeupInterval == b.WakeupInterval &&
         a.PreviousStatus == b.PreviousStatus && a.Status == b.Status &&
         a.MonOpStatus == b.MonOpStatus && a.MonitoringType == b.MonitoringType &&
         a.TimeSinceLastContact == b.TimeSinceLastContact &&
         SameTime(a.LastContact, b.LastContact) && SameTime(a.LastWakeup, b.LastWakeup) &&
         SameTime(a.LastFailure, b.LastFailure) && SameTime(a.LastRecovery, b.LastRecovery) &&
         SameTime(a.LastPing, b.LastPing) && SameTime(a.LastPingResponse, b.LastPingResponse) &&
         SameTime(a.LastBatteryRequest, b.LastBatteryRequest) &&
         SameTime(a.LastBatteryResponse, b.LastBatteryResponse) &&
         a.BatteryLevel == b.BatteryLevel && SameTime(a.LastNotify, b.LastNotify) &&
         a.IsCoverRemoved == b.IsCoverRemoved && SameTime(a.LastTemperActive, b.LastTemperActive) &&
         a.HavePowerOutage == b.HavePowerOutage && SameTime(a.LastPowerOutage, b.LastPowerOutage) &&
         a.ActiveRules == b.ActiveRules && a.DeleteDevice == b.DeleteDevice &&
         a.PingAttempt == b.PingAttempt && a.BatteryReportAttempt == b.BatteryReportAttempt &&
         a.HealthIndex == b.HealthIndex && a.IsDirty == b.IsDirty && a.NumParams == b.NumParams &&
         a.StrParams == b.StrParams;
}

}  // namespace waryfox::db

namespace waryfox::db {

std::string Device::resolveMonitoringPolicy(
    const std::vector<ProductMonitoringPolicy>& policies) const {
  for (const auto& policy : policies) {
    // The first match ends the search even if its MonitoringType is empty; ResolveMonitoringType
    // then treats it like no match and falls back to the power source.
    if (policy.ProductHash == ProductHash) return policy.MonitoringType;
  }
  return {};
}

std::string Device::ResolveMonitoringType(
    const std::vector<ProductMonitoringPolicy>& policies) const {
  std::string policy = resolveMonitoringPolicy(policies);
  if (!policy.empty()) return policy;
  if (PowerSource == kPowerAC) return std::string(kMonTypeAC);
  if (PowerSource == kPowerBattery) {
    // Battery devices split on WakeupInterval: -1 gives "flir", while 0 or 3600 gives "slp".
    // Values below -1 match neither test and end in the empty result, as do power sources other
    // than "ac" and "battery".
    if (WakeupInterval == -1) return std::string(kMonTypeFlir);
    if (WakeupInterval >= 0) return std::string(kMonTypeSleep);
  }
  return {};
}

// Unlike ResolveMonitoringType, this maps "dc" to the "ac" type and "unknown" to "slp", and
// ignores WakeupInterval. Any other unlisted power source gives an empty string.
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
  // The cast drops the fraction towards zero: 119 seconds gives 1 minute and 59 seconds gives 0.
  device.TimeSinceLastContact = std::chrono::duration_cast<std::chrono::minutes>(elapsed).count();
}

void UpdateLastContactTime(const std::vector<std::shared_ptr<Device>>& devices,
                           util::Clock* clock) {
  // The clock is read once, so all devices in the list are measured against the same instant.
  UpdateLastContactTime(devices, clock->Now());
}

void UpdateLastContactTime(const std::vector<std::shared_ptr<Device>>& devices, util::Time now) {
  for (const auto& device : devices) {
    if (device) UpdateLastContactTime(*device, now);
  }
}

using Json = nlohmann::ordered_json;

// The scalar overloads ignore the keys argument; they take it so that generic code can call
// FieldToJSON the same way for every field type.
Json FieldToJSON(const std::string& v, const ActiveRulesKeys&) { return v; }
Json FieldToJSON(int32_t v, const ActiveRulesKeys&) { return v; }
Json FieldToJSON(int64_t v, const ActiveRulesKeys&) { return v; }
Json FieldToJSON(bool v, const ActiveRulesKeys&) { return v; }
Json FieldToJSON(const util::Time& v, const ActiveRulesKeys&) { return v.FormatRFC3339Nano(); }

// Three states stay distinct: an absent value gives null, a present one without a map gives
// {"rules": null}, and an empty map gives {"rules": {}}, here with the bus keys.
Json FieldToJSON(const std::optional<ActiveRules>& v, const ActiveRulesKeys& keys) {
  if (!v) return nullptr;
  Json out = Json::object();
  if (!v->Rules) {
    out[keys.rules] = nullptr;
    return out;
  }
  Json map = Json::object();
  for (const auto& [name, rule] : *v->Rules) {
    Json r = Json::object();
    r[keys.name] = rule.Name;
    if (rule.ActiveAlerts) {
      Json alerts = Json::array();
      for (const auto& a : *rule.ActiveAlerts) {
        Json alert = Json::object();
        alert[keys.alert_id] = a.ID;
        alert[keys.alert_name] = a.Name;
        alerts.push_back(std::move(alert));
      }
      r[keys.alerts] = std::move(alerts);
    } else {
      r[keys.alerts] = nullptr;
    }
    map[name] = std::move(r);
  }
  out[keys.rules] = std::move(map);
  return out;
}

namespace {
template <typename Map>
Json MapJSON(const std::optional<Map>& map) {
  if (!map) return nullptr;
  // Starting from an object makes an empty map come out as {}; a default Json would be null, the
  // form kept for an absent map.
  Json out = Json::object();
  for (const auto& [key, value] : *map) out[key] = value;  // std::map: sorted keys
  return out;
}
}  // namespace

Json FieldToJSON(const std::optional<std::map<std::string, int64_t>>& v, const ActiveRulesKeys&) {
  return MapJSON(v);
}
Json FieldToJSON(const std::optional<std::map<std::string, std::string>>& v,
                 const ActiveRulesKeys&) {
  return MapJSON(v);
}

Json DeviceToJSON(const Device& d) {
  Json j = Json::object();
  ForEachDeviceField(d, [&](const char*, const char* key, const auto& value) {
    if (key != nullptr) j[key] = FieldToJSON(value, kJSONRuleKeys);
  });
  return j;
}

std::string DeviceToJSONText(const Device& device) {
  // Output is compact and leaves non-ASCII text unescaped. The replace handler swaps invalid UTF-8
  // for U+FFFD, where the default handler would throw.
  return DeviceToJSON(device).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// These keys differ from the record's own JSON form: "address" and "monitoring_type" here,
// "dev_address" and "mon_type" there.
Json DevicesStatusToJSON(const DevicesStatus& row) {
  Json j = Json::object();
  j["address"] = row.Address;
  j["status"] = row.Status;
  j["tech"] = row.Technology;
  j["power_source"] = row.PowerSource;
  j["monitoring_type"] = row.MonitoringType;
  return j;
}

Json DevicesStatusReportToJSON(const DevicesStatusReport& report) {
  Json out = Json::array();
  for (const auto& row : report) out.push_back(DevicesStatusToJSON(row));
  return out;
}

}  // namespace waryfox::db
