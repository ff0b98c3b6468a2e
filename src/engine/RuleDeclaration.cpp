/*
 * Derives both drivers' rule orders and the rule table from the one list RuleList returns, so they
 * cannot drift apart. OrderOf arranges a driver's names by slot, and the two accessors build their
 * order on the first call and reuse it afterwards.
 */
#include "engine/RuleDeclaration.h"

#include <string>

namespace waryfox::engine {

namespace {

// The names of the driver's rules by slot; a slot no rule declares stays
// empty (the driver finds no rule there).
std::vector<std::string_view> OrderOf(Driver driver) {
  std::vector<std::string_view> order;
  for (const RuleDeclaration& rule : RuleList()) {
    if (rule.driver != driver || rule.slot < 1) continue;
    // Rows need not come in slot order or fill all slots: slot 3 followed by slot 1 gives size 3
    // with index 1 left empty. If a slot is repeated, the later row's name stays.
    if (order.size() < static_cast<size_t>(rule.slot)) order.resize(rule.slot);
    order[rule.slot - 1] = rule.name;
  }
  return order;
}

std::string Quoted(std::string_view name) { return "`" + std::string(name) + "`"; }

}  // namespace

const std::vector<std::string_view>& ListenerRules() {
  static const std::vector<std::string_view> order = OrderOf(Driver::kListener);
  return order;
}

const std::vector<std::string_view>& CheckingRules() {
  static const std::vector<std::string_view> order = OrderOf(Driver::kChecking);
  return order;
}

std::string RuleTableMarkdown() {
  std::string table =
      "| # | Rule (registry name) | Driver, slot | Cancels, in the order added | Code |\n"
      "|---|---|---|---|---|\n";
  // One count runs across both drivers, so it is unrelated to the slot.
  int row = 0;
  for (const RuleDeclaration& rule : RuleList()) {
    std::string cancels;
    for (std::string_view name : rule.cancels) {
      cancels += (cancels.empty() ? "" : ", ") + Quoted(name);
    }
    table += "| " + std::to_string(++row) + " | " + Quoted(rule.name) + " | " +
             (rule.driver == Driver::kListener ? "listener, " : "checking loop, ") +
             std::to_string(rule.slot) + " | " + (cancels.empty() ? "none" : cancels) + " | " +
             Quoted(rule.source) + " |\n";
  }
  return table;
}

}  // namespace waryfox::engine
