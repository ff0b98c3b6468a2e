/*
 * Completes a change to offline that is still visible as a difference between Status and
 * PreviousStatus. Execute runs the mark action first, which makes the two equal again, and then
 * raises the alert.
 */
#include "engine/rules/OnDeviceOffline.h"

#include "engine/EngineLog.h"
#include "engine/actions/MarkAction.h"
#include "engine/rules/RuleSteps.h"

namespace waryfox::engine::rules {

bool OnDeviceOffline::IsMatch(const db::RecordLock& /*held*/, const DevicePtr& device,
                              bool /*skip*/) {
  return device->Status != device->PreviousStatus && device->Status == db::kStatusOffline;
}

util::Status OnDeviceOffline::Execute(const db::RecordLock& /*held*/, const DevicePtr& device) {
  ExecutionLog log(*this);
  log.Start(*device);
  util::Status st = RunAction<actions::MarkDeviceOffline>(common(), device);
  if (!st.ok()) return st;
  st = RaiseAndRecord(device, std::string(kContactLost), "Device changed its state to offline",
                      RecordOn::kAlways);
  // Only logged: the device is already marked, so the next pass does not match and the alert is
  // not tried again.
  if (!st.ok()) EngineLog().Errorf("failed to rise alert:Error:%s", st.message().c_str());
  return util::Status::OK();
}

}  // namespace waryfox::engine::rules
