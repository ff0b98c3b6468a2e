// IsItTimeForBattery ("isItTimeForBattery", checking loop): asks a Z-Wave
// smoke sensor ("flir_climax_smoke" or "ac_climax_smoke") for its battery
// level once BatteryReportInterval minutes have passed since the last
// request, unless a ping is in flight somewhere on the hub (the skip flag);
// under the radio queue the request waits there instead (ProbeRule).
// The rule stays active on the device while the request is pending; it is
// sent again every interval until a level report arrives.
//
// Thread-safety: as every rule (drivers hold MonDB's record lock, Rule.h).
#pragma once

#include <memory>

#include "engine/rules/ProbeRule.h"

namespace waryfox::engine::rules {

class IsItTimeForBattery : public ProbeRule {
 public:
  explicit IsItTimeForBattery(std::shared_ptr<RuleCommon> common)
      : ProbeRule(std::move(common), "isItTimeForBattery", ProbeKind::kBattery) {}
  util::Status Send(const db::RecordLock& held, const DevicePtr& device)
      REQUIRES(db::kRecords) override;

 private:
  bool Due(const db::Device& device) REQUIRES(db::kRecords) override;
  util::Time DueSince(const db::Device& device) REQUIRES(db::kRecords) override;
};

}  // namespace waryfox::engine::rules
