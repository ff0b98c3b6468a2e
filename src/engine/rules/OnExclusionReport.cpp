#include "engine/rules/OnExclusionReport.h"

#include "engine/EngineLog.h"

namespace waryfox::engine {

std::string OnExclusionReport::Description() const {
  return "Deletes a device from the database when its adapter reports its exclusion";
}

bool OnExclusionReport::IsMatch(const Subject& subject, const Flags&) {
  MessagePtr msg = MessageToMatch(subject);
  return msg && msg->Payload && msg->Payload->Type == "evt.thing.exclusion_report";
}

util::Status OnExclusionReport::Execute(const Subject& subject) {
  ExecutionLog log(*this);
  auto msg = common().CastToVelmMessage(subject);
  if (!msg.ok()) {
    EngineLog().Errorf("%s", msg.status().message().c_str());
    return util::Status::Error("failed to cast exclusion report to velmkit.Message");
  }
  auto [value_map, st] = common().ToValueMap(subject);
  if (!st.ok()) return st;
  const std::string technology = (*msg)->Addr ? (*msg)->Addr->ResourceName : std::string();
  auto device = common().ExtractDevice(value_map, technology, RuleCommon::SourceOf(**msg));
  if (!device.ok()) return device.status();
  const DevicePtr& d = *device;
  log.Start(*d);
  util::Status deleted = common().mdb().DeleteDevice(d->ID, d->Technology);
  if (!deleted.ok()) {
    EngineLog().Errorf("Failed to delete device %s with id %d from DB. Error: %s",
                       d->Address.c_str(), d->ID, deleted.message().c_str());
    return deleted;
  }
  return util::Status::OK();
}

}  // namespace waryfox::engine
