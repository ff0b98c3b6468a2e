#include "engine/rules/OnPingReportSuccess.h"

#include "engine/actions/MarkAction.h"
#include "engine/rules/RuleSteps.h"

namespace waryfox::engine::rules {

util::Status OnPingReportSuccess::Execute(const db::RecordLock& held, const MessagePtr& message) {
  ExecutionLog log(*this);
  auto found = DeviceOfMessage(held, *message);
  if (!found.ok()) return found.status();
  const DevicePtr& device = *found;
  log.Start(*device);
  NoteRecovery(common(), *device);
  CancelCancelableRules(device, name());
  util::Status st = RunAction<actions::MarkPingResponse>(common(), device);
  if (!st.ok()) return st;
  return RunAction<actions::MarkDeviceOnline>(common(), device);
}

}  // namespace waryfox::engine::rules
