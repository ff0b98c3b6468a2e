#include "engine/RuleRegistry.h"

#include <atomic>

#include "engine/EngineLog.h"
#include "engine/rules/InventoryRules.h"
#include "engine/rules/MonitoringRules.h"

namespace waryfox::engine {

namespace {

std::atomic<const RuleRegistry*> g_registry{nullptr};

}  // namespace

const std::vector<RegistryEntry>& RegistryTable() {
  static const std::vector<RegistryEntry> table = {
      {"isItTimeForBattery", {}},
      {"isItTimeForPing", {}},
      {"onPingReportSuccess",
       {"isItPingTimeout", "isItTimeForPing", "onPingReportError", "onDeviceLostForWakeupInterval",
        "onSmokeSensorLost24h", "onSmokeSensorLost3h", "onSmokeSensorLost12h",
        "onSmokeSensorLost60min", "onDeviceOffline"}},
      {"onPingReportError", {}},
      {"isItPingTimeout", {}},
      {"onValidDeviceEvent",
       {"isItPingTimeout", "onPingReportError", "onDeviceLostForWakeupInterval",
        "onSmokeSensorLost24h", "isItTimeForPing", "onSmokeSensorLost3h", "onSmokeSensorLost12h",
        "onSmokeSensorLost60min", "onDeviceOffline"}},
      {"onDeviceLostForWakeupInterval", {"onPingReportError", "isItPingTimeout"}},
      {"onPowerOutageActiv", {}},
      {"onPowerOutageDeactiv",
       {"onPowerOutageActiv", "onSmokeSensorAcOffNow", "onSmokeSensorAcOffFor60min"}},
      {"onSmokeSensorAcOffNow", {}},
      {"onSmokeSensorAcOffFor60min", {"onSmokeSensorAcOffNow"}},
      {"onSmokeSensorLost60min", {}},
      {"onSmokeSensorLost3h", {}},
      {"onSmokeSensorLost12h", {}},
      {"onSmokeSensorLost24h", {}},
      {"onTemperActiv", {}},
      {"onTemperDeactiv", {"onTemperActiv", "onSmokeSensorTempered6h", "onSmokeSensorTempered12h"}},
      {"onSmokeSensorTempered6h", {}},
      {"onSmokeSensorTempered12h", {}},
      {"onWaryFoxApiCall", {}},
      {"onInclusionReport", {}},
      {"onExclusionReport", {}},
      {"onBatteryReport", {"isItTimeForBattery"}},
      {"onDeviceRemoved", {}},
      {"onDeviceOnline", {}},  // applies the set of onValidDeviceEvent
      {"onDeviceOffline", {}},
      {"onCloudBridgeSyncEvent", {}},
  };
  return table;
}

const std::array<std::string_view, 12> kListenerRules = {
    "onPingReportSuccess",    "onPingReportError", "onValidDeviceEvent", "onPowerOutageActiv",
    "onPowerOutageDeactiv",   "onTemperActiv",     "onTemperDeactiv",    "onWaryFoxApiCall",
    "onCloudBridgeSyncEvent", "onInclusionReport", "onExclusionReport",  "onBatteryReport",
};

const std::array<std::string_view, 15> kCheckingRules = {
    "onDeviceRemoved",         "onDeviceOnline",
    "onDeviceOffline",         "isItTimeForPing",
    "isItPingTimeout",         "onDeviceLostForWakeupInterval",
    "onSmokeSensorAcOffNow",   "onSmokeSensorAcOffFor60min",
    "onSmokeSensorLost60min",  "onSmokeSensorLost3h",
    "onSmokeSensorLost12h",    "onSmokeSensorLost24h",
    "onSmokeSensorTempered6h", "onSmokeSensorTempered12h",
    "isItTimeForBattery",
};

Rule* RuleRegistry::GetRule(std::string_view name) const {
  auto it = rules_.find(name);
  return it == rules_.end() ? nullptr : it->second.get();
}

bool RuleRegistry::Add(std::unique_ptr<Rule> rule) {
  std::string name = rule->Name();
  if (rules_.contains(name)) {
    EngineLog().Errorf("rule [%s] is registered twice; the second is ignored", name.c_str());
    return false;
  }
  rules_.emplace(std::move(name), std::move(rule));
  return true;
}

std::unique_ptr<RuleRegistry> NewRuleRegistry(const RuleContext& context) {
  auto registry = std::make_unique<RuleRegistry>(context);
  AddMonitoringRules(*registry);
  AddInventoryRules(*registry);
  for (const RegistryEntry& entry : RegistryTable()) {
    Rule* rule = registry->GetRule(entry.name);
    if (rule == nullptr) continue;
    for (std::string_view cancelled : entry.cancels)
      rule->AddCancelableRules(std::string(cancelled));
  }
  return registry;
}

const RuleRegistry* Registry() { return g_registry.load(); }
void SetRegistry(const RuleRegistry* registry) { g_registry.store(registry); }

}  // namespace waryfox::engine
