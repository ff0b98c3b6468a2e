/*
 * Edits and searches a device's active rules by name. Adding creates an absent map or alert list
 * on demand, while lookups treat an absent map as holding no rules. Deletion and the activity
 * check both rely on GetActiveRule, whose pointer refers into the map and is valid until that
 * entry is erased.
 */
#include "db/ActiveRules.h"

#include <utility>

namespace waryfox::db {

ActiveRule NewActiveRule(std::string name) {
  ActiveRule rule;
  rule.Name = std::move(name);
  // Makes the list present but empty, which compares unequal to an absent one.
  rule.ActiveAlerts.emplace();
  return rule;
}

ActiveRules NewActiveRules() {
  ActiveRules rules;
  rules.Rules.emplace();
  return rules;
}

void ActiveRules::AddActiveRule(const std::string& name) {
  if (!Rules) Rules.emplace();
  (*Rules)[name] = NewActiveRule(name);
}

void ActiveRules::AddActiveAlert(const std::string& rule_name, ActiveAlert alert) {
  if (!Rules) Rules.emplace();
  auto it = Rules->find(rule_name);
  if (it == Rules->end()) it = Rules->emplace(rule_name, NewActiveRule(rule_name)).first;
  auto& alerts = it->second.ActiveAlerts;
  // An entry found in the map may have been stored without a list.
  if (!alerts) alerts.emplace();
  alerts->push_back(std::move(alert));
}

ActiveRule* ActiveRules::GetActiveRule(const std::string& name) {
  if (!Rules) return nullptr;
  auto it = Rules->find(name);
  return it == Rules->end() ? nullptr : &it->second;
}

const ActiveRule* ActiveRules::GetActiveRule(const std::string& name) const {
  if (!Rules) return nullptr;
  auto it = Rules->find(name);
  return it == Rules->end() ? nullptr : &it->second;
}

void ActiveRules::DeleteActiveRule(const std::string& name) {
  const ActiveRule* rule = GetActiveRule(name);
  if (rule == nullptr) return;
  std::string key = rule->Name;  // copy: erasing may destroy the entry
  Rules->erase(key);
}

bool ActiveRules::IsRuleActive(const std::string& name) const {
  return GetActiveRule(name) != nullptr;
}

}  // namespace waryfox::db
