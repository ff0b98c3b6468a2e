#include "engine/rules/OnCloudBridgeSyncEvent.h"

#include "engine/EngineLog.h"
#include "engine/actions/SendDeviceReport.h"

namespace waryfox::engine {

OnCloudBridgeSyncEvent::OnCloudBridgeSyncEvent(std::shared_ptr<RuleCommon> c)
    : EventRule(std::move(c), kName),
      reports_(common().clock(), kReportGap, [this] { SendReport(); }) {}

bool OnCloudBridgeSyncEvent::IsMatch(const db::RecordLock& /*held*/, const MessagePtr& message) {
  if (!message->Payload) return false;
  const velmkit::VelmMessage& env = *message->Payload;
  if (env.Service != "clbridge" || env.Type != "evt.site.sync_report") return false;
  auto [value_map, st] = common().ToValueMap(*message);
  return st.ok() && util::ExtractFromValueMap(value_map, "status") == "ok";
}

util::Status OnCloudBridgeSyncEvent::Execute(const db::RecordLock& /*held*/,
                                             const MessagePtr& /*message*/) {
  ExecutionLog log(*this);
  log.StartWithoutDevice();
  reports_.Request();
  return util::Status::OK();
}

void OnCloudBridgeSyncEvent::SendReport() {
  util::Status st =
      actions::SendDeviceReport(common().velm(), &common().mdb(), common().clock()).ExecuteOn();
  if (!st.ok()) {
    EngineLog().Errorf("Failed to deliver device report on device exclusion. Error: %s",
                       st.message().c_str());
  }
}

}  // namespace waryfox::engine
