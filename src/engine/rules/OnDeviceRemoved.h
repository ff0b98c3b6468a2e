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
  bool IsMatch(const DevicePtr& device, bool skip) override;
  util::Status Execute(const DevicePtr& device) override;
};

}  // namespace waryfox::engine::rules
