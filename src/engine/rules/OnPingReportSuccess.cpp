/*
 * Turns a successful ping report into a closed ping cycle. Execute finds the device, then reads
 * its old state in ObserveRoundTrip and NoteRecovery before the cancellations and the two mark
 * actions change the record.
 */
#include "engine/rules/OnPingReportSuccess.h"

#include "engine/actions/MarkAction.h"
#include "engine/rules/RuleSteps.h"
#include "metrics/ServiceMetrics.h"

namespace waryfox::engine::rules {

void OnPingReportSuccess::ObserveRoundTrip(const db::Device& device) const {
  metrics::ServiceMetrics* m = common().deps().metrics;
  // The answer to a ping of ours: the time since it was sent.
  if (m == nullptr || device.MonOpStatus != db::kMonOpPingInProgress || device.LastPing.IsZero()) {
    // LastPing is a valid start time only while a ping is in progress, so a report nobody waited
    // for is left out of the histogram.
    return;
  }
  m->ping_round_trip->ObserveDuration(common().clock()->Now().Sub(device.LastPing));
}

util::Status OnPingReportSuccess::Execute(const db::RecordLock& held, const MessagePtr& message) {
  ExecutionLog log(*this);
  CountReport();
  auto found = DeviceOfMessage(held, *message);
  if (!found.ok()) return found.status();
  const DevicePtr& device = *found;
  log.Start(*device);
  ObserveRoundTrip(*device);
  NoteRecovery(common(), *device);
  CancelCancelableRules(device, name());
  // A failure here returns with the cancellations already done and the device not yet marked
  // online.
  util::Status st = RunAction<actions::MarkPingResponse>(common(), device);
  if (!st.ok()) return st;
  return RunAction<actions::MarkDeviceOnline>(common(), device);
}

}  // namespace waryfox::engine::rules
