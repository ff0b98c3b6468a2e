// IsItTimeForPing ("isItTimeForPing", checking loop): starts a ping cycle on
// an always-listening Z-Wave device (monitoring type "ac" or "flir") that is
// idle once PingInterval minutes have passed since its last ping, unless a
// ping is in flight somewhere on the hub (the skip flag); under the radio
// queue the ping waits there instead (ProbeRule). The rule stays active on
// the device for as long as the cycle runs.
//
// Thread-safety: as every rule (drivers hold MonDB's record lock, Rule.h).
#pragma once

#include <memory>

#include "engine/rules/ProbeRule.h"

namespace waryfox::engine::rules {

class IsItTimeForPing : public ProbeRule {
 public:
  explicit IsItTimeForPing(std::shared_ptr<RuleCommon> common)
      : ProbeRule(std::move(common), "isItTimeForPing", ProbeKind::kPing) {}
  util::Status Send(const db::RecordLock& held, const DevicePtr& device)
      REQUIRES(db::kRecords) override;

 private:
  bool Due(const db::Device& device) REQUIRES(db::kRecords) override;
  util::Time DueSince(const db::Device& device) REQUIRES(db::kRecords) override;
};

}  // namespace waryfox::engine::rules
