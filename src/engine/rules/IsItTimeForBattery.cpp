#include "engine/rules/IsItTimeForBattery.h"

#include <chrono>

#include "engine/actions/ProbeAction.h"
#include "engine/rules/RuleSteps.h"

namespace waryfox::engine::rules {

bool IsItTimeForBattery::Due(const db::Device& device) {
  if (!IsZWaveNode(device) || !IsSmokeSensor(device)) return false;
  return common().Elapsed(device.LastBatteryRequest, common().config().BatteryReportInterval);
}

util::Time IsItTimeForBattery::DueSince(const db::Device& device) {
  return device.LastBatteryRequest.Add(common().config().BatteryReportInterval);
}

util::Status IsItTimeForBattery::Send(const db::RecordLock& /*held*/, const DevicePtr& device) {
  MarkActive(device);
  return RunAction<actions::Battery>(common(), device);
}

}  // namespace waryfox::engine::rules
