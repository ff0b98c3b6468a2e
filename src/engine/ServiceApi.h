// ServiceApi: the service's tasks that outlive the message that started
// them: the resynchronisation with the adapters (one at a time, on its own
// task), the siren sweep test (its instance, made by the first run request,
// and its run tasks) and the device report a site synchronisation asks for
// (built on a task of its own, coalesced, at most one every
// kSiteSyncReportGap). The core owns it, hands it to the rules it builds
// (onWaryFoxApiCall and onCloudBridgeSyncEvent use it) and stops it with
// its loops.
//
// Thread-safety: safe from any thread; the tasks' own operations are.
#pragma once

#include <chrono>

#include "engine/Dependencies.h"
#include "engine/actions/ReportCoalescer.h"
#include "engine/actions/ResyncTask.h"
#include "systest/RifleRunTasks.h"

namespace waryfox::engine {

class ServiceApi {
 public:
  // Least time between the end of one site-sync report and the next.
  static constexpr util::Duration kSiteSyncReportGap = std::chrono::seconds(10);

  explicit ServiceApi(const Dependencies& deps);
  // Stops whatever still runs.
  ~ServiceApi() { Stop(); }
  ServiceApi(const ServiceApi&) = delete;
  ServiceApi& operator=(const ServiceApi&) = delete;

  actions::ResyncTask& resync() { return resync_; }
  systest::RifleRunTasks& siren_tests() { return siren_tests_; }
  // Asks for a site-sync report; a failed one is logged by its task
  // ("Failed to deliver device report on device exclusion. Error: ...").
  void RequestSiteSyncReport() { site_sync_reports_.Request(); }
  const actions::ReportCoalescer& site_sync_reports() const { return site_sync_reports_; }

  // Ends a running resync, the siren test runs and the report task (a report
  // in hand is finished first), and refuses later ones.
  void Stop();

 private:
  void SendSiteSyncReport();

  const Dependencies deps_;
  actions::ResyncTask resync_;
  systest::RifleRunTasks siren_tests_;
  actions::ReportCoalescer site_sync_reports_;
};

}  // namespace waryfox::engine
