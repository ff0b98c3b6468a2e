#include "engine/rules/OnDeviceRemoved.h"

#include "engine/EngineLog.h"

namespace waryfox::engine::rules {

std::string OnDeviceRemoved::Description() const {
  return "Deletes a device flagged for deletion from the database";
}

bool OnDeviceRemoved::IsMatch(const Subject& subject, const Flags& /*flags*/) {
  DevicePtr device = DeviceToMatch(subject);
  return device && device->DeleteDevice;
}

util::Status OnDeviceRemoved::Execute(const Subject& subject) {
  ExecutionLog log(*this);
  auto device = common().CastToDevice(subject);
  if (!device.ok()) return device.status();
  log.Start(**device);
  util::Status st = common().mdb().DeleteDevice((*device)->ID, (*device)->Technology);
  if (!st.ok()) {
    EngineLog().Errorf("Failed to delete device [%d][%s]", (*device)->ID,
                       (*device)->Address.c_str());
  }
  common().mdb().MarkDirty();
  return util::Status::OK();
}

}  // namespace waryfox::engine::rules
