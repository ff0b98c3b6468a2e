// onCloudBridgeSyncEvent: publishes a fresh device report when the cloud
// bridge reports a successful site synchronisation (service "clbridge",
// type "evt.site.sync_report", value "status" exactly "ok"). The report is
// the ServiceApi's (reached through the registry): built on a task of its
// own and coalesced, so that syncs that arrive while a report waits or is
// being built join it, and sync reports go out at most once every
// ServiceApi::kSiteSyncReportGap, however many syncs arrive. The periodic
// report loop is apart from this.
//
// Thread-safety: as Rule (the listener holds MonDB's record lock; Execute
// only asks for a report and never waits).
#pragma once

#include "engine/EventRule.h"

namespace waryfox::engine {

class OnCloudBridgeSyncEvent : public EventRule {
 public:
  static constexpr const char* kName = "onCloudBridgeSyncEvent";

  explicit OnCloudBridgeSyncEvent(std::shared_ptr<RuleCommon> c) : EventRule(std::move(c), kName) {}

  // Never logs: anything that is not such a report simply does not match.
  bool IsMatch(const db::RecordLock& held, const MessagePtr& message)
      REQUIRES(db::kRecords) override;
  // Asks for the report; a failed report is logged by its task ("Failed to
  // deliver device report on device exclusion. Error: ...").
  util::Status Execute(const db::RecordLock& held, const MessagePtr& message)
      REQUIRES(db::kRecords) override;
};

}  // namespace waryfox::engine
