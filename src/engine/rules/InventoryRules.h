// AddInventoryRules: registers the inventory and service-API event rules
// (onWaryFoxApiCall, onCloudBridgeSyncEvent, onInclusionReport,
// onExclusionReport). StopInventoryTasks ends the tasks those rules started
// (a running resync, the site-sync report task); the core's stop fan-out
// calls it.
//
// Thread-safety: AddInventoryRules is called once, while the registry is
// built; StopInventoryTasks from any thread.
#pragma once

namespace waryfox::engine {

class RuleRegistry;

void AddInventoryRules(RuleRegistry& registry);
void StopInventoryTasks(const RuleRegistry& registry);

}  // namespace waryfox::engine
