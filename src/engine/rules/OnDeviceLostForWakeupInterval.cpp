#include "engine/rules/OnDeviceLostForWakeupInterval.h"

#include <chrono>

#include "engine/actions/MarkAction.h"
#include "engine/rules/RuleSteps.h"

namespace waryfox::engine::rules {

namespace {

constexpr std::chrono::seconds kMargin{60};

}  // namespace

bool OnDeviceLostForWakeupInterval::IsMatch(const db::RecordLock& /*held*/, const DevicePtr& device,
                                            bool /*skip*/) {
  if (device->Technology != db::kTechZWave ||
      device->MonitoringType == db::kMonTypeFlirClimaxSmoke) {
    return false;
  }
  if (ActiveAlready(*device)) return false;
  return device->WakeupInterval > 0 &&
         common().SilentFor(device->LastContact,
                            std::chrono::seconds(device->WakeupInterval) + kMargin);
}

util::Status OnDeviceLostForWakeupInterval::Execute(const db::RecordLock& /*held*/,
                                                    const DevicePtr& device) {
  ExecutionLog log(*this);
  log.Start(*device);
  if (device->Status == db::kStatusOffline && common().IsActive(*device, name())) {
    return util::Status::OK();
  }
  CancelCancelableRules(device, name());
  util::Status st = RunAction<actions::MarkDeviceOffline>(common(), device);
  if (!st.ok()) return st;
  return RaiseAndRecord(device, std::string(kContactLost),
                        NotReportedFor(std::chrono::seconds(device->WakeupInterval)));
}

}  // namespace waryfox::engine::rules
