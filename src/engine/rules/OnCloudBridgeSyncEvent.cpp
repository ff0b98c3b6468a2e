#include "engine/rules/OnCloudBridgeSyncEvent.h"

#include <any>

#include "engine/EngineLog.h"
#include "engine/actions/SendDeviceReport.h"

namespace waryfox::engine {

OnCloudBridgeSyncEvent::OnCloudBridgeSyncEvent(std::shared_ptr<RuleCommon> c)
    : RuleBase(std::move(c), kName),
      reports_(common().clock(), kReportGap, [this] { SendReport(); }) {}

std::string OnCloudBridgeSyncEvent::Description() const {
  return "Publishes the device report when the cloud bridge has synchronised the site";
}

bool OnCloudBridgeSyncEvent::IsMatch(const Subject& subject, const Flags&) {
  const MessagePtr* msg = subject.message();
  if (msg == nullptr || !*msg || !(*msg)->Payload) return false;
  const velmkit::VelmMessage& env = *(*msg)->Payload;
  if (env.Service != "clbridge" || env.Type != "evt.site.sync_report") return false;
  auto [value_map, st] = common().ToValueMap(subject);
  return st.ok() && util::ExtractFromValueMap(value_map, "status") == "ok";
}

util::Status OnCloudBridgeSyncEvent::Execute(const Subject& subject) {
  ExecutionLog log(*this);
  auto msg = common().CastToVelmMessage(subject);
  if (!msg.ok()) return msg.status();
  log.StartWithoutDevice();
  reports_.Request();
  return util::Status::OK();
}

void OnCloudBridgeSyncEvent::SendReport() {
  util::Status st = actions::SendDeviceReport(common().velm(), &common().mdb(), common().clock())
                        .ExecuteOn(Subject(), {std::any()});
  if (!st.ok()) {
    EngineLog().Errorf("Failed to deliver device report on device exclusion. Error: %s",
                       st.message().c_str());
  }
}

}  // namespace waryfox::engine
