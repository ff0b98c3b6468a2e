// OnDeviceRemoved ("onDeviceRemoved", checking loop): deletes a device that
// its adapter no longer lists (DeleteDevice set) from the database. A failed
// deletion is logged; the rule still succeeds.
//
// Thread-safety: as every rule (drivers hold MonDB's record lock, Rule.h).
#pragma once

#include <memory>
#include <string>

#include "engine/RuleBase.h"

namespace waryfox::engine::rules {

class OnDeviceRemoved : public RuleBase {
 public:
  explicit OnDeviceRemoved(std::shared_ptr<RuleCommon> common)
      : RuleBase(std::move(common), "onDeviceRemoved") {}
  std::string Description() const override;
  bool IsMatch(const Subject& subject, const Flags& flags) override;
  util::Status Execute(const Subject& subject) override;
};

}  // namespace waryfox::engine::rules
