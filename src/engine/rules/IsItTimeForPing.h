// IsItTimeForPing ("isItTimeForPing", checking loop): starts a ping cycle on
// an always-listening Z-Wave device (monitoring type "ac" or "flir") that is
// idle once PingInterval minutes have passed since its last ping, unless a
// ping is in flight somewhere on the hub (the skip flag). The rule stays
// active on the device for as long as the cycle runs.
//
// Thread-safety: as every rule (drivers hold MonDB's record lock, Rule.h).
#pragma once

#include <memory>
#include <string>

#include "engine/DeviceRule.h"

namespace waryfox::engine::rules {

class IsItTimeForPing : public DeviceRule {
 public:
  explicit IsItTimeForPing(std::shared_ptr<RuleCommon> common)
      : DeviceRule(std::move(common), "isItTimeForPing") {}
  bool IsMatch(const db::RecordLock& held, const DevicePtr& device, bool skip)
      REQUIRES(db::kRecords) override;
  util::Status Execute(const db::RecordLock& held, const DevicePtr& device)
      REQUIRES(db::kRecords) override;
};

}  // namespace waryfox::engine::rules
