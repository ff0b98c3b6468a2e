/*
 * Answers a successful site synchronisation with a request for a new device report. IsMatch does
 * all the reading of the message, so Execute needs neither the message nor a device.
 */
#include "engine/rules/OnCloudBridgeSyncEvent.h"

#include "engine/RuleRegistry.h"
#include "engine/ServiceApi.h"

namespace waryfox::engine {

bool OnCloudBridgeSyncEvent::IsMatch(const db::RecordLock& /*held*/, const MessagePtr& message) {
  if (!message->Payload) return false;
  const velmkit::VelmMessage& env = *message->Payload;
  if (env.Service != "clbridge" || env.Type != "evt.site.sync_report") return false;
  auto [value_map, st] = common().ToValueMap(*message);
  // The conversion status is tested first, so a value that is not a map simply does not match.
  return st.ok() && util::ExtractFromValueMap(value_map, "status") == "ok";
}

util::Status OnCloudBridgeSyncEvent::Execute(const db::RecordLock& /*held*/,
                                             const MessagePtr& /*message*/) {
  ExecutionLog log(*this);
  log.StartWithoutDevice();
  common().registry()->service_api()->RequestSiteSyncReport();
  return util::Status::OK();
}

}  // namespace waryfox::engine
