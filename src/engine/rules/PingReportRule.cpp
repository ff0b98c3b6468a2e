/*
 * Sorts ping reports between a success rule and an error rule through one flag, success_, which
 * also picks the metrics label.
 */
#include "engine/rules/PingReportRule.h"

#include "engine/EngineLog.h"
#include "metrics/ServiceMetrics.h"

namespace waryfox::engine::rules {

bool PingReportRule::IsMatch(const db::RecordLock& /*held*/, const MessagePtr& message) {
  if (!message->Payload || message->Payload->Type != "evt.ping.report") return false;
  auto [value_map, st] = common().ToValueMap(*message);
  if (!st.ok()) {
    EngineLog().Errorf("Failed to extract message valueMap. Error %s", st.message().c_str());
    return false;
  }
  // Compares two booleans: a status other than SUCCESS gives false, which matches only the rule
  // whose success_ is false.
  return (util::ExtractFromValueMap(value_map, "status") == "SUCCESS") == success_;
}

void PingReportRule::CountReport() const {
  if (metrics::ServiceMetrics* m = common().deps().metrics) {
    m->ping_reports->With({success_ ? metrics::kPingSuccess : metrics::kPingFailure})->Inc();
  }
}

}  // namespace waryfox::engine::rules
