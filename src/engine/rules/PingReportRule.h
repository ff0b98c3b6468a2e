// PingReportRule: the match shared by the two rules that take the Z-Wave
// adapter's ping reports ("evt.ping.report", value with "address" and
// "status"): OnPingReportSuccess takes those whose status is exactly
// "SUCCESS", OnPingReportError every other one (a missing status included).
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

 private:
  bool success_;
};

}  // namespace waryfox::engine::rules
