// OnPingReportSuccess ("onPingReportSuccess", listener): a device answered
// its ping. Ends the cycle and every lost-contact condition of the device
// (its cancellation set: the ping, wake-up and smoke-sensor loss rules and
// "onDeviceOffline"), which closes their alerts; stamps the answer and marks
// the device online (and recovered when it was offline). With metrics
// served it also observes the ping's round trip.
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

 private:
  // With metrics served: the ping's round trip, when the device was waiting
  // for this answer.
  void ObserveRoundTrip(const db::Device& device) const REQUIRES(db::kRecords);
};

}  // namespace waryfox::engine::rules
