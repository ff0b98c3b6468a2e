// RuleDeclaration: everything the engine knows about a rule besides its
// code, in one row: its registry name, the driver that offers subjects to it
// (the message listener or the device checking loop), its slot in that
// driver's order, the rules it cancels and how it is built. The rows of all
// rules are in rules/RuleList.cpp; the registry, the two drivers' orders and
// the rule table of docs/rules.md all come from that list.
//
// Thread-safety: the list is built on first use and read-only afterwards.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "engine/Rule.h"
#include "engine/RuleCommon.h"

namespace waryfox::engine {

// Who offers subjects to a rule: the message listener (every delivered
// message) or the device checking loop (every device on every tick).
enum class Driver { kListener, kChecking };

// Builds a rule on its shared state.
using RuleFactory = std::unique_ptr<Rule> (*)(std::shared_ptr<RuleCommon> common);

// The factory of a rule class built from its RuleCommon alone.
template <typename T>
std::unique_ptr<Rule> Build(std::shared_ptr<RuleCommon> common) {
  return std::make_unique<T>(std::move(common));
}

struct RuleDeclaration {
  std::string_view name;
  Driver driver;
  // 1-based position in the driver's order.
  int slot;
  // The rules it cancels, in the order they are added.
  std::vector<std::string_view> cancels;
  RuleFactory build;
  // The file of src/engine/rules/ that holds the rule's code.
  std::string_view source;
};

// Every rule, in registration order (defined in rules/RuleList.cpp).
const std::vector<RuleDeclaration>& RuleList();

// The names of the driver's rules in the order it offers subjects to them.
const std::vector<std::string_view>& ListenerRules();
const std::vector<std::string_view>& CheckingRules();

// The names of the alerts the rules open, each once (defined in
// rules/RuleList.cpp, beside the rules that open them).
const std::vector<std::string_view>& AlertNames();

// The rule table of docs/rules.md, made from the list: one row a rule in
// registration order.
std::string RuleTableMarkdown();

}  // namespace waryfox::engine
