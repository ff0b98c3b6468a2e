// The mains-power rules (listener): OnPowerOutageActiv ("onPowerOutageActiv")
// takes the alarm "ac_off"/"activ" of the service "alarm_power": it sets
// HavePowerOutage and LastPowerOutage and marks itself active;
// OnPowerOutageDeactiv ("onPowerOutageDeactiv") takes "ac_on"/"activ": power
// is back, it cancels onPowerOutageActiv (clearing the flag) and the two
// smoke-sensor power rules, whose alerts close. Shape in AlarmReportRule.h.
//
// Thread-safety: as every rule (drivers hold MonDB's record lock, Rule.h).
#pragma once

#include "engine/rules/AlarmReportRule.h"

namespace waryfox::engine::rules {

class OnPowerOutageActiv : public AlarmActivRule {
 public:
  explicit OnPowerOutageActiv(std::shared_ptr<RuleCommon> common)
      : AlarmActivRule(std::move(common), "onPowerOutageActiv", {"alarm_power", "ac_off", "activ"},
                       {&db::Device::HavePowerOutage, &db::Device::LastPowerOutage}) {}
};

class OnPowerOutageDeactiv : public AlarmDeactivRule {
 public:
  explicit OnPowerOutageDeactiv(std::shared_ptr<RuleCommon> common)
      : AlarmDeactivRule(std::move(common), "onPowerOutageDeactiv",
                         {"alarm_power", "ac_on", "activ"}) {}
};

}  // namespace waryfox::engine::rules
