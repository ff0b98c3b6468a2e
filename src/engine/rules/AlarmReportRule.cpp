/*
 * Matches alarm reports by service, type, event and status, then applies them to the device's
 * record. IsMatch only filters; Execute looks the device up again from the same message and makes
 * the changes, with the caller's record lock held for both.
 */
#include "engine/rules/AlarmReportRule.h"

#include "engine/EngineLog.h"
#include "engine/rules/RuleSteps.h"

namespace waryfox::engine::rules {

bool AlarmReportRule::IsMatch(const db::RecordLock& held, const MessagePtr& message) {
  // The payload may be absent, and the tests below dereference it.
  if (!message->Payload) return false;
  if (message->Payload->Service != report_.service ||
      message->Payload->Type != "evt.alarm.report") {
    return false;
  }
  auto [value_map, st] = common().ToValueMap(*message);
  if (!st.ok()) {
    EngineLog().Errorf("%s", st.message().c_str());
    return false;
  }
  std::string event = util::ExtractFromValueMap(value_map, "event");
  std::string status = util::ExtractFromValueMap(value_map, "status");
  if (event != report_.event || status != report_.status) return false;
  // The lookup is skipped for a rule that does not need a known device: such a report still
  // matches, and Execute then returns the lookup error.
  return !needs_known_device_ || AlarmDevice(held, *message).ok();
}

util::Result<DevicePtr> AlarmReportRule::AlarmDevice(const db::RecordLock& held,
                                                     const velmkit::Message& message) const {
  return DeviceOfTopic(held, message, common().mdb(), WithoutZeroSuffixes);
}

util::Status AlarmActivRule::Execute(const db::RecordLock& held, const MessagePtr& message) {
  ExecutionLog log(*this);
  auto found = AlarmDevice(held, *message);
  if (!found.ok()) return found.status();
  const DevicePtr& device = *found;
  log.Start(*device);
  MarkActive(device);
  (*device).*condition_.flag = true;
  (*device).*condition_.since = common().clock()->Now();
  MarkChanged(*device);
  return util::Status::OK();
}

util::Status AlarmActivRule::Cancel(const DevicePtr& device, const std::string& /*cancel_rule*/,
                                    const std::string& /*rule_name*/) {
  (*device).*condition_.flag = false;
  // Removes this rule's own entry, whichever rule cancels it. The time stamp keeps its last value
  // until the next alarm overwrites it.
  common().RemoveRule(device, name());
  MarkChanged(*device);
  return util::Status::OK();
}

util::Status AlarmDeactivRule::Execute(const db::RecordLock& held, const MessagePtr& message) {
  ExecutionLog log(*this);
  auto found = AlarmDevice(held, *message);
  if (!found.ok()) return found.status();
  const DevicePtr& device = *found;
  log.Start(*device);
  MarkChanged(*device);
  // The condition's flag is not touched here; it is cleared through the activating rule's Cancel
  // when that rule is among those cancelled.
  CancelCancelableRules(device, name());
  return util::Status::OK();
}

}  // namespace waryfox::engine::rules
