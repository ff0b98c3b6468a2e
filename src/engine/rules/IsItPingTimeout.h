// IsItPingTimeout ("isItPingTimeout", checking loop): ends a ping cycle whose
// ping stayed unanswered for more than PingTimeout seconds. An online
// device is marked offline and gets a "contact_lost" alert ("Ping timeout
// 30s"), recorded under this rule until a sign of life or a ping answer
// closes it; an offline one only goes idle. The "isItTimeForPing" entry
// stays, so a late error report still finds the cycle.
//
// Alerts this rule recorded earlier are kept (never dropped unclosed): a
// second timeout adds to them, and the rule that ends the condition closes
// them all.
//
// Thread-safety: as every rule (drivers hold MonDB's record lock, Rule.h).
#pragma once

#include <memory>
#include <string>

#include "engine/DeviceRule.h"

namespace waryfox::engine::rules {

class IsItPingTimeout : public DeviceRule {
 public:
  explicit IsItPingTimeout(std::shared_ptr<RuleCommon> common)
      : DeviceRule(std::move(common), "isItPingTimeout") {}
  bool IsMatch(const db::RecordLock& held, const DevicePtr& device, bool skip)
      REQUIRES(db::kRecords) override;
  util::Status Execute(const db::RecordLock& held, const DevicePtr& device)
      REQUIRES(db::kRecords) override;
};

}  // namespace waryfox::engine::rules
