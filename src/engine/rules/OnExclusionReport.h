// onExclusionReport: deletes a device the moment its adapter excludes it
// ("evt.thing.exclusion_report"; the value's "address", the technology from
// the topic's resource name). The device's open alerts are not closed.
//
// Thread-safety: as Rule (the listener holds MonDB's record lock).
#pragma once

#include "engine/EventRule.h"

namespace waryfox::engine {

class OnExclusionReport : public EventRule {
 public:
  static constexpr const char* kName = "onExclusionReport";
  explicit OnExclusionReport(std::shared_ptr<RuleCommon> c) : EventRule(std::move(c), kName) {}

  bool IsMatch(const db::RecordLock& held, const MessagePtr& message)
      REQUIRES(db::kRecords) override;
  util::Status Execute(const db::RecordLock& held, const MessagePtr& message)
      REQUIRES(db::kRecords) override;
};

}  // namespace waryfox::engine
