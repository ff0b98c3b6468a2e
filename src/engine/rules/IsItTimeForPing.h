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

#include "engine/RuleBase.h"

namespace waryfox::engine::rules {

class IsItTimeForPing : public RuleBase {
 public:
  explicit IsItTimeForPing(std::shared_ptr<RuleCommon> common)
      : RuleBase(std::move(common), "isItTimeForPing") {}
  std::string Description() const override;
  bool IsMatch(const Subject& subject, const Flags& flags) override;
  util::Status Execute(const Subject& subject) override;
};

}  // namespace waryfox::engine::rules
