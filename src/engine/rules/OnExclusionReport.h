// onExclusionReport: deletes a device the moment its adapter excludes it
// ("evt.thing.exclusion_report"; the value's "address", the technology from
// the topic's resource name). The device's open alerts are not closed.
//
// Thread-safety: as Rule (the listener holds MonDB's record lock).
#pragma once

#include "engine/RuleBase.h"

namespace waryfox::engine {

class OnExclusionReport : public RuleBase {
 public:
  static constexpr const char* kName = "onExclusionReport";
  explicit OnExclusionReport(std::shared_ptr<RuleCommon> c) : RuleBase(std::move(c), kName) {}

  std::string Description() const override;
  bool IsMatch(const Subject& subject, const Flags& flags) override;
  util::Status Execute(const Subject& subject) override;
};

}  // namespace waryfox::engine
