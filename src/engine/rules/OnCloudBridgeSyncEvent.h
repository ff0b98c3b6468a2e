// onCloudBridgeSyncEvent: publishes a fresh device report when the cloud
// bridge reports a successful site synchronisation (service "clbridge",
// type "evt.site.sync_report", value "status" exactly "ok"). The report is
// built on a task of its own and coalesced: syncs that arrive while a
// report waits or is being built join it, and sync reports go out at most
// once every kReportGap, however many syncs arrive. The periodic report
// loop is apart from this.
//
// Thread-safety: as Rule (the listener holds MonDB's record lock; Execute
// only asks for a report and never waits). StopTasks may be called from any
// thread.
#pragma once

#include "engine/EventRule.h"
#include "engine/actions/ReportCoalescer.h"

namespace waryfox::engine {

class OnCloudBridgeSyncEvent : public EventRule {
 public:
  static constexpr const char* kName = "onCloudBridgeSyncEvent";
  // Least time between the end of one sync report and the next.
  static constexpr util::Duration kReportGap = std::chrono::seconds(10);

  explicit OnCloudBridgeSyncEvent(std::shared_ptr<RuleCommon> c);

  // Never logs: anything that is not such a report simply does not match.
  bool IsMatch(const db::RecordLock& held, const MessagePtr& message)
      REQUIRES(db::kRecords) override;
  // Asks for the report; a failed report is logged by its task ("Failed to
  // deliver device report on device exclusion. Error: ...").
  util::Status Execute(const db::RecordLock& held, const MessagePtr& message)
      REQUIRES(db::kRecords) override;

  // Ends the report task (a report in hand is finished first) and refuses
  // later requests.
  void StopTasks() { reports_.Stop(); }
  const actions::ReportCoalescer& reports() const { return reports_; }

 private:
  void SendReport();

  actions::ReportCoalescer reports_;
};

}  // namespace waryfox::engine
