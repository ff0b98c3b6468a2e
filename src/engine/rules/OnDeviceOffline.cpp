#include "engine/rules/OnDeviceOffline.h"

#include "engine/EngineLog.h"
#include "engine/actions/MarkAction.h"
#include "engine/rules/RuleSteps.h"

namespace waryfox::engine::rules {

std::string OnDeviceOffline::Description() const {
  return "Raises contact_lost for a device whose status was changed to offline elsewhere";
}

bool OnDeviceOffline::IsMatch(const Subject& subject, const Flags& /*flags*/) {
  DevicePtr device = DeviceToMatch(subject);
  return device && device->Status != device->PreviousStatus && device->Status == db::kStatusOffline;
}

util::Status OnDeviceOffline::Execute(const Subject& subject) {
  ExecutionLog log(*this);
  auto cast = common().CastToDevice(subject);
  if (!cast.ok()) return cast.status();
  const DevicePtr& device = *cast;
  log.Start(*device);
  util::Status st = RunAction<actions::MarkDeviceOffline>(common(), device);
  if (!st.ok()) return st;
  st = RaiseAndRecord(device, std::string(kContactLost), "Device changed its state to offline",
                      RecordOn::kAlways);
  if (!st.ok()) EngineLog().Errorf("failed to rise alert:Error:%s", st.message().c_str());
  return util::Status::OK();
}

}  // namespace waryfox::engine::rules
