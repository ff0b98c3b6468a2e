#include "engine/rules/IsItTimeForPing.h"

#include <chrono>

#include "engine/actions/ProbeAction.h"
#include "engine/rules/RuleSteps.h"

namespace waryfox::engine::rules {

bool IsItTimeForPing::Due(const db::Device& device) {
  if (!IsZWaveNode(device)) return false;
  if (device.MonOpStatus != db::kMonOpNoOperation &&
      device.MonOpStatus != db::kMonOpWaitForContact) {
    return false;
  }
  if (device.MonitoringType != db::kMonTypeAC && device.MonitoringType != db::kMonTypeFlir) {
    return false;
  }
  return common().Elapsed(device.LastPing, common().config().PingInterval);
}

util::Time IsItTimeForPing::DueSince(const db::Device& device) {
  return device.LastPing.Add(common().config().PingInterval);
}

util::Status IsItTimeForPing::Send(const db::RecordLock& /*held*/, const DevicePtr& device) {
  MarkActive(device);
  return RunAction<actions::Ping>(common(), device);
}

}  // namespace waryfox::engine::rules
