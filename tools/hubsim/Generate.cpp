/*
 * Turns a few options and a seed into a Scenario for HubSim to play. Generate checks the options,
 * lays out and shuffles the node kinds, deals out the silent and flapping roles, then walks the
 * nodes once, making the report, load target, contact changes and timed events of one node per
 * pass. The random choices come from Draw objects passed by reference, so the order of the draws
 * is part of the result: adding, dropping or moving one changes what follows it for the same seed.
 */
#include "Generate.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>

namespace waryfox::hubsim {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using OJson = nlohmann::ordered_json;

// How long a hub without a recovery keeps flapping.
constexpr util::Duration kFlapHorizon = std::chrono::hours(24);
// The recovery sweep publishes one node's events every this long.
constexpr util::Duration kSweepStep = milliseconds(10);

// Draws from the seed the same way on every platform (the standard
// distributions are not specified bit for bit).
class Draw {
 public:
  explicit Draw(uint64_t seed) : rng_(seed) {}
  // 0 <= result < n
  int64_t Below(int64_t n) { return static_cast<int64_t>(rng_() % static_cast<uint64_t>(n)); }
  // lo <= result <= hi
  int64_t Between(int64_t lo, int64_t hi) { return lo + Below(hi - lo + 1); }
  // N must be at least 1, as Below divides by it. The reference points into the caller's array, so
  // a temporary one is good only within the same full expression.
  template <typename T, size_t N>
  const T& Pick(const std::array<T, N>& from) {
    return from[static_cast<size_t>(Below(static_cast<int64_t>(N)))];
  }
  util::Duration Seconds(int64_t lo, int64_t hi) { return seconds(Between(lo, hi)); }

 private:
  std::mt19937_64 rng_;
};

bool IsZigbee(NodeKind kind) {
  return kind == NodeKind::kZigbeeMains || kind == NodeKind::kZigbeeBattery;
}

// Fills the report, which HubSim publishes unchanged in the node list, and the simulator's own
// fields. The number of draws depends on the kind: three for a Z-Wave battery node, two for a
// smoke sensor, one for the others.
SimNode MakeNode(NodeKind kind, const std::string& address, Draw& draw) {
  SimNode node;
  node.address = address;
  OJson r = OJson::object();
  r["address"] = address;
  switch (kind) {
    case NodeKind::kZwaveMains:
      r["hash"] = draw.Pick(std::array{"zw_134_3_96", "zw_134_3_98", "zw_271_4096_1"});
      r["power_source"] = "ac";
      r["status"] = "UP";
      r["wakeup_int"] = "0";
      r["priority"] = 1;
      break;
    case NodeKind::kZwaveBattery:
      r["hash"] = draw.Pick(std::array{"zw_134_2_100", "zw_271_1792_4096", "zw_159_3_12"});
      r["power_source"] = "battery";
      r["status"] = "SLEEP";
      r["wakeup_int"] = draw.Pick(std::array{"600", "900", "1800", "3600"});
      r["priority"] = 2;
      node.battery = draw.Between(20, 100);
      break;
    case NodeKind::kZwaveSmoke: {
      bool mains = draw.Below(3) == 0;
      r["hash"] = mains ? kAcSmokeHash : kFlirSmokeHash;
      r["power_source"] = mains ? "ac" : "battery";
      r["status"] = mains ? "UP" : "SLEEP";
      // Zero means no interval to WakeupInterval, so a smoke sensor gets no wake-up event even
      // when it is listed as asleep.
      r["wakeup_int"] = "0";
      r["priority"] = 2;
      node.battery = draw.Between(20, 100);
      node.siren = true;
      break;
    }
    case NodeKind::kZigbeeMains:
      r["product_hash"] = draw.Pick(std::array{"zb_ikea_tradfri_plug", "zb_sonoff_s31"});
      r["power_source"] = "ac";
      r["status"] = "UP";
      r["wakeup_interval"] = "0";
      break;
    case NodeKind::kZigbeeBattery:
      r["product_hash"] = draw.Pick(std::array{"zb_aqara_door", "zb_aqara_temp"});
      r["power_source"] = "battery";
      r["status"] = "UP";
      r["wakeup_interval"] = "3600";
      break;
  }
  node.report = std::move(r);
  return node;
}

// Mains nodes report power; the rest, smoke sensors included, report a temperature drawn in tenths
// (215 becomes 21.5). The value is drawn once, so the node's load, wake-up and recovery events
// repeat it. HubSim finds the node again by cutting the last topic part, such as "12_0", at the
// underscore.
LoadTarget MakeTarget(NodeKind kind, const std::string& address, Draw& draw) {
  LoadTarget t;
  t.adapter = IsZigbee(kind) ? "zigbee" : "zw";
  t.address = address;
  bool meter = kind == NodeKind::kZwaveMains || kind == NodeKind::kZigbeeMains;
  std::string service = meter ? "meter_elec" : "sensor_temp";
  t.topic = "pt:j1/mt:evt/rt:dev/rn:" + t.adapter + "/ad:1/sv:" + service + "/ad:" + address +
            (IsZigbee(kind) ? "_1" : "_0");
  t.type = meter ? "evt.meter.report" : "evt.sensor.report";
  t.service = service;
  t.value = meter ? static_cast<double>(draw.Between(5, 2000))
                  : static_cast<double>(draw.Between(180, 250)) / 10;
  t.unit = meter ? "W" : "C";
  return t;
}

// Raises (on) or clears an alarm. A power alarm keeps the status "activ" and switches the event
// name between ac_off and ac_on; a cover alarm keeps the event name and switches the status.
TimedEvent AlarmEvent(const std::string& address, bool power, bool on, util::Duration after) {
  TimedEvent ev;
  ev.after = after;
  ev.topic = std::string("pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:") +
             (power ? "alarm_power" : "alarm_burglar") + "/ad:" + address + "_0";
  ev.type = "evt.alarm.report";
  ev.service = power ? "alarm_power" : "alarm_burglar";
  ev.value_type = "str_map";
  if (power) {
    ev.value = velmkit::StrMap{{"event", on ? "ac_off" : "ac_on"}, {"status", "activ"}};
  } else {
    ev.value =
        velmkit::StrMap{{"event", "tamper_removed_cover"}, {"status", on ? "activ" : "deactiv"}};
  }
  return ev;
}

TimedEvent TargetEvent(const LoadTarget& t, util::Duration after) {
  TimedEvent ev;
  ev.after = after;
  ev.topic = t.topic;
  ev.type = t.type;
  ev.service = t.service;
  ev.value_type = "float";
  ev.value = t.value;
  ev.props = velmkit::Props{{"unit", t.unit}};
  return ev;
}

// The wake-up interval a generated node is listed with (0: none).
util::Duration WakeupInterval(const SimNode& node) {
  const auto& r = node.report;
  const char* key = r.contains("wakeup_int") ? "wakeup_int" : "wakeup_interval";
  if (!r.contains(key)) return util::Duration(0);
  return seconds(std::stoll(r[key].get<std::string>()));
}

// Contact covers both the node's events and its ping answers, so the two change together. A Zigbee
// node's listed status follows; a Z-Wave node's does not, so its loss shows by silence alone.
NodeChange Going(util::Duration after, bool zigbee, bool down) {
  NodeChange c;
  c.after = after;
  c.sends = !down;
  if (down) {
    c.ping = "silent";
  } else {
    c.ping = "SUCCESS";
  }
  if (zigbee) c.status = down ? "DOWN" : "UP";
  return c;
}

}  // namespace

util::Status GenerateOptions::Check() const {
  if (devices < 1 || devices > kMaxGeneratedDevices) {
    return util::Status::Error("the number of devices must be 1 to " +
                               std::to_string(kMaxGeneratedDevices));
  }
  // The negated comparison also refuses NaN, for which >= is false.
  if (!(event_rate >= 0)) return util::Status::Error("the event rate must be 0 or more");
  if (!(flapping >= 0) || !(silent >= 0) || flapping + silent > 1) {
    return util::Status::Error("the flapping and silent shares must add up to 100% at most");
  }
  return util::Status::OK();
}

std::array<int64_t, 5> GeneratedMix(int64_t devices) {
  // Z-Wave mains 30%, Z-Wave battery 20%, smoke sensors 15%, Zigbee mains
  // 15%, Zigbee battery the rest (20%).
  std::array<int64_t, 5> mix{devices * 30 / 100, devices * 20 / 100, devices * 15 / 100,
                             devices * 15 / 100, 0};
  // The divisions round down and the last kind takes what is left, so the counts add up exactly: 7
  // devices give 2, 1, 1, 1 and 2.
  mix[4] = devices - mix[0] - mix[1] - mix[2] - mix[3];
  return mix;
}

std::pair<int64_t, int64_t> GeneratedSilentAndFlapping(const GenerateOptions& options) {
  const auto n = static_cast<double>(options.devices);
  const auto silent = std::min(options.devices, static_cast<int64_t>(options.silent * n + 0.5));
  // Shares round to the nearest node, and flapping is held to the nodes left over: 5 devices at
  // 0.5 and 0.5 give 3 silent and 2 flapping. Generate repeats this arithmetic, and the two must
  // agree for the printed counts to be true.
  const auto flapping =
      std::min(options.devices - silent, static_cast<int64_t>(options.flapping * n + 0.5));
  return {silent, flapping};
}

std::string DescribeGenerated(const GenerateOptions& options) {
  auto mix = GeneratedMix(options.devices);
  auto [silent, flapping] = GeneratedSilentAndFlapping(options);
  std::string recovery =
      options.recover_after
          ? "recovery after " +
                std::to_string(
                    std::chrono::duration_cast<seconds>(*options.recover_after).count()) +
                " s"
          : std::string("no recovery");
  char rate[32];
  std::snprintf(rate, sizeof rate, "%g", options.event_rate);
  return "generated " + std::to_string(options.devices) +
         " devices (Z-Wave: " + std::to_string(mix[0]) + " mains, " + std::to_string(mix[1]) +
         " battery, " + std::to_string(mix[2]) +
         " smoke sensors; Zigbee: " + std::to_string(mix[3]) + " mains, " + std::to_string(mix[4]) +
         " battery), " + std::to_string(silent) + " silent, " + std::to_string(flapping) +
         " flapping, " + rate + " events/s, " + recovery + ", seed " + std::to_string(options.seed);
}

util::Status Generate(const GenerateOptions& options, Scenario& scenario) {
  util::Status st = options.Check();
  if (!st.ok()) return st;
  Draw draw(options.seed);
  // The wake-up phases have their own draws, so the rest of the hub is the
  // same with or without wake-ups.
  Draw wake_draw(options.seed ^ 0x9e3779b97f4a7c15ULL);
  const int64_t n = options.devices;
  const util::Duration horizon = options.recover_after.value_or(kFlapHorizon);

  // Every node's kind: Z-Wave nodes 2, 3, ... first, then Zigbee nodes
  // 100001, 100002, ...; the kinds of each adapter mixed as inclusion over
  // the years mixes them.
  std::vector<NodeKind> kinds;
  auto mix = GeneratedMix(n);
  // The index into mix is the value of NodeKind, so the enum and GeneratedMix must keep the same
  // order. The Z-Wave kinds come first, which makes the first zw_nodes entries the Z-Wave part.
  for (size_t k = 0; k < mix.size(); ++k) kinds.insert(kinds.end(), mix[k], NodeKind(k));
  const auto zw_nodes = static_cast<int64_t>(mix[0] + mix[1] + mix[2]);
  auto shuffle = [&draw](auto first, int64_t count) {
    for (int64_t i = count - 1; i > 0; --i) std::swap(first[i], first[draw.Below(i + 1)]);
  };
  // Shuffling the two parts apart keeps Zigbee kinds out of the Z-Wave part, which the address
  // numbering relies on.
  shuffle(kinds.begin(), zw_nodes);
  shuffle(kinds.begin() + zw_nodes, n - zw_nodes);
  // Which nodes are silent and which flap: the first of a shuffled order.
  std::vector<int64_t> order(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) order[static_cast<size_t>(i)] = i;
  shuffle(order.begin(), n);
  const int64_t silent = static_cast<int64_t>(options.silent * static_cast<double>(n) + 0.5);
  const int64_t flapping =
      std::min(n - silent, static_cast<int64_t>(options.flapping * static_cast<double>(n) + 0.5));
  enum class Role { kSteady, kSilent, kFlapping };
  std::vector<Role> roles(static_cast<size_t>(n), Role::kSteady);
  // With 100 nodes and the default shares, order[0] and order[1] become silent, order[2] to
  // order[11] flapping, and the rest stay steady.
  for (int64_t i = 0; i < silent + flapping; ++i) {
    roles[order[i]] = i < silent ? Role::kSilent : Role::kFlapping;
  }

  scenario.zwave.enabled = true;
  scenario.zigbee.enabled = true;
  if (!scenario.nexus.enabled) {
    scenario.nexus.enabled = true;
    scenario.nexus.site = {{"device", nlohmann::json::array()}};
  }
  scenario.load.rate = options.event_rate;
  scenario.load.seed = options.seed;
  // From the recovery on, the load takes the nodes in turn instead of at random, so all of them
  // come up within a known time: 100 nodes at 1 event per second take 100 seconds.
  scenario.load.in_turn_from = options.recover_after;

  int64_t zw_address = 2, zigbee_address = 100001;
  int64_t smoke_flappers = 0;
  std::vector<TimedEvent> sweep;
  for (int64_t i = 0; i < n; ++i) {
    const NodeKind kind = kinds[static_cast<size_t>(i)];
    const bool zigbee = IsZigbee(kind);
    const std::string address = std::to_string(zigbee ? zigbee_address++ : zw_address++);
    SimNode node = MakeNode(kind, address, draw);
    LoadTarget target = MakeTarget(kind, address, draw);
    const Role role = roles[static_cast<size_t>(i)];
    // Spreads the recovery reports out: in a hub of 100000 nodes the last one reports 999.99
    // seconds after the first.
    const util::Duration sweep_at = horizon + kSweepStep * i;
    // A smoke sensor flaps with its mains power or with its cover.
    const bool alarms = kind == NodeKind::kZwaveSmoke && role == Role::kFlapping;
    const bool power = smoke_flappers % 2 == 0;
    if (alarms) ++smoke_flappers;

    if (role == Role::kSilent) {
      node.sends = false;
      node.ping = "silent";
      if (zigbee) node.report["status"] = "DOWN";
    } else if (role == Role::kFlapping) {
      // Off for 2 to 8 minutes, on again for 3 to 10, from a start within
      // the first 10 minutes.
      util::Duration t = draw.Seconds(30, 600);
      // A start at 60 s, off for 120 s and on for 180 s puts the next loss at 360 s. A round moves
      // t by at least 300 s, so the loop ends; a start at or past the horizon gives no loss.
      while (t < horizon) {
        util::Duration back = t + draw.Seconds(120, 480);
        // A flapping smoke sensor gets alarm events but no contact changes, because HubSim drops
        // the events of a node that does not send. A return at or past the horizon is left out:
        // the recovery ends that condition, and without a recovery it lasts.
        if (alarms) {
          scenario.events.push_back(AlarmEvent(address, power, true, t));
          if (back < horizon) scenario.events.push_back(AlarmEvent(address, power, false, back));
        } else {
          node.changes.push_back(Going(t, zigbee, true));
          if (back < horizon) node.changes.push_back(Going(back, zigbee, false));
        }
        t = back + draw.Seconds(180, 600);
      }
    }
    // A sleeping node wakes up once per interval, from a phase of its own;
    // its events are dropped while it sends nothing.
    if (const util::Duration every = WakeupInterval(node);
        options.wakeups && role != Role::kSilent && every > util::Duration(0)) {
      // Dividing by one second gives a plain count, so an interval of 600 s puts the first wake-up
      // at 0 to 599 s.
      TimedEvent wake = TargetEvent(target, seconds(wake_draw.Below(every / seconds(1))));
      wake.every = every;
      scenario.events.push_back(std::move(wake));
    }
    if (options.recover_after) {
      // Added last and timed at the horizon, which keeps node.changes in time order, as HubSim
      // reads the next due time from the front. Alarm flappers lost no contact; the sweep clears
      // their alarm instead.
      if (role != Role::kSteady && !alarms) node.changes.push_back(Going(horizon, zigbee, false));
      sweep.push_back(TargetEvent(target, sweep_at));
      if (alarms) sweep.push_back(AlarmEvent(address, power, false, sweep_at));
    }
    (zigbee ? scenario.zigbee : scenario.zwave).nodes.push_back(std::move(node));
    scenario.load.targets.push_back(std::move(target));
  }
  // Events due in the same DueEvents call go out in list order, so the sweep follows the flapping
  // and wake-up events due with it.
  scenario.events.insert(scenario.events.end(), sweep.begin(), sweep.end());
  return util::Status::OK();
}

}  // namespace waryfox::hubsim
