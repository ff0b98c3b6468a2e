#include "engine/rules/OnPingReportSuccess.h"

#include "engine/actions/MarkAction.h"
#include "engine/rules/RuleSteps.h"

namespace waryfox::engine::rules {

std::string OnPingReportSuccess::Description() const {
  return "Marks a device online and closes its lost-contact alerts when it answers a ping";
}

util::Status OnPingReportSuccess::Execute(const Subject& subject) {
  ExecutionLog log(*this);
  auto found = DeviceOfMessage(subject);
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
