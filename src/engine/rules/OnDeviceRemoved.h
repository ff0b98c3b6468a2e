// OnDeviceRemoved ("onDeviceRemoved", checking loop): deletes a device that
// its adapter no longer lists (DeleteDevice set) from the database. A failed
// deletion is logged; the rule still succeeds.
//
// Thread-safety: as every rule (drivers hold MonDB's record lock, Rule.h).
#pragma once

#include <memory>
#include <string>

#include "engine/DeviceRule.h"

namespace waryfox::engine::rules {

class OnDeviceRemoved : public DeviceRule {
 public:
  explicit OnDeviceRemoved(std::shared_ptr<RuleCommon> common)
      : DeviceRule(std::move(common), "onDeviceRemoved") {}
  bool IsMatch(const db::RecordLock& held, const DevicePtr& device, bool skip)
      REQUIRES(db::kRecords) override;
  util::Status Execute(const db::RecordLock& held, const DevicePtr& device)
      REQUIRES(db::kRecords) override;
};

}  // namespace waryfox::engine::rules
