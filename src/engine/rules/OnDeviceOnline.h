// OnDeviceOnline ("onDeviceOnline", checking loop): a device whose Status
// was set to "online" elsewhere (Status differs from PreviousStatus, for
// instance after an inventory load). Ends its lost-contact conditions as a
// sign of life does (the cancellation set of "onValidDeviceEvent") and marks
// it online, which makes PreviousStatus equal to Status again.
//
// Thread-safety: as every rule (drivers hold MonDB's record lock, Rule.h).
#pragma once

#include <memory>
#include <string>

#include "engine/DeviceRule.h"

namespace waryfox::engine::rules {

class OnDeviceOnline : public DeviceRule {
 public:
  explicit OnDeviceOnline(std::shared_ptr<RuleCommon> common)
      : DeviceRule(std::move(common), "onDeviceOnline") {}
  bool IsMatch(const db::RecordLock& held, const DevicePtr& device, bool skip)
      REQUIRES(db::kRecords) override;
  util::Status Execute(const db::RecordLock& held, const DevicePtr& device)
      REQUIRES(db::kRecords) override;
};

}  // namespace waryfox::engine::rules
