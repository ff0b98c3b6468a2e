#include "engine/ServiceApi.h"

#include "engine/EngineLog.h"
#include "engine/actions/SendDeviceReport.h"

namespace waryfox::engine {

ServiceApi::ServiceApi(const Dependencies& deps)
    : deps_(deps), site_sync_reports_(deps.clock, kSiteSyncReportGap, [this] {
        SendSiteSyncReport();
      }) {}

void ServiceApi::Stop() {
  resync_.Stop();
  siren_tests_.Stop();
  site_sync_reports_.Stop();
}

void ServiceApi::SendSiteSyncReport() {
  util::Status st = actions::SendDeviceReport(deps_.velm, deps_.mdb, deps_.clock).ExecuteOn();
  if (!st.ok()) {
    EngineLog().Errorf("Failed to deliver device report on device exclusion. Error: %s",
                       st.message().c_str());
  }
}

}  // namespace waryfox::engine
