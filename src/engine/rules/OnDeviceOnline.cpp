/*
 * Completes a change to online that still shows as a difference between Status and PreviousStatus.
 * Execute borrows another rule's cancellation set to end open conditions, then marks the device
 * online.
 */
#include "engine/rules/OnDeviceOnline.h"

#include "engine/RuleRegistry.h"
#include "engine/actions/MarkAction.h"
#include "engine/rules/RuleSteps.h"

namespace waryfox::engine::rules {

bool OnDeviceOnline::IsMatch(const db::RecordLock& /*held*/, const DevicePtr& device,
                             bool /*skip*/) {
  return device->Status != device->PreviousStatus && device->Status == db::kStatusOnline;
}

util::Status OnDeviceOnline::Execute(const db::RecordLock& /*held*/, const DevicePtr& device) {
  ExecutionLog log(*this);
  log.Start(*device);
  // ActiveRules and the Rules inside it can each be null, so both are tested before empty().
  const bool has_active_rules =
      device->ActiveRules && device->ActiveRules->Rules && !device->ActiveRules->Rules->empty();
  const RuleRegistry* registry = common().registry();
  // Without a registry, active rules or the named rule, only the cancellation is skipped.
  if (Rule* sign_of_life =
          registry && has_active_rules ? registry->GetRule(kOnValidDeviceEvent) : nullptr) {
    sign_of_life->CancelCancelableRules(device, std::string(kOnValidDeviceEvent));
  }
  return RunAction<actions::MarkDeviceOnline>(common(), device);
}

}  // namespace waryfox::engine::rules
