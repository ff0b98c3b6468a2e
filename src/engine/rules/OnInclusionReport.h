// onInclusionReport: adds a device the moment an adapter includes it
// ("evt.thing.inclusion_report", whatever its service and topic): online,
// waiting for contact, LastContact now, health index 30, the monitoring type
// resolved from the reported power source and wake-up interval. A device of
// that address and technology already in the database is left alone.
//
// Thread-safety: as Rule (the listener holds MonDB's record lock).
#pragma once

#include "engine/EventRule.h"

namespace waryfox::engine {

class OnInclusionReport : public EventRule {
 public:
  static constexpr const char* kName = "onInclusionReport";
  explicit OnInclusionReport(std::shared_ptr<RuleCommon> c) : EventRule(std::move(c), kName) {}

  bool IsMatch(const db::RecordLock& held, const MessagePtr& message)
      REQUIRES(db::kRecords) override;
  util::Status Execute(const db::RecordLock& held, const MessagePtr& message)
      REQUIRES(db::kRecords) override;
};

}  // namespace waryfox::engine
