// Test drivers for the rule scenarios: one pass of the checking loop's
// rules over every device (no pauses) and one message offered to the
// listener's rules, both through the core's RuleDriver on the real
// registry; plus a readable form of the published alert events.
//
// Thread-safety: for one test thread.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Scenario.h"
#include "engine/RuleDriver.h"

namespace waryfox::engine::testing {

// What one offer executed: "<rule>" per executed rule, in order; the
// statuses returned by Execute in `errors` (only the failed ones).
struct Executed {
  std::vector<std::string> rules;
  std::vector<std::string> errors;
};

// One event rule offered the message as the listener offers it.
inline void OfferTo(Scenario& s, std::string_view name, const MessagePtr& message, Executed& out) {
  if (!s.Deliver(name, message)) return;
  out.rules.emplace_back(name);
  if (!s.last_status().ok())
    out.errors.push_back(std::string(name) + ": " + s.last_status().message());
}

inline void Record(const RuleDriver::Execution& executed, Executed& out) {
  std::string name = executed.rule.Name();
  out.rules.push_back(name);
  if (!executed.status.ok()) out.errors.push_back(name + ": " + executed.status.message());
}

// One pass of the checking loop over the database's devices.
inline Executed Pass(Scenario& s) {
  Executed out;
  RuleDriver::PassHooks hooks;
  hooks.after_rule = [&out](const RuleDriver::Execution& executed) {
    Record(executed, out);
    return true;
  };
  RuleDriver(s.mdb.get(), s.registry.get()).CheckingPass({}, hooks);
  return out;
}

// One message offered to the listener's rules.
inline Executed Dispatch(Scenario& s, const MessagePtr& message) {
  Executed out;
  RuleDriver(s.mdb.get(), s.registry.get())
      .DispatchMessage(message,
                       [&out](const RuleDriver::Execution& executed) { Record(executed, out); });
  return out;
}

// "open <name> <text> by <trigger_rule>" / "closed <name> by <cancel_rule>"
// for every alert event published so far, in order.
inline std::vector<std::string> AlertLines(Scenario& s) {
  std::vector<std::string> lines;
  for (const auto& a : s.velm.Alerts()) {
    std::string state = a.value("state", "");
    if (state == "open") {
      lines.push_back("open " + a.value("name", "") + " " + a.value("text", "") + " by " +
                      a["payload"].value("trigger_rule", ""));
    } else {
      lines.push_back(state + " " + a.value("name", "") + " by " +
                      a["payload"].value("cancel_rule", ""));
    }
  }
  return lines;
}

// Every closing event refers to an opening event of the same name and
// device through its correlation id, and no occurrence is closed twice.
inline void ExpectClosingMatchesOpening(Scenario& s) {
  std::map<std::string, std::string> open_names;  // correlation id -> alert name
  std::set<std::string> closed;
  for (const auto& a : s.velm.Alerts()) {
    if (a["state"] == "open") {
      open_names[a["event_id"].get<std::string>()] = a["name"].get<std::string>();
      continue;
    }
    std::string id = a["event_cor_id"].get<std::string>();
    ASSERT_TRUE(open_names.contains(id)) << "closing event for an unknown occurrence " << id;
    EXPECT_EQ(open_names[id], a["name"].get<std::string>());
    EXPECT_TRUE(closed.insert(id).second) << "closed twice: " << id;
  }
}

// Names of the entries of a device's ActiveRules.
inline std::vector<std::string> ActiveNames(const db::Device& d) {
  std::vector<std::string> names;
  if (d.ActiveRules && d.ActiveRules->Rules) {
    for (const auto& [name, rule] : *d.ActiveRules->Rules) names.push_back(name);
  }
  return names;
}

// Topics of the Z-Wave side.
inline const std::string kAdapterEvents = "pt:j1/mt:evt/rt:ad/rn:zw/ad:1";
inline std::string DeviceTopic(const std::string& service, const std::string& service_address,
                               const std::string& msg_type = "evt") {
  return "pt:j1/mt:" + msg_type + "/rt:dev/rn:zw/ad:1/sv:" + service + "/ad:" + service_address;
}

inline MessagePtr PingReport(const std::string& address, const std::string& status) {
  return Scenario::Event(kAdapterEvents, "evt.ping.report", "zwave-ad", "object",
                         {{"address", address}, {"status", status}});
}

// A sign of life of node `address` (a presence report).
inline MessagePtr SignOfLife(const std::string& address) {
  return Scenario::Event(DeviceTopic("sensor_presence", address + "_0"), "evt.presence.report",
                         "sensor_presence", "bool", true);
}

}  // namespace waryfox::engine::testing
