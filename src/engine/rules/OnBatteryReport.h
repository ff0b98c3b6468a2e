// OnBatteryReport ("onBatteryReport", listener): a battery level report
// ("evt.lvl.report" from the service "battery", integer value) with a
// positive level. Ends the pending battery request (its cancellation set:
// "isItTimeForBattery"), records the level and marks the device online (and
// recovered when it was offline). Level reports of other services (a
// dimmer's level) are not battery levels; they stay signs of life through
// onValidDeviceEvent. The device is the topic's service address up to the
// first "_".
//
// Thread-safety: as every rule (drivers hold MonDB's record lock, Rule.h).
#pragma once

#include <memory>
#include <string>

#include "engine/EventRule.h"

namespace waryfox::engine::rules {

class OnBatteryReport : public EventRule {
 public:
  explicit OnBatteryReport(std::shared_ptr<RuleCommon> common)
      : EventRule(std::move(common), "onBatteryReport") {}
  bool IsMatch(const db::RecordLock& held, const MessagePtr& message)
      REQUIRES(db::kRecords) override;
  util::Status Execute(const db::RecordLock& held, const MessagePtr& message)
      REQUIRES(db::kRecords) override;
};

}  // namespace waryfox::engine::rules
