// PingReportRule: the match shared by the two rules that take the Z-Wave
// adapter's ping reports ("evt.ping.report", value with "address" and
// "status"): OnPingReportSuccess takes those whose status is exactly
// "SUCCESS", OnPingReportError every other one (a missing status included).
// Each counts the reports it takes by result (CountReport) when metrics are
// served.
//
// Thread-safety: as every rule (drivers hold MonDB's record lock, Rule.h).
#pragma once

#include <memory>
#include <string>

#include "engine/EventRule.h"

namespace waryfox::engine::rules {

class PingReportRule : public EventRule {
 public:
  bool IsMatch(const db::RecordLock& held, const MessagePtr& message)
      REQUIRES(db::kRecords) override;

 protected:
  PingReportRule(std::shared_ptr<RuleCommon> common, std::string name, bool success)
      : EventRule(std::move(common), std::move(name)), success_(success) {}
  // One more report of this rule's result in the metrics (when served).
  void CountReport() const;

 private:
  bool success_;
};

}  // namespace waryfox::engine::rules
