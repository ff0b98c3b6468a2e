/*
 * Closes a ping cycle that got no answer in time. IsMatch lets a Z-Wave device through only while
 * its cycle is open, its ping is in progress and LastPing is older than PingTimeout. Execute first
 * returns the device to idle, then, unless it is already offline, marks it offline and raises the
 * alert.
 */
#include "engine/rules/IsItPingTimeout.h"

#include <chrono>

#include "engine/actions/MarkAction.h"
#include "engine/rules/RuleSteps.h"
#include "metrics/ServiceMetrics.h"

namespace waryfox::engine::rules {

namespace {

// The alert text names a fixed 30 seconds, whatever PingTimeout is.
constexpr std::chrono::seconds kTimeoutInText{30};

}  // namespace

bool IsItPingTimeout::IsMatch(const db::RecordLock& /*held*/, const DevicePtr& device,
                              bool /*skip*/) {
  if (!IsZWaveNode(*device)) return false;
  if (!common().IsActive(*device, std::string(kIsItTimeForPing))) return false;
  if (device->MonOpStatus != db::kMonOpPingInProgress) return false;
  return common().Elapsed(device->LastPing, common().config().PingTimeout);
}

util::Status IsItPingTimeout::Execute(const db::RecordLock& /*held*/, const DevicePtr& device) {
  ExecutionLog log(*this);
  if (metrics::ServiceMetrics* m = common().deps().metrics) m->ping_timeouts->Inc();
  common().RemoveRule(device, name());
  // Leaving the in-progress state makes IsMatch fail on the next pass, so one unanswered ping
  // times out once even if a later step returns early.
  device->MonOpStatus = db::kMonOpNoOperation;
  MarkChanged(*device);
  log.Start(*device);
  if (device->Status == db::kStatusOffline) return util::Status::OK();
  util::Status st = RunAction<actions::MarkDeviceOffline>(common(), device);
  if (!st.ok()) return st;
  return RaiseAndRecord(device, std::string(kContactLost),
                        "Ping timeout " + util::FormatDuration(kTimeoutInText));
}

}  // namespace waryfox::engine::rules
