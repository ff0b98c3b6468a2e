// Generate: a large simulated hub made from a few numbers: a mix of Z-Wave
// mains, battery and smoke-sensor nodes and Zigbee mains and battery nodes,
// the sleeping ones waking up at their interval, some silent, some flapping (losing and regaining contact, mains power or
// their cover), a steady load of device events, and optionally a recovery
// from which on every node answers and every condition clears. The same
// options and seed always give the same hub. See docs/hubsim.md.
//
// Thread-safety: pure functions on values.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "SimScenario.h"
#include "util/Status.h"
#include "util/Time.h"

namespace waryfox::hubsim {

inline constexpr int64_t kMaxGeneratedDevices = 100000;

// The product hashes of the generated smoke sensors; the example
// configuration maps the first to "flir_climax_smoke", a configuration
// should map the second to "ac_climax_smoke".
inline constexpr const char* kFlirSmokeHash = "zw_271_4099_3";
inline constexpr const char* kAcSmokeHash = "zw_271_4100_3";

struct GenerateOptions {
  int64_t devices = 0;
  uint64_t seed = 1;
  double event_rate = 1;  // device events per second, from random nodes
  double flapping = 0.1;  // share of the nodes that flap, 0..1
  double silent = 0.02;   // share of the nodes that never send, 0..1
  // From then on every node answers again and every condition clears.
  std::optional<util::Duration> recover_after;
  // Battery nodes that sleep wake up at their wake-up interval and send a
  // device event then, as a real sleeping node does.
  bool wakeups = true;

  util::Status Check() const;
};

// What kind of node a generated node is.
enum class NodeKind { kZwaveMains, kZwaveBattery, kZwaveSmoke, kZigbeeMains, kZigbeeBattery };

// How many nodes of each kind a hub of `devices` nodes has (in the order
// of NodeKind).
std::array<int64_t, 5> GeneratedMix(int64_t devices);

// How many nodes are silent and how many flap.
std::pair<int64_t, int64_t> GeneratedSilentAndFlapping(const GenerateOptions& options);

// One line on the generated hub, for the program's output.
std::string DescribeGenerated(const GenerateOptions& options);

// Adds the generated hub to `scenario`: nodes to its Z-Wave and Zigbee
// adapters (which become part of the scenario), an empty site to its hub
// core when it has none, the flapping and recovery events, and the load.
util::Status Generate(const GenerateOptions& options, Scenario& scenario);

}  // namespace waryfox::hubsim
