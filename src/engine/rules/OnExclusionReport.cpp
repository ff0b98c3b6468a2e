/*
 * Deletes the device that an adapter's exclusion report names. Execute converts the value to a
 * map, looks the device up and deletes it in one call under the held lock. Unlike OnDeviceRemoved,
 * it returns a failed deletion as its own status.
 */
#include "engine/rules/OnExclusionReport.h"

#include "engine/AvailabilityPublisher.h"
#include "engine/EngineLog.h"

namespace waryfox::engine {

bool OnExclusionReport::IsMatch(const db::RecordLock& /*held*/, const MessagePtr& message) {
  return message->Payload && message->Payload->Type == "evt.thing.exclusion_report";
}

util::Status OnExclusionReport::Execute(const db::RecordLock& held, const MessagePtr& message) {
  ExecutionLog log(*this);
  auto [value_map, st] = common().ToValueMap(*message);
  if (!st.ok()) return st;
  // A message without an address goes to the lookup with an empty technology.
  const std::string technology = message->Addr ? message->Addr->ResourceName : std::string();
  auto device = common().ExtractDevice(held, value_map, technology, RuleCommon::SourceOf(*message));
  if (!device.ok()) return device.status();
  // Refers to the pointer kept in the local result, so the record can still be read after its
  // deletion.
  const DevicePtr& d = *device;
  log.Start(*d);
  util::Status deleted = common().mdb().DeleteDevice(held, d->ID, d->Technology);
  // Gone from the list whatever the file's outcome.
  if (auto* availability = common().deps().availability) availability->Removed(*d);
  if (!deleted.ok()) {
    EngineLog().Errorf("Failed to delete device %s with id %d from DB. Error: %s",
                       d->Address.c_str(), d->ID, deleted.message().c_str());
    return deleted;
  }
  return util::Status::OK();
}

}  // namespace waryfox::engine
