// OnDeviceLostForWakeupInterval ("onDeviceLostForWakeupInterval", checking
// loop): a Z-Wave device with a wake-up interval (> 0 s) that has not been
// heard from for longer than that interval plus 60 seconds (of the time the
// service could hear, BlindTime) is lost: the ping
// conditions it had are ended (their alerts closed), it is marked offline
// and a "contact_lost" alert ("Device has not reported for more than
// [<interval>]") is recorded until it is heard again. "flir_climax_smoke"
// sensors have their own loss rules and are left alone.
//
// Thread-safety: as every rule (drivers hold MonDB's record lock, Rule.h).
#pragma once

#include <memory>
#include <string>

#include "engine/DeviceRule.h"

namespace waryfox::engine::rules {

class OnDeviceLostForWakeupInterval : public DeviceRule {
 public:
  explicit OnDeviceLostForWakeupInterval(std::shared_ptr<RuleCommon> common)
      : DeviceRule(std::move(common), "onDeviceLostForWakeupInterval") {}
  bool IsMatch(const db::RecordLock& held, const DevicePtr& device, bool skip)
      REQUIRES(db::kRecords) override;
  util::Status Execute(const db::RecordLock& held, const DevicePtr& device)
      REQUIRES(db::kRecords) override;
};

}  // namespace waryfox::engine::rules
