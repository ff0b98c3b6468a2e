// RuleRegistry: every monitoring rule by its registry name, built once (the
// core builds its own) and only looked up afterwards. NewRuleRegistry builds
// it from the rule list (RuleDeclaration.h, rules/RuleList.cpp): each rule
// with its cancellation set, on the engine's dependencies and the service
// tasks of the core that owns it. There is no process-wide registry: who
// needs one is given it.
//
// Thread-safety: filled before the drivers start; afterwards read-only and
// safe to read from any thread.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/Dependencies.h"
#include "engine/Rule.h"
#include "engine/RuleCommon.h"

namespace waryfox::engine {

class ServiceApi;

class RuleRegistry {
 public:
  // `api` may be null for a registry whose rules start no service task (the
  // full list needs it: see NewRuleRegistry).
  RuleRegistry(const Dependencies& deps, ServiceApi* api) : deps_(deps), api_(api) {}
  RuleRegistry(const RuleRegistry&) = delete;
  RuleRegistry& operator=(const RuleRegistry&) = delete;

  // The rule registered under the name, or nullptr.
  Rule* GetRule(std::string_view name) const;
  // The rule registered under the name when it is of that kind, or nullptr.
  DeviceRule* GetDeviceRule(std::string_view name) const;
  EventRule* GetEventRule(std::string_view name) const;
  size_t Size() const { return rules_.size(); }
  const Dependencies& deps() const { return deps_; }
  // The service tasks the rules start (the resync, the siren tests, the
  // site-sync reports).
  ServiceApi* service_api() const { return api_; }

  // A fresh shared state for one rule of this registry.
  std::shared_ptr<RuleCommon> NewCommon() const {
    return std::make_shared<RuleCommon>(deps_, this);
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
  const Dependencies deps_;
  ServiceApi* const api_;
  std::map<std::string, std::unique_ptr<Rule>, std::less<>> rules_;
};

// Builds the registry: every rule of the list, given its cancellation set.
// A rule whose name or kind differs from its declaration's is refused
// (logged).
std::unique_ptr<RuleRegistry> NewRuleRegistry(const Dependencies& deps, ServiceApi& api);

}  // namespace waryfox::engine
