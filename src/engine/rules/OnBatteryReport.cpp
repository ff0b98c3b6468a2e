/*
 * Turns a positive battery report into a recorded level and an online device. BatteryLevel does
 * the parsing for both methods: IsMatch uses it to decide, and Execute parses the message again
 * because nothing is kept between the two calls.
 */
#include "engine/rules/OnBatteryReport.h"

#include <cinttypes>
#include <variant>

#include "engine/EngineLog.h"
#include "engine/actions/MarkAction.h"
#include "engine/rules/RuleSteps.h"

namespace waryfox::engine::rules {

namespace {

// The level of a battery service's level report, or nullptr.
const int64_t* BatteryLevel(const velmkit::Message& message) {
  if (!message.Payload || message.Payload->Type != "evt.lvl.report" ||
      message.Payload->Service != "battery") {
    return nullptr;
  }
  // Gives nullptr when the value holds another type, so a level sent as text does not count. The
  // pointer refers into the message and is valid only while its payload lives.
  return std::get_if<int64_t>(&message.Payload->Value);
}

}  // namespace

bool OnBatteryReport::IsMatch(const db::RecordLock& /*held*/, const MessagePtr& message) {
  const int64_t* level = BatteryLevel(*message);
  if (level == nullptr) return false;
  EngineLog().Debugf("Battery level: %" PRId64, *level);
  return *level > 0;
}

util::Status OnBatteryReport::Execute(const db::RecordLock& held, const MessagePtr& message) {
  ExecutionLog log(*this);
  const int64_t* level = BatteryLevel(*message);
  if (level == nullptr) {
    return util::Status::Error("message is not a battery level report with an integer value");
  }
  auto found = DeviceOfTopic(held, *message, common().mdb(), NodeBeforeUnderscore);
  if (!found.ok()) return found.status();
  const DevicePtr& device = *found;
  log.Start(*device);
  // Runs before MarkDeviceOnline, while the device still carries its earlier status.
  NoteRecovery(common(), *device);
  CancelCancelableRules(device, name());
  (void)RunAction<actions::MarkBatteryReportResponse>(common(), device, *level);
  // This outcome alone is returned; failing to record the level does not stop the device from
  // going online.
  return RunAction<actions::MarkDeviceOnline>(common(), device);
}

}  // namespace waryfox::engine::rules
