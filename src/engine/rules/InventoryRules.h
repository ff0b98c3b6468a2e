// StopInventoryTasks ends the tasks the inventory and service-API event
// rules started (a running resync, the site-sync report task); the core's
// stop fan-out calls it.
//
// Thread-safety: StopInventoryTasks may be called from any thread.
#pragma once

namespace waryfox::engine {

class RuleRegistry;

void StopInventoryTasks(const RuleRegistry& registry);

}  // namespace waryfox::engine
