/*
 * Fills the rule registry with the monitoring rules. Most have a class of their own and go in
 * through Add, while the smoke sensor rules go in by name through AddSmokeSensorRule. Rules for
 * incoming messages and rules for the checking loop share this one sequence.
 */
#include "engine/rules/MonitoringRules.h"

#include "engine/RuleRegistry.h"
#include "engine/rules/IsItPingTimeout.h"
#include "engine/rules/IsItTimeForBattery.h"
#include "engine/rules/IsItTimeForPing.h"
#include "engine/rules/OnBatteryReport.h"
#include "engine/rules/OnDeviceLostForWakeupInterval.h"
#include "engine/rules/OnDeviceOffline.h"
#include "engine/rules/OnDeviceOnline.h"
#include "engine/rules/OnDeviceRemoved.h"
#include "engine/rules/OnPingReportError.h"
#include "engine/rules/OnPingReportSuccess.h"
#include "engine/rules/OnPowerOutage.h"
#include "engine/rules/OnSmokeSensorRules.h"
#include "engine/rules/OnTemper.h"
#include "engine/rules/OnValidDeviceEvent.h"

namespace waryfox::engine {

// The inclusion, exclusion and cloud bridge sync rules are not registered here.
void AddMonitoringRules(RuleRegistry& registry) {
  // In the order of the registry table.
  registry.Add<rules::IsItTimeForBattery>();
  registry.Add<rules::IsItTimeForPing>();
  registry.Add<rules::OnPingReportSuccess>();
  registry.Add<rules::OnPingReportError>();
  registry.Add<rules::IsItPingTimeout>();
  registry.Add<rules::OnValidDeviceEvent>();
  registry.Add<rules::OnDeviceLostForWakeupInterval>();
  registry.Add<rules::OnPowerOutageActiv>();
  registry.Add<rules::OnPowerOutageDeactiv>();
  // These registrations differ only in the name passed on, so the name alone selects the rule.
  for (const char* name :
       {"onSmokeSensorAcOffNow", "onSmokeSensorAcOffFor60min", "onSmokeSensorLost60min",
        "onSmokeSensorLost3h", "onSmokeSensorLost12h", "onSmokeSensorLost24h"}) {
    rules::AddSmokeSensorRule(registry, name);
  }
  registry.Add<rules::OnTemperActiv>();
  registry.Add<rules::OnTemperDeactiv>();
  // Kept apart from the loop above because the two temper rules come between them in the table's
  // order.
  rules::AddSmokeSensorRule(registry, "onSmokeSensorTempered6h");
  rules::AddSmokeSensorRule(registry, "onSmokeSensorTempered12h");
  registry.Add<rules::OnBatteryReport>();
  registry.Add<rules::OnDeviceRemoved>();
  registry.Add<rules::OnDeviceOnline>();
  registry.Add<rules::OnDeviceOffline>();
}

}  // namespace waryfox::engine
