/*
 * Moves a node's settings forward in time by applying the changes that have come due.
 */
#include "SimScenario.h"

namespace waryfox::hubsim {

void ApplyDueChanges(SimNode& node, util::Duration elapsed) {
  size_t applied = 0;
  // Relies on ascending times: with changes at 10s and 20s, an elapsed 15s applies the first and
  // keeps the second.
  for (; applied < node.changes.size() && node.changes[applied].after <= elapsed; ++applied) {
    const NodeChange& c = node.changes[applied];
    if (c.ping) node.ping = *c.ping;
    if (c.battery) node.battery = *c.battery;
    if (c.siren) node.siren = *c.siren;
    if (c.siren_delay_ms) node.siren_delay_ms = *c.siren_delay_ms;
    if (c.siren_answers) node.siren_answers = *c.siren_answers;
    if (c.sends) node.sends = *c.sends;
    if (c.status) node.report["status"] = *c.status;
  }
  node.changes.erase(node.changes.begin(), node.changes.begin() + applied);
}

}  // namespace waryfox::hubsim
