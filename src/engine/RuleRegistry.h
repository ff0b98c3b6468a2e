// RuleRegistry: every monitoring rule by its registry name, built once at
// start-up and only looked up afterwards; Registry() is the process-wide one
// that the entry publishes. This header also holds the registry table (each
// rule's cancellation set) and the two drivers' rule lists in their order.
//
// Adding rules: AddMonitoringRules (rules/MonitoringRules.h) calls
// registry.Add<SomeRule>() for each rule class; NewRuleRegistry then gives
// every registered rule its cancellation set from the table.
//
// Thread-safety: filled before the drivers start; afterwards read-only and
// safe to read from any thread. SetRegistry is called once, before the core
// starts.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/Rule.h"
#include "engine/RuleCommon.h"

namespace waryfox::engine {

class RuleRegistry {
 public:
  explicit RuleRegistry(const RuleContext& context) : context_(context) {}
  RuleRegistry(const RuleRegistry&) = delete;
  RuleRegistry& operator=(const RuleRegistry&) = delete;

  // The rule registered under the name, or nullptr.
  Rule* GetRule(std::string_view name) const;
  size_t Size() const { return rules_.size(); }
  const RuleContext& context() const { return context_; }

  // A fresh shared state for one rule of this registry.
  std::shared_ptr<RuleCommon> NewCommon() const {
    return std::make_shared<RuleCommon>(context_, this);
  }
  // Registers the rule under its Name(); a second rule of the same name is
  // refused (false, logged).
  bool Add(std::unique_ptr<Rule> rule);
  // Makes a T from a fresh RuleCommon and registers it; returns it (or
  // nullptr when its name was taken).
  template <typename T>
  T* Add() {
    auto rule = std::make_unique<T>(NewCommon());
    T* raw = rule.get();
    return Add(std::move(rule)) ? raw : nullptr;
  }

 private:
  RuleContext context_;
  std::map<std::string, std::unique_ptr<Rule>, std::less<>> rules_;
};

// One row of the registry table: a rule and the rules it cancels, in the
// order they are added.
struct RegistryEntry {
  std::string_view name;
  std::vector<std::string_view> cancels;
};
// All 27 rules in their registration order.
const std::vector<RegistryEntry>& RegistryTable();

// The event rules of the message listener and the timed rules of the
// checking loop, in the order every message / device is offered to them.
extern const std::array<std::string_view, 12> kListenerRules;
extern const std::array<std::string_view, 15> kCheckingRules;

// Builds the registry: the rules of AddMonitoringRules, each given its
// cancellation set from the table. Rules of the table that are not built
// (yet) are simply absent.
std::unique_ptr<RuleRegistry> NewRuleRegistry(const RuleContext& context);

// The process-wide registry (nullptr until set).
const RuleRegistry* Registry();
void SetRegistry(const RuleRegistry* registry);

}  // namespace waryfox::engine
