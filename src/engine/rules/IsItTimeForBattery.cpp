#include "engine/rules/IsItTimeForBattery.h"

#include <chrono>

#include "engine/actions/ProbeAction.h"
#include "engine/rules/RuleSteps.h"

namespace waryfox::engine::rules {

bool IsItTimeForBattery::IsMatch(const db::RecordLock& /*held*/, const DevicePtr& device,
                                 bool skip) {
  if (!IsZWaveNode(*device) || !IsSmokeSensor(*device)) return false;
  if (!common().Elapsed(device->LastBatteryRequest, common().config().BatteryReportInterval)) {
    return false;
  }
  return !SkipFlagged(*device, skip);
}

util::Status IsItTimeForBattery::Execute(const db::RecordLock& /*held*/, const DevicePtr& device) {
  ExecutionLog log(*this);
  log.Start(*device);
  MarkActive(device);
  return RunAction<actions::Battery>(common(), device);
}

}  // namespace waryfox::engine::rules
