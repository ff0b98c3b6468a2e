// SimScenario: the Scenario the hub simulator plays and its parts: the
// Z-Wave and Zigbee adapters with their node lists and how each node answers
// pings, battery requests and siren commands (and how that changes over
// time), the hub core with its site, and timed events to publish.
// ScenarioFile reads one from its JSON form, documented in docs/hubsim.md.
//
// Thread-safety: plain value type.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/Time.h"
#include "velmkit/VelmMessage.h"

namespace waryfox::hubsim {

// A node's new settings from `after` since the start on; each member given
// replaces the node's setting of the same name.
struct NodeChange {
  util::Duration after{0};
  std::optional<std::string> ping;
  // Present: the battery setting changes; an empty inner value stops the
  // battery answers.
  std::optional<std::optional<int64_t>> battery;
  std::optional<bool> siren;
  std::optional<int64_t> siren_delay_ms;
  std::optional<int64_t> siren_answers;
  std::optional<bool> sends;
  // The node's "status" in the adapter's node list.
  std::optional<std::string> status;
};

// One simulated node of an adapter.
struct SimNode {
  std::string address;
  // The node as listed in the adapter's node report (every member of the
  // scenario's node object except the simulator's own keys below).
  nlohmann::ordered_json report;
  // Ping answer: "SUCCESS", any other status text, or "silent" (no answer).
  std::string ping = "SUCCESS";
  // Level reported on a battery request; no answer when absent.
  std::optional<int64_t> battery;
  // Answers siren commands with a mode report, `siren_answers` times (0:
  // silent), `siren_delay_ms` after the command.
  bool siren = false;
  int64_t siren_delay_ms = 0;
  int64_t siren_answers = 1;
  // False: the node sends nothing at all (no answers, none of the timed
  // events on its device services).
  bool sends = true;
  // Later settings, by ascending `after`.
  std::vector<NodeChange> changes;
};

// Applies every change of `node` due at `elapsed` and drops it from the list.
void ApplyDueChanges(SimNode& node, util::Duration elapsed);

// A later state of an adapter: from its `from_request`-th node-list request
// on (counting every one received, unanswered ones included), or from
// `after` since the start on, the adapter has these nodes (when given) and is
// silent or not.
struct AdapterChange {
  int from_request = 0;  // 0: the change is timed by `after`
  util::Duration after{0};
  bool silent = false;
  std::optional<std::vector<SimNode>> nodes;
};

// A simulated technology adapter (Z-Wave or Zigbee) and its nodes.
struct SimAdapter {
  bool enabled = false;  // the adapter is part of the scenario
  bool silent = false;   // answers nothing at all
  // Node-list requests left unanswered before the first answer.
  int ignore_requests = 0;
  std::vector<SimNode> nodes;
  // Later states: those by request first (ascending from_request), then the
  // timed ones (ascending after).
  std::vector<AdapterChange> later;
};

// The simulated hub core and the site it serves.
struct SimHubCore {
  bool enabled = false;
  bool silent = false;
  bool success = true;
  // Component name -> its value ("device", "room", ...).
  nlohmann::json site = nlohmann::json::object();
};

// A message published by the simulator on its own.
struct TimedEvent {
  util::Duration after{0};  // since the simulator started
  util::Duration every{0};  // 0: once
  std::string topic;
  std::string type;
  std::string service;
  std::string value_type;
  velmkit::VelmValue value;
  std::optional<velmkit::Props> props;
};

// One node a sign-of-life load can pick, and the device event it sends.
struct LoadTarget {
  std::string adapter;  // "zw" or "zigbee"
  std::string address;
  std::string topic;
  std::string type;
  std::string service;
  double value = 0;  // a "float" reading
  std::string unit;
};

// Device events at a steady rate from the nodes of `targets`: picked at
// random (from `seed`) until `in_turn_from`, from then on each node in turn.
// A picked node that sends nothing at the time stays silent.
struct EventLoad {
  double rate = 0;  // events per second; 0: none
  uint64_t seed = 1;
  std::optional<util::Duration> in_turn_from;
  std::vector<LoadTarget> targets;
};

struct Scenario {
  std::string broker;
  std::string client_id = "hubsim";
  std::string username;
  std::string password;
  SimAdapter zwave;
  SimAdapter zigbee;
  SimHubCore nexus;
  std::vector<TimedEvent> events;
  EventLoad load;
};

}  // namespace waryfox::hubsim
