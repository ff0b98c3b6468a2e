// onInclusionReport: adds a device the moment an adapter includes it
// ("evt.thing.inclusion_report", whatever its service and topic): online,
// waiting for contact, LastContact now, health index 30, the monitoring type
// resolved from the reported power source and wake-up interval. A device of
// that address and technology already in the database is left alone.
//
// Thread-safety: as Rule (the listener holds MonDB's record lock).
#pragma once

#include "engine/RuleBase.h"

namespace waryfox::engine {

class OnInclusionReport : public RuleBase {
 public:
  static constexpr const char* kName = "onInclusionReport";
  explicit OnInclusionReport(std::shared_ptr<RuleCommon> c) : RuleBase(std::move(c), kName) {}

  std::string Description() const override;
  bool IsMatch(const Subject& subject, const Flags& flags) override;
  util::Status Execute(const Subject& subject) override;
};

}  // namespace waryfox::engine
