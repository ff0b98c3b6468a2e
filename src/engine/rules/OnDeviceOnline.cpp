#include "engine/rules/OnDeviceOnline.h"

#include "engine/RuleRegistry.h"
#include "engine/actions/MarkAction.h"
#include "engine/rules/RuleSteps.h"

namespace waryfox::engine::rules {

std::string OnDeviceOnline::Description() const {
  return "Closes lost-contact alerts of a device whose status was changed to online elsewhere";
}

bool OnDeviceOnline::IsMatch(const Subject& subject, const Flags& /*flags*/) {
  DevicePtr device = DeviceToMatch(subject);
  return device && device->Status != device->PreviousStatus && device->Status == db::kStatusOnline;
}

util::Status OnDeviceOnline::Execute(const Subject& subject) {
  ExecutionLog log(*this);
  auto cast = common().CastToDevice(subject);
  if (!cast.ok()) return cast.status();
  const DevicePtr& device = *cast;
  log.Start(*device);
  const bool has_active_rules =
      device->ActiveRules && device->ActiveRules->Rules && !device->ActiveRules->Rules->empty();
  const RuleRegistry* registry = common().registry();
  if (Rule* sign_of_life =
          registry && has_active_rules ? registry->GetRule(kOnValidDeviceEvent) : nullptr) {
    sign_of_life->CancelCancelableRules(device, std::string(kOnValidDeviceEvent));
  }
  return RunAction<actions::MarkDeviceOnline>(common(), device);
}

}  // namespace waryfox::engine::rules
