// The cover (tamper) rules (listener): OnTemperActiv ("onTemperActiv") takes
// the alarm "tamper_removed_cover"/"activ" of the service "alarm_burglar":
// it sets IsCoverRemoved and LastTemperActive and marks itself active;
// OnTemperDeactiv ("onTemperDeactiv") takes "tamper_removed_cover"/"deactiv":
// the cover is back, it cancels onTemperActiv (clearing the flag) and the two
// smoke-sensor cover rules, whose alerts close. Shape in AlarmReportRule.h.
//
// Thread-safety: as every rule (drivers hold MonDB's record lock, Rule.h).
#pragma once

#include "engine/rules/AlarmReportRule.h"

namespace waryfox::engine::rules {

class OnTemperActiv : public AlarmActivRule {
 public:
  explicit OnTemperActiv(std::shared_ptr<RuleCommon> common)
      : AlarmActivRule(std::move(common), "onTemperActiv",
                       {"alarm_burglar", "tamper_removed_cover", "activ"},
                       {&db::Device::IsCoverRemoved, &db::Device::LastTemperActive}) {}
};

class OnTemperDeactiv : public AlarmDeactivRule {
 public:
  explicit OnTemperDeactiv(std::shared_ptr<RuleCommon> common)
      : AlarmDeactivRule(std::move(common), "onTemperDeactiv",
                         {"alarm_burglar", "tamper_removed_cover", "deactiv"}) {}
};

}  // namespace waryfox::engine::rules
