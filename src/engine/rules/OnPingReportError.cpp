#include "engine/rules/OnPingReportError.h"

#include "engine/EngineLog.h"
#include "engine/actions/MarkAction.h"
#include "engine/actions/ProbeAction.h"
#include "engine/rules/RuleSteps.h"

namespace waryfox::engine::rules {

util::Status OnPingReportError::Execute(const db::RecordLock& held, const MessagePtr& message) {
  ExecutionLog log(*this);
  CountReport();
  auto found = DeviceOfMessage(held, *message);
  if (!found.ok()) return found.status();
  const DevicePtr& device = *found;
  log.Start(*device);
  if (!common().IsActive(*device, std::string(kIsItTimeForPing))) {
    EngineLog().Debugf("Rule [%s] execution for device [%s] skipped, because ping is NOT active",
                       name().c_str(), device->Address.c_str());
    return util::Status::OK();
  }
  if (AttemptsLeft(*device)) {
    if (RadioQueue* radio = common().deps().radio) {
      radio->PingEnded(*device);
      radio->Enqueue(held, device, ProbeKind::kPing, device->LastPing, this, /*ahead=*/true);
      return util::Status::OK();
    }
    return Send(held, device);
  }
  common().RemoveRule(device, std::string(kIsItTimeForPing));
  common().RemoveRule(device, std::string(kIsItPingTimeout));
  device->MonOpStatus = db::kMonOpNoOperation;
  MarkChanged(*device);
  if (device->Status == db::kStatusOffline) {
    device->PingAttempt = 0;
    return util::Status::OK();
  }
  util::Status st = RunAction<actions::MarkDeviceOffline>(common(), device);
  if (!st.ok()) return st;
  // A failure to publish is not retried; the alert is recorded all the same.
  (void)RaiseAndRecord(device, std::string(kContactLost), "Ping report failure received",
                       RecordOn::kAlways);
  return util::Status::OK();
}

bool OnPingReportError::AttemptsLeft(const db::Device& device) const {
  return device.Status != db::kStatusOffline &&
         device.PingAttempt < common().config().MaxPingRetries;
}

bool OnPingReportError::StillDue(const db::RecordLock& /*held*/, const DevicePtr& device) {
  return common().IsActive(*device, std::string(kIsItTimeForPing)) &&
         device->MonOpStatus == db::kMonOpPingInProgress && AttemptsLeft(*device);
}

util::Status OnPingReportError::Send(const db::RecordLock& /*held*/, const DevicePtr& device) {
  return RunAction<actions::Ping>(common(), device);
}

}  // namespace waryfox::engine::rules
