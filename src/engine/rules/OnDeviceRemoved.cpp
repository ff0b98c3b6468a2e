/*
 * Drops devices whose DeleteDevice flag is set, first from the database and then from the
 * availability publisher. The record lock passed in as held covers the deletion.
 */
#include "engine/rules/OnDeviceRemoved.h"

#include "engine/AvailabilityPublisher.h"
#include "engine/EngineLog.h"

namespace waryfox::engine::rules {

bool OnDeviceRemoved::IsMatch(const db::RecordLock& /*held*/, const DevicePtr& device,
                              bool /*skip*/) {
  return device->DeleteDevice;
}

util::Status OnDeviceRemoved::Execute(const db::RecordLock& held, const DevicePtr& device) {
  ExecutionLog log(*this);
  log.Start(*device);
  util::Status st = common().mdb().DeleteDevice(held, device->ID, device->Technology);
  // Gone from the list whatever the file's outcome.
  if (auto* availability = common().deps().availability) availability->Removed(*device);
  if (!st.ok()) {
    EngineLog().Errorf("Failed to delete device [%d][%s]", device->ID, device->Address.c_str());
  }
  // Reached after a failed deletion too, because that failure is only logged.
  common().mdb().MarkDirty();
  return util::Status::OK();
}

}  // namespace waryfox::engine::rules
