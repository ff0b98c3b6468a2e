// The eight smoke-sensor rules (checking loop), one class driven by one row
// per member (OnSmokeSensorRules.cpp): onSmokeSensorAcOffNow,
// onSmokeSensorAcOffFor60min, onSmokeSensorLost60min, onSmokeSensorLost3h,
// onSmokeSensorLost12h, onSmokeSensorLost24h, onSmokeSensorTempered6h and
// onSmokeSensorTempered12h. Each watches Z-Wave devices of monitoring type
// "flir_climax_smoke" or "ac_climax_smoke" (Lost60min the first only) for
// one condition: mains power off (now, or for more than 60 minutes), silence
// past a configured threshold (heard time only, BlindTime), or the cover removed for more than 6 or
// 12 hours. When it holds, the rule raises its alert once and records it under its own name; a
// failed raise records nothing, so the next tick retries (except AcOffNow, which records its alert
// anyway). The rule that ends the condition (power restored, cover closed, any sign of life)
// cancels the entry, which closes the alert. Lost24h also marks the sensor offline.
//
// Thread-safety: as every rule (drivers hold MonDB's record lock, Rule.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "engine/DeviceRule.h"
#include "engine/Settings.h"

namespace waryfox::engine::rules {

// One member of the family.
struct SmokeSensorRuleRow {
  std::string_view name;
  // Watches "flir_climax_smoke" only (otherwise both smoke types).
  bool flir_only = false;
  // The condition: `flag` set (when given) and more than the threshold
  // passed since `since` (when given). The threshold is `threshold` of the
  // settings when given, else `fixed_threshold`.
  bool db::Device::*flag = nullptr;
  util::Time db::Device::*since = nullptr;
  // Counts only the time the service could hear since `since` (silence).
  bool heard_only = false;
  util::Duration Settings::*threshold = nullptr;
  util::Duration fixed_threshold{0};
  std::string_view alert_name;
  std::string alert_text;
  // Does nothing when the device is offline with this rule already active.
  bool stop_when_offline = true;
  RecordOn record = RecordOn::kSuccess;
  // Marks the device offline before raising (its failure is returned).
  bool mark_offline = false;
};

// The eight members (rows in OnSmokeSensorRules.cpp).
extern const SmokeSensorRuleRow kSmokeSensorAcOffNow;
extern const SmokeSensorRuleRow kSmokeSensorAcOffFor60min;
extern const SmokeSensorRuleRow kSmokeSensorLost60min;
extern const SmokeSensorRuleRow kSmokeSensorLost3h;
extern const SmokeSensorRuleRow kSmokeSensorLost12h;
extern const SmokeSensorRuleRow kSmokeSensorLost24h;
extern const SmokeSensorRuleRow kSmokeSensorTempered6h;
extern const SmokeSensorRuleRow kSmokeSensorTempered12h;

class SmokeSensorRule : public DeviceRule {
 public:
  SmokeSensorRule(std::shared_ptr<RuleCommon> common, const SmokeSensorRuleRow& row)
      : DeviceRule(std::move(common), std::string(row.name)), row_(row) {}
  bool IsMatch(const db::RecordLock& held, const DevicePtr& device, bool skip)
      REQUIRES(db::kRecords) override;
  util::Status Execute(const db::RecordLock& held, const DevicePtr& device)
      REQUIRES(db::kRecords) override;

 private:
  const SmokeSensorRuleRow& row_;
};

// The factory of the member of `Row` (for the rule list).
template <const SmokeSensorRuleRow& Row>
std::unique_ptr<Rule> BuildSmokeSensorRule(std::shared_ptr<RuleCommon> common) {
  return std::make_unique<SmokeSensorRule>(std::move(common), Row);
}

}  // namespace waryfox::engine::rules
