#include "engine/rules/MonitoringRules.h"

#include "engine/RuleRegistry.h"

namespace waryfox::engine {

void AddMonitoringRules(RuleRegistry& /*registry*/) {
  // The rule families register here.
}

}  // namespace waryfox::engine
