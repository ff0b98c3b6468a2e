#include "engine/RuleRegistry.h"

#include "engine/EngineLog.h"
#include "engine/RuleDeclaration.h"

namespace waryfox::engine {

Rule* RuleRegistry::GetRule(std::string_view name) const {
  auto it = rules_.find(name);
  return it == rules_.end() ? nullptr : it->second.get();
}

DeviceRule* RuleRegistry::GetDeviceRule(std::string_view name) const {
  Rule* rule = GetRule(name);
  return rule ? rule->AsDeviceRule() : nullptr;
}

EventRule* RuleRegistry::GetEventRule(std::string_view name) const {
  Rule* rule = GetRule(name);
  return rule ? rule->AsEventRule() : nullptr;
}

bool RuleRegistry::Add(std::unique_ptr<Rule> rule) {
  std::string name = rule->Name();
  if (rules_.contains(name)) {
    EngineLog().Errorf("rule [%s] is registered twice; the second is ignored", name.c_str());
    return false;
  }
  rules_.emplace(std::move(name), std::move(rule));
  return true;
}

std::unique_ptr<RuleRegistry> NewRuleRegistry(const Dependencies& deps, ServiceApi& api) {
  auto registry = std::make_unique<RuleRegistry>(deps, &api);
  for (const RuleDeclaration& declared : RuleList()) {
    std::shared_ptr<RuleCommon> common = registry->NewCommon();
    for (std::string_view cancelled : declared.cancels)
      common->AddCancelableRules(std::string(cancelled));
    std::unique_ptr<Rule> rule = declared.build(std::move(common));
    const bool kind_fits = declared.driver == Driver::kListener ? rule->AsEventRule() != nullptr
                                                                : rule->AsDeviceRule() != nullptr;
    if (rule->Name() != declared.name || !kind_fits) {
      EngineLog().Errorf("rule [%s] does not fit its declaration [%.*s]; it is not registered",
                         rule->Name().c_str(), static_cast<int>(declared.name.size()),
                         declared.name.data());
      continue;
    }
    registry->Add(std::move(rule));
  }
  return registry;
}

}  // namespace waryfox::engine
