#include "engine/rules/IsItTimeForPing.h"

#include <chrono>

#include "engine/actions/ProbeAction.h"
#include "engine/rules/RuleSteps.h"

namespace waryfox::engine::rules {

std::string IsItTimeForPing::Description() const {
  return "Pings an always-listening Z-Wave device when its ping interval has passed";
}

bool IsItTimeForPing::IsMatch(const Subject& subject, const Flags& flags) {
  DevicePtr device = DeviceToMatch(subject);
  if (!device || !IsZWaveNode(*device)) return false;
  if (device->MonOpStatus != db::kMonOpNoOperation &&
      device->MonOpStatus != db::kMonOpWaitForContact) {
    return false;
  }
  if (device->MonitoringType != db::kMonTypeAC && device->MonitoringType != db::kMonTypeFlir) {
    return false;
  }
  if (!common().Elapsed(device->LastPing, std::chrono::minutes(common().config().PingInterval))) {
    return false;
  }
  return !SkipFlagged(*device, flags);
}

util::Status IsItTimeForPing::Execute(const Subject& subject) {
  ExecutionLog log(*this);
  auto device = common().CastToDevice(subject);
  if (!device.ok()) return device.status();
  log.Start(**device);
  MarkActive(*device);
  return RunAction<actions::Ping>(common(), *device);
}

}  // namespace waryfox::engine::rules
