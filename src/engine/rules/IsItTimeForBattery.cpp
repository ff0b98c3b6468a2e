#include "engine/rules/IsItTimeForBattery.h"

#include <chrono>

#include "engine/actions/ProbeAction.h"
#include "engine/rules/RuleSteps.h"

namespace waryfox::engine::rules {

std::string IsItTimeForBattery::Description() const {
  return "Asks a smoke sensor for its battery level when the battery report interval has passed";
}

bool IsItTimeForBattery::IsMatch(const Subject& subject, const Flags& flags) {
  DevicePtr device = DeviceToMatch(subject);
  if (!device || !IsZWaveNode(*device) || !IsSmokeSensor(*device)) return false;
  if (!common().Elapsed(device->LastBatteryRequest,
                        std::chrono::minutes(common().config().BatteryReportInterval))) {
    return false;
  }
  return !SkipFlagged(*device, flags);
}

util::Status IsItTimeForBattery::Execute(const Subject& subject) {
  ExecutionLog log(*this);
  auto device = common().CastToDevice(subject);
  if (!device.ok()) return device.status();
  log.Start(**device);
  MarkActive(*device);
  return RunAction<actions::Battery>(common(), *device);
}

}  // namespace waryfox::engine::rules
