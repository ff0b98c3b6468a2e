#include "engine/rules/IsItTimeForPing.h"

#include <chrono>

#include "engine/actions/ProbeAction.h"
#include "engine/rules/RuleSteps.h"

namespace waryfox::engine::rules {

bool IsItTimeForPing::IsMatch(const db::RecordLock& /*held*/, const DevicePtr& device, bool skip) {
  if (!IsZWaveNode(*device)) return false;
  if (device->MonOpStatus != db::kMonOpNoOperation &&
      device->MonOpStatus != db::kMonOpWaitForContact) {
    return false;
  }
  if (device->MonitoringType != db::kMonTypeAC && device->MonitoringType != db::kMonTypeFlir) {
    return false;
  }
  if (!common().Elapsed(device->LastPing, common().config().PingInterval)) {
    return false;
  }
  return !SkipFlagged(*device, skip);
}

util::Status IsItTimeForPing::Execute(const db::RecordLock& /*held*/, const DevicePtr& device) {
  ExecutionLog log(*this);
  log.Start(*device);
  MarkActive(device);
  return RunAction<actions::Ping>(common(), device);
}

}  // namespace waryfox::engine::rules
