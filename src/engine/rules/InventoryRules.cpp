/*
 * Registers four event rules and, at stop, finds by name the two that run tasks of their own and
 * ends those tasks.
 */
#include "engine/rules/InventoryRules.h"

#include "engine/RuleRegistry.h"
#include "engine/rules/OnCloudBridgeSyncEvent.h"
#include "engine/rules/OnExclusionReport.h"
#include "engine/rules/OnInclusionReport.h"
#include "engine/rules/OnWaryFoxApiCall.h"

namespace waryfox::engine {

void AddInventoryRules(RuleRegistry& registry) {
  registry.Add<OnWaryFoxApiCall>();
  registry.Add<OnInclusionReport>();
  registry.Add<OnExclusionReport>();
  registry.Add<OnCloudBridgeSyncEvent>();
}

void StopInventoryTasks(const RuleRegistry& registry) {
  // The cast gives null for a null rule or one of another type, so that rule is skipped and the
  // next is still stopped.
  if (auto* api = dynamic_cast<OnWaryFoxApiCall*>(registry.GetRule(OnWaryFoxApiCall::kName))) {
    api->StopTasks();
  }
  if (auto* sync = dynamic_cast<OnCloudBridgeSyncEvent*>(
          registry.GetRule(OnCloudBridgeSyncEvent::kName))) {
    sync->StopTasks();
  }
}

}  // namespace waryfox::engine
