// OnPingReportError ("onPingReportError", listener): the adapter reports
// that a device did not answer its ping. While attempts remain
// (PingAttempt < MaxPingRetries, device not offline) the ping is sent
// again; otherwise the cycle ends: an online device is marked offline and
// gets a "contact_lost" alert ("Ping report failure received", recorded even
// when publishing it failed), an offline one only goes idle. A report for a
// device without a running cycle is only logged. Under the radio queue the
// ping sent again waits there, ahead of every other probe, and the failed
// ping no longer holds the radio.
//
// Ending the cycle removes the "isItTimeForPing" and "isItPingTimeout"
// entries, except that an entry still recording open alerts stays, so the
// rule that ends the condition closes them.
//
// Thread-safety: as every rule (drivers hold MonDB's record lock, Rule.h).
#pragma once

#include "engine/RadioQueue.h"
#include "engine/rules/PingReportRule.h"

namespace waryfox::engine::rules {

class OnPingReportError : public PingReportRule, public ProbeSender {
 public:
  explicit OnPingReportError(std::shared_ptr<RuleCommon> common)
      : PingReportRule(std::move(common), "onPingReportError", /*success=*/false) {}
  util::Status Execute(const db::RecordLock& held, const MessagePtr& message)
      REQUIRES(db::kRecords) override;

  // The queued retry: still due while the cycle runs with attempts left.
  bool StillDue(const db::RecordLock& held, const DevicePtr& device)
      REQUIRES(db::kRecords) override;
  util::Status Send(const db::RecordLock& held, const DevicePtr& device)
      REQUIRES(db::kRecords) override;

 private:
  bool AttemptsLeft(const db::Device& device) const REQUIRES(db::kRecords);
};

}  // namespace waryfox::engine::rules
