// RuleRegistry: every monitoring rule by its registry name, built once at
// start-up and only looked up afterwards; Registry() is the process-wide one
// that the entry publishes. NewRuleRegistry builds it from the rule list
// (RuleDeclaration.h, rules/RuleList.cpp): each rule with its cancellation
// set.
//
// Thread-safety: filled before the drivers start; afterwards read-only and
// safe to read from any thread. SetRegistry is called once, before the core
// starts.
#pragma once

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
  // The rule registered under the name when it is of that kind, or nullptr.
  DeviceRule* GetDeviceRule(std::string_view name) const;
  EventRule* GetEventRule(std::string_view name) const;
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

// Builds the registry: every rule of the list, given its cancellation set.
// A rule whose name or kind differs from its declaration's is refused
// (logged).
std::unique_ptr<RuleRegistry> NewRuleRegistry(const RuleContext& context);

// The process-wide registry (nullptr until set).
const RuleRegistry* Registry();
void SetRegistry(const RuleRegistry* registry);

}  // namespace waryfox::engine
