// AddMonitoringRules: registers every monitoring rule class with the
// registry (registry.Add<RuleClass>() for each). The cancellation sets come
// from the registry table (RuleRegistry.h), not from here.
//
// Thread-safety: called once, while the registry is built.
#pragma once

namespace waryfox::engine {

class RuleRegistry;

void AddMonitoringRules(RuleRegistry& registry);

}  // namespace waryfox::engine
