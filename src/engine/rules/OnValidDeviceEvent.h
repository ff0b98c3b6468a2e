// OnValidDeviceEvent ("onValidDeviceEvent", listener): any event a device
// sends on its own topic (mt:evt, rt:dev) is a sign of life, except
// "evt.error.report" of service "dev_sys" and "evt.state.report" whose text
// value is "DOWN" or "UNKNOWN" (a state report with a value that is not text
// is logged and ignored). A sign of life ends every lost-contact condition
// of the device (its cancellation set), which closes their alerts, stamps
// the wake-up and marks the device online (and recovered when it was
// offline). The device is the topic's service address up to the first "_".
//
// Thread-safety: as every rule (drivers hold MonDB's record lock, Rule.h).
#pragma once

#include <memory>
#include <string>

#include "engine/EventRule.h"

namespace waryfox::engine::rules {

class OnValidDeviceEvent : public EventRule {
 public:
  explicit OnValidDeviceEvent(std::shared_ptr<RuleCommon> common)
      : EventRule(std::move(common), "onValidDeviceEvent") {}
  bool IsMatch(const db::RecordLock& held, const MessagePtr& message)
      REQUIRES(db::kRecords) override;
  util::Status Execute(const db::RecordLock& held, const MessagePtr& message)
      REQUIRES(db::kRecords) override;
};

}  // namespace waryfox::engine::rules
