// ActiveRules: the rules active on a device, each with the alerts it
// opened, as kept in the device record.
//
// Thread-safety: plain value types with no locking of their own; inside a
// record held by MonDB they are guarded by the record lock (see MonDB.h).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace waryfox::db {

// An alert raised by a rule: its correlation identifier and alert name.
struct ActiveAlert {
  std::string ID;
  std::string Name;

  friend bool operator==(const ActiveAlert&, const ActiveAlert&) = default;
};

// A rule active on a device with the alerts it opened. An absent alert list
// (a rule stored without alerts) is kept apart from an empty one.
struct ActiveRule {
  std::string Name;
  std::optional<std::vector<ActiveAlert>> ActiveAlerts;

  friend bool operator==(const ActiveRule&, const ActiveRule&) = default;
};

// A new ActiveRule with that name and an empty (not absent) alert list.
ActiveRule NewActiveRule(std::string name);

// The rules currently active on a device, by rule name.
struct ActiveRules {
  // Absent only for a record stored that way; NewActiveRules gives an empty map.
  std::optional<std::map<std::string, ActiveRule>> Rules;

  // Stores NewActiveRule(name) under name, dropping any alerts of an earlier entry.
  void AddActiveRule(const std::string& name);
  // Appends alert to the entry under rule_name, creating the entry first if needed.
  void AddActiveAlert(const std::string& rule_name, ActiveAlert alert);
  // The entry under name, or nullptr.
  ActiveRule* GetActiveRule(const std::string& name);
  const ActiveRule* GetActiveRule(const std::string& name) const;
  // Removes the entry keyed by the Name of the entry under name, if any.
  void DeleteActiveRule(const std::string& name);
  bool IsRuleActive(const std::string& name) const;
  // Calls fn(alert) for every alert of every rule, in rule-name order.
  template <class F>
  void ForEachAlert(F&& fn) const {
    if (!Rules) return;
    for (const auto& [name, rule] : *Rules) {
      if (!rule.ActiveAlerts) continue;
      for (const ActiveAlert& alert : *rule.ActiveAlerts) fn(alert);
    }
  }

  friend bool operator==(const ActiveRules&, const ActiveRules&) = default;
};

// A new ActiveRules with an empty map.
ActiveRules NewActiveRules();

}  // namespace waryfox::db
