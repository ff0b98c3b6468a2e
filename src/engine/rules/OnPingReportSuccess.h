// OnPingReportSuccess ("onPingReportSuccess", listener): a device answered
// its ping. Ends the cycle and every lost-contact condition of the device
// (its cancellation set: the ping, wake-up and smoke-sensor loss rules and
// "onDeviceOffline"), which closes their alerts; stamps the answer and marks
// the device online (and recovered when it was offline).
//
// Thread-safety: as every rule (drivers hold MonDB's record lock, Rule.h).
#pragma once

#include "engine/rules/PingReportRule.h"

namespace waryfox::engine::rules {

class OnPingReportSuccess : public PingReportRule {
 public:
  explicit OnPingReportSuccess(std::shared_ptr<RuleCommon> common)
      : PingReportRule(std::move(common), "onPingReportSuccess", /*success=*/true) {}
  util::Status Execute(const db::RecordLock& held, const MessagePtr& message)
      REQUIRES(db::kRecords) override;
};

}  // namespace waryfox::engine::rules
