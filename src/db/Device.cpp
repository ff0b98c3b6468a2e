#include "db/Device.h"

#include <utility>

namespace waryfox::db {

ActiveRule NewActiveRule(std::string name) {
  ActiveRule rule;
  rule.Name = std::move(name);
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

void ActiveRules::AddActiveAlert(const std::string& rule_name, ActiveAlert alert) {
  if (!Rules) Rules.emplace();
  auto it = Rules->find(rule_name);
  if (it == Rules->end()) it = Rules->emplace(rule_name, NewActiveRule(rule_name)).first;
  auto& alerts = it->second.ActiveAlerts;
  if (!alerts) alerts.emplace();
  alerts->push_back(std::move(alert));
}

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
  if (rule == nullptr) return;
  std::string key = rule->Name;  // copy: erasing may destroy the entry
  Rules->erase(key);
}

bool ActiveRules::IsRuleActive(const std::string& name) const {
  return GetActiveRule(name) != nullptr;
}

namespace {
bool SameTime(const util::Time& a, const util::Time& b) { return a.Identical(b); }
}  // namespace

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
