/*
 * Filters incoming events for signs of life and turns each into fresh online state. IsMatch looks
 * only at the message; the device is looked up later, in Execute, which returns an error when the
 * topic leads to no known device.
 */
#include "engine/rules/OnValidDeviceEvent.h"

#include <variant>

#include "engine/EngineLog.h"
#include "engine/actions/MarkAction.h"
#include "engine/rules/RuleSteps.h"

namespace waryfox::engine::rules {

bool OnValidDeviceEvent::IsMatch(const db::RecordLock& /*held*/, const MessagePtr& message) {
  if (!message->Addr || !message->Payload) return false;
  if (message->Addr->MsgType != "evt" || message->Addr->ResourceType != "dev") return false;
  const velmkit::VelmMessage& envelope = *message->Payload;
  if (envelope.Type == "evt.error.report" && envelope.Service == "dev_sys") return false;
  if (envelope.Type != "evt.state.report") return true;
  // get_if gives null when the value is not text, which falls through to the log line and no
  // match.
  if (const auto* state = std::get_if<std::string>(&envelope.Value)) {
    return *state != "DOWN" && *state != "UNKNOWN";
  }
  EngineLog().Errorf("Failed to cast value [] to string ");
  return false;
}

util::Status OnValidDeviceEvent::Execute(const db::RecordLock& held, const MessagePtr& message) {
  ExecutionLog log(*this);
  auto found = DeviceOfTopic(held, *message, common().mdb(), NodeBeforeUnderscore);
  if (!found.ok()) return found.status();
  const DevicePtr& device = *found;
  log.Start(*device);
  CancelCancelableRules(device, name());
  device->LastWakeup = common().clock()->Now();
  // NoteRecovery marks the record changed only for an offline device, so the new LastWakeup needs
  // its own mark.
  MarkChanged(*device);
  // Must precede MarkDeviceOnline, since it acts only while Status is still offline.
  NoteRecovery(common(), *device);
  return RunAction<actions::MarkDeviceOnline>(common(), device);
}

}  // namespace waryfox::engine::rules
