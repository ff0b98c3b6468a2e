// OnDeviceOffline ("onDeviceOffline", checking loop): a device whose Status
// was set to "offline" elsewhere (Status differs from PreviousStatus). Marks
// it offline (PreviousStatus follows) and raises a "contact_lost" alert
// ("Device changed its state to offline"), recorded even when publishing it
// failed. Each such change adds one alert to the rule's entry; alerts of
// earlier changes that are still open stay recorded, so a later sign of
// life, status change to online or ping answer closes them all.
//
// Thread-safety: as every rule (drivers hold MonDB's record lock, Rule.h).
#pragma once

#include <memory>
#include <string>

#include "engine/DeviceRule.h"

namespace waryfox::engine::rules {

class OnDeviceOffline : public DeviceRule {
 public:
  explicit OnDeviceOffline(std::shared_ptr<RuleCommon> common)
      : DeviceRule(std::move(common), "onDeviceOffline") {}
  bool IsMatch(const db::RecordLock& held, const DevicePtr& device, bool skip)
      REQUIRES(db::kRecords) override;
  util::Status Execute(const db::RecordLock& held, const DevicePtr& device)
      REQUIRES(db::kRecords) override;
};

}  // namespace waryfox::engine::rules
