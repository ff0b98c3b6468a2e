// bench_time_to_alert: how soon waryfox warns, in simulated time, on
// generated hubs of several sizes, for every pacing mode.
//
// What runs: the real rule registry and rules, the checking loop's pass and
// the listener's dispatch as the core makes them (CoreProcess), the initial
// inventory loads and the Z-Wave, Zigbee and hub-core syncs at their
// periods, on a store file in a temporary folder. The peers are the hub
// simulator's library (HubSim) in-process: the daemon's commands are handed
// to it and its answers and timed events go to the listener, with no
// broker. Everything runs on one thread on a simulated clock that jumps to
// the next due time whenever the checking loop waits (its pause or its next
// tick), delivering on the way every message and running every sync that
// falls due. The device report loop is left out (it raises no alert). The
// daemon starts under a minute after the hub (drawn from the seed).
//
// Intervals are the packaged configuration's (packaging/waryfox.json), with
// the generated smoke sensors' products mapped to their monitoring types.
//
// Scenarios, each over --hours simulated hours (6), on a hub made by the
// simulator's generator (--seed; its flapping and silent shares, one device
// event a second, every node recovered 30 minutes before the end):
//   calm      a restart on a store as a running daemon leaves it;
//   fresh     the same hub on an empty store: the first start;
//   power     calm, and at hour 2 every smoke sensor reports "ac_off" and
//             every Zigbee node goes silent and is listed "DOWN"; power comes
//             back 30 minutes later;
//   silent    no flapping nor silent share, a store as left by a running
//             daemon, and one Z-Wave mains node falling silent at a random
//             time between hour 1 and hour 4;
//   restart   a store as a running daemon left it 4 hours before the start
//             (waryfox-store age): every ping is due;
//   fresh-power, restart-power, calm-power
//             the fresh, restart and calm starts with a building-wide power
//             event: every smoke sensor reports "ac_off" 2.5 minutes after
//             the daemon's start (30 s after it on the restart), back 30
//             minutes later; what bench/soak.sh --start does on a real bus.
//   crosscheck (not in the default list) what bench/soak.sh
//             --power-event-min 5 --recover-after-min none does on a real
//             bus: an empty store, no recovery, and every smoke sensor
//             reporting "ac_off" at minute 5 (back 30 minutes later).
//   outages (not in the default list) stands for restart-2h, restart-13h,
//             restart-25h, broker-{2,10,30}m-first, broker-{2,10,30}m-after
//             and adapters-3m, with no-outage to compare: a hub without flapping whose silent share
//             is dead throughout (no recovery) and
//               restart-<H>h        a restart on a store left H hours before;
//               broker-<M>m-first   a first start on an empty store (every
//                                   ping due), the broker down M minutes
//                                   from a minute after it;
//               broker-<M>m-after   a warm restart, the broker down M
//                                   minutes from an hour after it;
//               adapters-3m         a warm restart, the hub's adapters
//                                   silent 3 minutes from an hour after it;
//               no-outage           the warm restart alone.
//             While the broker is down nothing reaches the daemon, its
//             publishes wait in the outbox and its bus says it is not
//             connected, until its client's next attempt after the broker's
//             return (waits of 1, 2, 4, ... s up to MaxReconnectInterval);
//             the hub is taken to be back with the broker. Every alert on
//             a device alive throughout is a false one ("nocause").
// Alerts whose cause is the power event are counted apart.
//
// Figures per size, scenario and pacing: the first pass's duration (and the
// probes sent in it), the first sweep (the nodes probed, per probe kind, in
// the first ping interval after the start, and when the last of them was),
// probes per minute, the most in any 60 s, the smallest gap between two and
// the most pings in flight at once (a ping is in flight from its send to
// its answer, or its time-out when none comes), and per alert kind (alert
// name and the rule that raised it) the time from the cause to the opening and from the
// cause's end to the closing, as min, median, p95 and max, how far the time
// to alert goes beyond the raising rule's own threshold ("late": p95, max),
// with the alerts opened, closed, left open and opened without a cause.
//
// usage: bench_time_to_alert [--csv FILE] [--sizes 50,232,500,532,2000]
//          [--scenarios calm,fresh,power,silent,restart,fresh-power,
//                       restart-power,calm-power[,crosscheck][,outages]]
//          [--pacing every-rule,probes,radio-queue] [--hours H] [--event-rate R] [--seed S]
//          [--config FILE]
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <queue>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Generate.h"
#include "HubSim.h"
#include "SimScenario.h"
#include "app/Config.h"
#include "app/EngineSettings.h"
#include "client/NexusClient.h"
#include "db/MonDB.h"
#include "db/RecordMutex.h"
#include "engine/BlindTime.h"
#include "engine/CoreProcess.h"
#include "engine/InventoryLoops.h"
#include "engine/RuleRegistry.h"
#include "engine/actions/LoadNexusDevices.h"
#include "engine/actions/LoadZigbeeDevices.h"
#include "engine/actions/LoadZwDevices.h"
#include "log/Logger.h"
#include "util/Ticker.h"
#include "velmkit/Address.h"
#include "velmkit/Bus.h"
#include "velmkit/Message.h"
#include "velmkit/VelmMessage.h"

namespace {

using namespace waryfox;
namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
using util::Duration;

double Secs(Duration d) { return std::chrono::duration<double>(d).count(); }

// ---- the simulated clock ----

class World;

// Time moves only when the single thread waits: a sleep hands the interval
// to the world, which delivers what falls due in it.
class SimClock : public util::Clock {
 public:
  util::Time Now() override { return start_.Add(elapsed_.load()); }
  Duration Monotonic() override { return elapsed_.load(); }
  bool SleepFor(Duration d, std::stop_token stop = {}) override;
  bool WaitUntil(util::CondVar& /*cv*/, util::Mutex* /*mu*/, Duration deadline,
                 std::stop_token stop, const std::function<bool()>& pred) override {
    // Nothing else runs while this thread waits: the condition is final.
    if (pred()) return true;
    if (deadline > elapsed_.load()) elapsed_ = deadline;
    return !stop.stop_requested() && pred();
  }
  void Set(Duration t) {
    if (t > elapsed_.load()) elapsed_ = t;
  }
  World* world = nullptr;

 private:
  const util::Time start_ = util::Time::FromCivil(2024, 1, 1, 0, 0, 0, 0, 0, true);
  std::atomic<Duration> elapsed_{Duration(0)};
};

// ---- what the hub does, known in advance ----

// A span of time a condition holds on one device; `end` is max() when it
// never ends.
struct Span {
  Duration begin;
  Duration end;
};

// Per device ("zwave:12", "zigbee:100001", as the alerts name them): when it
// sends nothing (its contact loss) and when it has no mains power.
struct Causes {
  std::map<std::string, std::vector<Span>> silent;
  std::map<std::string, std::vector<Span>> ac_off;
  // The wake-up interval each node is listed with (seconds; 0 for none).
  std::map<std::string, int64_t> wakeup;
  // The first wake-up of each sleeping node and its period.
  std::map<std::string, std::pair<Duration, Duration>> wakes;
};

std::string AlertAddress(const std::string& adapter, const std::string& address) {
  return (adapter == "zw" ? "zwave:" : adapter + ":") + address;
}

void AddSilence(std::vector<Span>& spans, const hubsim::SimNode& node) {
  std::optional<Duration> down;
  if (!node.sends) down = Duration(0);
  for (const auto& c : node.changes) {
    bool sends = c.sends.value_or(!down.has_value());
    if (c.status) sends = sends && *c.status != "DOWN";
    if (!sends && !down) down = c.after;
    if (sends && down) {
      spans.push_back({*down, c.after});
      down.reset();
    }
  }
  if (down) spans.push_back({*down, Duration::max()});
}

Causes CausesOf(const hubsim::Scenario& s) {
  Causes causes;
  for (const auto& [adapter, sim] :
       {std::pair<std::string, const hubsim::SimAdapter*>{"zw", &s.zwave}, {"zigbee", &s.zigbee}}) {
    for (const auto& node : sim->nodes) {
      AddSilence(causes.silent[AlertAddress(adapter, node.address)], node);
      const std::string wakeup =
          node.report.value(adapter == "zw" ? "wakeup_int" : "wakeup_interval", "0");
      causes.wakeup[AlertAddress(adapter, node.address)] = std::atoll(wakeup.c_str());
    }
  }
  for (const auto& ev : s.events) {
    if (ev.every <= Duration(0)) continue;
    auto addr = velmkit::NewAddressFromString(ev.topic);
    if (!addr.ok() || addr->ResourceType != "dev") continue;
    const std::string node = addr->ServiceAddress.substr(0, addr->ServiceAddress.find('_'));
    causes.wakes[AlertAddress(addr->ResourceName, node)] = {ev.after, ev.every};
  }
  // Power alarms: "ac_off" opens a span, the next "ac_on" ends it.
  std::map<std::string, std::vector<std::pair<Duration, bool>>> alarms;
  for (const auto& ev : s.events) {
    if (ev.service != "alarm_power") continue;
    const auto* map = std::get_if<velmkit::StrMap>(&ev.value);
    if (map == nullptr || !map->contains("event")) continue;
    auto addr = velmkit::NewAddressFromString(ev.topic);
    if (!addr.ok()) continue;
    std::string node = addr->ServiceAddress.substr(0, addr->ServiceAddress.find('_'));
    alarms[AlertAddress("zw", node)].push_back({ev.after, map->at("event") == "ac_off"});
  }
  for (auto& [device, list] : alarms) {
    std::stable_sort(list.begin(), list.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::optional<Duration> off;
    for (const auto& [at, is_off] : list) {
      if (is_off && !off) off = at;
      if (!is_off && off) {
        causes.ac_off[device].push_back({*off, at});
        off.reset();
      }
    }
    if (off) causes.ac_off[device].push_back({*off, Duration::max()});
  }
  return causes;
}

// The span of `spans` that began last at or before `t`.
const Span* CauseAt(const std::vector<Span>* spans, Duration t) {
  if (spans == nullptr) return nullptr;
  const Span* found = nullptr;
  for (const Span& s : *spans) {
    if (s.begin <= t) found = &s;
  }
  return found;
}

// ---- the bus, in-process ----

velmkit::VelmMessage Roundtrip(const velmkit::VelmMessage& msg) {
  auto text = msg.SerializeToJson();
  if (!text.ok()) return msg;
  auto [out, st] = velmkit::NewMessageFromBytes(*text);
  return st.ok() ? out : msg;
}

std::shared_ptr<const velmkit::Message> Received(const std::string& topic,
                                                 const velmkit::VelmMessage& msg) {
  auto m = std::make_shared<velmkit::Message>();
  m->Topic = topic;
  auto addr = velmkit::NewAddressFromString(topic);
  if (addr.ok()) m->Addr = std::make_shared<const velmkit::Address>(*addr);
  m->Payload = std::make_shared<const velmkit::VelmMessage>(Roundtrip(msg));
  return m;
}

struct AlertRecord {
  std::string kind;  // name and raising rule
  std::string device;
  Duration opened{0};
  std::optional<Duration> closed;
};

// The hub core has no devices of its own in a generated hub.
class NoHubCoreDevices : public client::NexusClient {
 public:
  util::Result<std::vector<std::shared_ptr<db::Device>>> GetDevices() override {
    return std::vector<std::shared_ptr<db::Device>>{};
  }
};

// The daemon's message client and the simulated hub behind it, and the
// one-thread scheduler of everything that is not the checking loop.
class World : public velmkit::Bus {
 public:
  World(hubsim::Scenario scenario, SimClock* clock)
      : clock_(clock), sim_(std::move(scenario), clock) {}

  std::shared_ptr<velmkit::MessageCh> MessageStream() override { return nullptr; }
  void RegisterChannelWithFilter(const std::string&, std::shared_ptr<velmkit::MessageCh>,
                                 const velmkit::VelmFilter&) override {}
  void UnregisterChannel(const std::string&) override {}
  bool CanRequest() override { return true; }
  util::Result<velmkit::VelmMessage> Request(const std::string& request_topic,
                                             const velmkit::VelmMessage& request,
                                             const std::string& response_topic,
                                             const std::string& /*response_service*/,
                                             const std::string& response_type, int64_t timeout_sec,
                                             std::stop_token /*stop*/) override {
    return Exchange(request_topic, request, response_topic, response_type, timeout_sec);
  }

  // The hub answers nothing retained; the availability topic is off here.
  util::Status PublishRetained(const std::string&, const std::string&) override {
    return util::Status::OK();
  }
  util::Result<std::vector<std::string>> RetainedTopics(const std::string&,
                                                        std::stop_token) override {
    return std::vector<std::string>{};
  }

  util::Status Publish(const velmkit::Address& address, const velmkit::VelmMessage& msg) override {
    return PublishOn(velmkit::Address(address).Serialize(), msg);
  }
  util::Result<Outgoing> Encode(const velmkit::Address& address,
                                const velmkit::VelmMessage& msg) override {
    auto text = msg.SerializeToJson();
    if (!text.ok()) return text.status();
    return Outgoing{velmkit::Address(address).Serialize(), std::move(*text)};
  }
  // The broker acknowledges at once.
  util::Status PublishAcknowledged(const std::string& topic, const std::string& payload,
                                   std::function<void()> acknowledged) override {
    auto [msg, parsed] = velmkit::NewMessageFromBytes(payload);
    if (!parsed.ok()) return parsed;
    util::Status st = PublishOn(topic, msg);
    if (st.ok()) acknowledged();
    return st;
  }
  util::Status PublishOn(const std::string& topic, const velmkit::VelmMessage& msg) {
    const Duration now = clock_->Monotonic();
    if (BusDown(now)) {
      // The outbox keeps it until the reconnection.
      held_.push_back({topic, msg});
      held_at_ = now;
      return util::Status::OK();
    }
    Leave(topic, msg, now);
    return util::Status::OK();
  }

  // A publish reaching the broker at `now`.
  void Leave(const std::string& topic, const velmkit::VelmMessage& msg, Duration now) {
    if (msg.Type == "cmd.ping.send" || msg.Type == "cmd.lvl.get_report") {
      probes.push_back(now);
      const auto* node = std::get_if<std::string>(&msg.Value);
      probed.push_back(msg.Type + " " + topic + " " + (node ? *node : ""));
    }
    if (const auto* node = std::get_if<std::string>(&msg.Value);
        node != nullptr && msg.Type == "cmd.ping.send") {
      pings.push_back({now, std::nullopt});
      ping_of_[*node] = pings.size() - 1;
    }
    if (msg.Type == "evt.alert.sys_report") RecordAlert(msg, now);
    if (HubDown(now)) return;
    for (auto& out : sim_.Handle(topic, Roundtrip(msg))) Queue(now + out.delay, std::move(out));
  }

  // A request/response exchange of the inventory loaders: the simulator
  // answers at once; the answer also reaches the listener, as through a
  // broker.
  util::Result<velmkit::VelmMessage> Exchange(const std::string& request_topic,
                                              const velmkit::VelmMessage& request,
                                              const std::string& response_topic,
                                              const std::string& response_type,
                                              int64_t timeout_sec) {
    std::optional<velmkit::VelmMessage> answer;
    const Duration now = clock_->Monotonic();
    if (BusDown(now) || HubDown(now)) {
      clock_->SleepFor(seconds(timeout_sec));
      return util::Status::Error("request timed out");
    }
    for (auto& out : sim_.Handle(request_topic, Roundtrip(request))) {
      if (!answer && out.topic == response_topic && out.msg.Type == response_type) {
        answer = Roundtrip(out.msg);
      }
      Queue(now + out.delay, std::move(out));
    }
    if (answer) return *answer;
    clock_->SleepFor(seconds(timeout_sec));
    return util::Status::Error("request timed out");
  }

  // While the broker is down the daemon's bus is too, until its client's
  // next reconnection attempt after the broker's return (waits of 1, 2, 4,
  // ... s up to `max_reconnect`); the hub hears nothing and says nothing
  // meanwhile. While the adapters are down the bus stays up but the hub
  // answers nothing and sends nothing.
  struct Outage {
    Duration down;
    Duration up;
    bool broker;  // else the adapters
  };
  void AddOutage(Outage o, Duration max_reconnect) {
    Duration back = o.up;
    if (o.broker) {
      Duration wait = seconds(1);
      back = o.down + wait;
      while (back < o.up) {
        wait = std::min(wait * 2, max_reconnect);
        back += wait;
      }
      reconnects.push_back({o.up, back});
    }
    outages_.push_back({o, back});
  }
  // The broker's returns and the daemon's reconnections.
  std::vector<std::pair<Duration, Duration>> reconnects;
  bool Connected() override { return !BusDown(clock_->Monotonic()); }

  void Attach(engine::CoreProcess* core) { core_ = core; }
  // Syncs run at their periods from now (the daemon's start) on.
  void AddJob(Duration period, std::function<void()> run) {
    jobs_.push_back({period, clock_->Monotonic() + period, std::move(run), {}});
  }
  // A task that takes turns from now on: each returns how long to wait
  // before the next.
  void AddTurns(std::function<Duration()> turn) {
    jobs_.push_back({Duration(0), clock_->Monotonic(), {}, std::move(turn)});
  }

  // Moves the clock to `target`, delivering every message and running every
  // job due on the way, in time order.
  void AdvanceTo(Duration target) {
    if (advancing_ || core_ == nullptr) {
      clock_->Set(target);  // a wait inside a job: nothing else runs meanwhile
      return;
    }
    advancing_ = true;
    for (;;) {
      Duration next = next_poll_;
      if (!queue_.empty()) next = std::min(next, queue_.top().at);
      const std::optional<Duration> flush = held_.empty() ? std::nullopt : BackAt(held_at_);
      if (flush) next = std::min(next, *flush);
      for (const Job& j : jobs_) next = std::min(next, j.next);
      if (next > target) break;
      clock_->Set(next);
      if (flush && *flush <= next) {
        // Reconnected: what the outbox held leaves at once.
        for (auto& [topic, msg] : std::exchange(held_, {})) Leave(topic, msg, next);
        continue;
      }
      if (!queue_.empty() && queue_.top().at <= next) {
        Pending p = queue_.top();
        queue_.pop();
        // Lost on the way: the broker, or the daemon's connection, is down.
        if (BusDown(next) || HubDown(next)) continue;
        if (p.out.msg.Type == "evt.ping.report") Answered(p.out.msg, next);
        core_->Dispatch(Received(p.out.topic, p.out.msg));
        continue;
      }
      if (next_poll_ <= next) {
        for (auto& out : sim_.DueEvents(next)) {
          if (!HubDown(next)) Queue(next + out.delay, std::move(out));
        }
        next_poll_ += seconds(1);
        continue;
      }
      for (Job& j : jobs_) {
        if (j.next <= next) {
          if (j.period > Duration(0)) {
            j.next += j.period;
            j.run();
          } else {
            j.next = next + std::max<Duration>(j.turn(), std::chrono::milliseconds(1));
          }
          break;
        }
      }
    }
    clock_->Set(target);
    advancing_ = false;
  }

  std::vector<Duration> probes;
  std::vector<std::string> probed;  // per probe: its kind and node
  // Every ping sent and when its answer reached the daemon.
  struct Ping {
    Duration sent;
    std::optional<Duration> answered;
  };
  std::vector<Ping> pings;
  std::vector<AlertRecord> alerts;

 private:
  void Answered(const velmkit::VelmMessage& report, Duration at) {
    const auto* map = std::get_if<velmkit::StrMap>(&report.Value);
    if (map == nullptr || !map->contains("address")) return;
    auto it = ping_of_.find(map->at("address"));
    if (it == ping_of_.end()) return;
    if (!pings[it->second].answered) pings[it->second].answered = at;
    ping_of_.erase(it);
  }

  struct Pending {
    Duration at;
    uint64_t seq;
    hubsim::Outgoing out;
    bool operator>(const Pending& o) const { return at != o.at ? at > o.at : seq > o.seq; }
  };
  // A job runs at its period, or, with none, when its last turn asked.
  struct Job {
    Duration period;
    Duration next;
    std::function<void()> run;
    std::function<Duration()> turn;
  };

  void Queue(Duration at, hubsim::Outgoing out) { queue_.push({at, seq_++, std::move(out)}); }

  // The daemon's bus is down at `t`: from a broker outage's start to the
  // reconnection.
  bool BusDown(Duration t) const { return BackAt(t).has_value(); }
  // The hub can neither hear nor send at `t`.
  bool HubDown(Duration t) const {
    for (const auto& [o, back] : outages_) {
      if (t >= o.down && t < o.up) return true;
    }
    return false;
  }
  // The reconnection ending the broker outage under way at `t`.
  std::optional<Duration> BackAt(Duration t) const {
    for (const auto& [o, back] : outages_) {
      if (o.broker && t >= o.down && t < back) return back;
    }
    return std::nullopt;
  }

  void RecordAlert(const velmkit::VelmMessage& msg, Duration now) {
    auto text = msg.SerializeToJson();
    if (!text.ok()) return;
    auto v = nlohmann::json::parse(*text, nullptr, false);
    if (v.is_discarded() || !v.contains("val") || !v["val"].is_object()) return;
    const auto& val = v["val"];
    const auto payload = val.value("payload", nlohmann::json::object());
    if (val.value("state", "") == "open") {
      open_[val.value("event_id", "")] = alerts.size();
      alerts.push_back({val.value("name", "") + " (" + payload.value("trigger_rule", "") + ")",
                        payload.value("device_addr", ""), now, std::nullopt});
    } else if (auto it = open_.find(val.value("event_cor_id", "")); it != open_.end()) {
      alerts[it->second].closed = now;
      open_.erase(it);
    }
  }

  SimClock* const clock_;
  hubsim::HubSim sim_;
  engine::CoreProcess* core_ = nullptr;
  bool advancing_ = false;
  Duration next_poll_{0};
  uint64_t seq_ = 0;
  std::priority_queue<Pending, std::vector<Pending>, std::greater<>> queue_;
  std::vector<Job> jobs_;
  std::map<std::string, size_t> open_;
  std::map<std::string, size_t> ping_of_;             // node address -> its last ping not answered
  std::vector<std::pair<Outage, Duration>> outages_;  // with the daemon's return
  std::vector<std::pair<std::string, velmkit::VelmMessage>> held_;
  Duration held_at_{0};  // a moment the held publishes were kept in
};

bool SimClock::SleepFor(Duration d, std::stop_token stop) {
  if (stop.stop_requested()) return false;
  if (world != nullptr) {
    world->AdvanceTo(elapsed_.load() + d);
  } else {
    Set(elapsed_.load() + d);
  }
  return !stop.stop_requested();
}

// ---- scenarios ----

// kWarm: a store as a running daemon leaves it; kAged: the same, left 4
// hours before the start; kEmpty: the first start.
enum class Start { kWarm, kAged, kEmpty };

// How long the daemon of the "restart" scenarios was down.
constexpr Duration kDowntime = hours(4);

// The daemon starts some time after the hub's services (drawn from the
// seed, under a minute), so its ticks and syncs do not fall on the
// scenario's round times.
Duration DaemonStart(uint64_t seed) {
  return std::chrono::milliseconds(std::mt19937_64(seed + 7)() % 60000);
}

bool IsStartPower(const std::string& name) {
  return name == "fresh-power" || name == "restart-power" || name == "calm-power";
}

struct Built {
  hubsim::Scenario hub;
  Start start = Start::kWarm;
  Duration downtime = kDowntime;  // of an aged store
  std::vector<World::Outage> outages;
};

// The outage scenarios, on a hub where every node but the silent share
// (dead throughout) stays alive: "restart-<H>h", a restart on a store left
// H hours before; "broker-<M>m-first", the broker down M minutes from a
// minute after a first start on an empty store (every ping due: during
// the first sweep); "broker-<M>m-after", the same an hour after a restart
// on a warm store; "adapters-3m", the hub's adapters silent for 3 minutes
// an hour after a warm restart; "no-outage", the warm restart alone, for
// what the hub itself makes alert.
struct OutagePlan {
  Start start = Start::kWarm;
  Duration downtime{0};
  std::optional<World::Outage> outage;  // from the daemon's start
};
std::optional<OutagePlan> OutageScenario(const std::string& name) {
  int n = 0;
  char unit = 0;
  char rest[16] = {0};
  if (std::sscanf(name.c_str(), "restart-%d%c%15s", &n, &unit, rest) == 2 && unit == 'h') {
    return OutagePlan{Start::kAged, hours(n), std::nullopt};
  }
  if (std::sscanf(name.c_str(), "broker-%dm-%15s", &n, rest) == 2) {
    const bool first = std::string(rest) == "first";
    if (!first && std::string(rest) != "after") return std::nullopt;
    const Duration at = first ? Duration(minutes(1)) : Duration(hours(1));
    return OutagePlan{first ? Start::kEmpty : Start::kWarm, Duration(0),
                      World::Outage{at, at + minutes(n), true}};
  }
  if (name == "no-outage") return OutagePlan{Start::kWarm, Duration(0), std::nullopt};
  if (name == "adapters-3m") {
    return OutagePlan{Start::kWarm, Duration(0),
                      World::Outage{hours(1), hours(1) + minutes(3), false}};
  }
  return std::nullopt;
}

// When the power event begins in the scenarios that have one (hub time).
Duration PowerAt(const std::string& name, uint64_t seed) {
  if (name == "restart-power") return DaemonStart(seed) + seconds(30);
  if (IsStartPower(name)) return DaemonStart(seed) + seconds(150);
  return name == "crosscheck" ? Duration(minutes(5)) : Duration(hours(2));
}

bool HasPowerEvent(const std::string& name) {
  return name == "power" || name == "crosscheck" || IsStartPower(name);
}

util::Result<Built> Build(const std::string& name, int64_t devices, uint64_t seed,
                          double event_rate, Duration length) {
  hubsim::GenerateOptions g;
  g.devices = devices;
  g.seed = seed;
  g.event_rate = event_rate;
  const std::optional<OutagePlan> outage = OutageScenario(name);
  if (name != "crosscheck" && !outage) g.recover_after = length - minutes(30);
  if (outage) g.flapping = 0;
  const Duration power_at = PowerAt(name, seed);
  const Duration power_back = power_at + minutes(30);
  Built b;
  if (name == "silent") {
    g.flapping = 0;
    g.silent = 0;
  }
  util::Status st = hubsim::Generate(g, b.hub);
  if (!st.ok()) return st;
  if (name == "fresh" || name == "crosscheck" || name == "fresh-power") b.start = Start::kEmpty;
  if (name == "restart" || name == "restart-power") b.start = Start::kAged;
  if (outage) {
    b.start = outage->start;
    if (outage->start == Start::kAged) b.downtime = outage->downtime;
    if (outage->outage) {
      const Duration at = DaemonStart(seed);
      b.outages.push_back(
          {at + outage->outage->down, at + outage->outage->up, outage->outage->broker});
    }
  }
  if (HasPowerEvent(name)) {
    for (auto& node : b.hub.zwave.nodes) {
      if (node.report.value("hash", "") != hubsim::kFlirSmokeHash &&
          node.report.value("hash", "") != hubsim::kAcSmokeHash) {
        continue;
      }
      for (auto [at, off] : {std::pair{power_at, true}, {power_back, false}}) {
        if (at >= length) continue;
        hubsim::TimedEvent ev;
        ev.after = at;
        ev.topic = "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:alarm_power/ad:" + node.address + "_0";
        ev.type = "evt.alarm.report";
        ev.service = "alarm_power";
        ev.value_type = "str_map";
        ev.value = velmkit::StrMap{{"event", off ? "ac_off" : "ac_on"}, {"status", "activ"}};
        b.hub.events.push_back(std::move(ev));
      }
    }
    // The cross-check and the starts' power events replay what
    // bench/soak.sh can do on a real bus: the smoke sensors' alarms only.
    std::vector<hubsim::SimNode> none;
    for (auto& node : name == "power" ? b.hub.zigbee.nodes : none) {
      // The event replaces the node's own flapping while it lasts.
      std::erase_if(node.changes, [&](const hubsim::NodeChange& c) {
        return c.after >= power_at && c.after <= power_back;
      });
      hubsim::NodeChange down, up;
      down.after = power_at;
      down.sends = false;
      down.status = "DOWN";
      up.after = power_back;
      up.sends = true;
      up.status = "UP";
      node.changes.push_back(down);
      node.changes.push_back(up);
      std::stable_sort(node.changes.begin(), node.changes.end(),
                       [](const auto& a, const auto& c) { return a.after < c.after; });
    }
  }
  if (name == "silent") {
    std::mt19937_64 rng(seed);
    std::vector<hubsim::SimNode*> mains;
    for (auto& node : b.hub.zwave.nodes) {
      if (node.report.value("power_source", "") == "ac" &&
          node.report.value("hash", "") != hubsim::kAcSmokeHash) {
        mains.push_back(&node);
      }
    }
    if (mains.empty()) return util::Status::Error("the hub has no Z-Wave mains node");
    hubsim::SimNode* node = mains[rng() % mains.size()];
    hubsim::NodeChange quiet, back;
    quiet.after = hours(1) + seconds(rng() % 10800);
    quiet.sends = false;
    quiet.ping = "silent";
    back.after = *g.recover_after;
    back.sends = true;
    back.ping = "SUCCESS";
    node->changes = {quiet, back};
  }
  return b;
}

// A store as a daemon that has run on this hub for a while leaves it:
// every status taken in, every device heard from and probed at some time
// within its interval, nothing in progress. A device listed "DOWN" is
// still to be noticed.
// A sleeping node was last heard at its last wake-up before the start.
void Warm(db::MonDB& mdb, const engine::Settings& s, util::Clock& clock, uint64_t seed,
          const Causes& causes, util::Time hub_start) {
  std::mt19937_64 rng(seed);
  auto within = [&](int64_t sec) { return seconds(sec > 0 ? rng() % sec : 0); };
  const util::Time now = clock.Now();
  db::RecordLock lock(&mdb.records_mu());
  for (const auto& d : mdb.GetDevices(lock)) {
    d->PreviousStatus = d->Status == "offline" ? "online" : d->Status;
    d->MonOpStatus = "nop";
    d->PingAttempt = 0;
    const int64_t heard_within =
        std::min<int64_t>(d->WakeupInterval > 0 ? d->WakeupInterval : 600, 600);
    d->LastContact = d->LastWakeup = now.Add(-within(heard_within));
    const std::string key = AlertAddress(d->Technology, d->Address);
    if (auto it = causes.silent.find(key);
        it != causes.silent.end() && !it->second.empty() && it->second[0].begin == Duration(0)) {
      // Silent since the hub started: last heard before that.
      d->LastContact = d->LastWakeup = hub_start.Add(-within(heard_within));
    } else if (auto it = causes.wakes.find(key); it != causes.wakes.end()) {
      const auto [first, every] = it->second;
      const Duration since = now.Sub(hub_start);
      const Duration last =
          since >= first ? first + (since - first) / every * every : first - every;
      d->LastContact = d->LastWakeup = hub_start.Add(last);
    }
    d->LastPing = d->LastPingResponse =
        now.Add(-within(std::chrono::duration_cast<seconds>(s.PingInterval).count()));
    d->LastBatteryRequest = d->LastBatteryResponse =
        now.Add(-within(std::chrono::duration_cast<seconds>(s.BatteryReportInterval).count()));
  }
  mdb.MarkDirty();
}

// ---- one run ----

struct Stats {
  size_t n = 0;
  double min = 0, p50 = 0, p95 = 0, max = 0;
};

Stats StatsOf(std::vector<double> v) {
  Stats s;
  s.n = v.size();
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  auto at = [&](double q) {
    size_t i = static_cast<size_t>(std::ceil(q * static_cast<double>(v.size()))) - 1;
    return v[std::min(i, v.size() - 1)];
  };
  s.min = v.front();
  s.p50 = at(0.5);
  s.p95 = at(0.95);
  s.max = v.back();
  return s;
}

struct KindRow {
  std::string kind;
  size_t opened = 0, closed = 0, left_open = 0, no_cause = 0;
  Stats open_delay, close_delay;
  // Time to alert less the raising rule's own threshold.
  Stats beyond_threshold;
};

struct RunResult {
  int64_t devices = 0;
  std::string scenario;
  std::string pacing;
  double first_pass_s = 0;
  size_t first_pass_probes = 0;
  size_t first_sweep_probes = 0;
  double first_sweep_s = 0;  // from the start to its last probe
  size_t probes = 0;
  size_t max_pings_in_flight = 0;
  double probes_per_min = 0;
  size_t max_probes_60s = 0;
  double min_probe_gap_s = 0;
  double real_s = 0;
  std::vector<KindRow> kinds;  // "all" first
  // Per broker outage: how long after the broker's return the daemon was
  // back.
  std::vector<double> back_after_s;
  // Nodes silent from the hub's start to the end, and how many of them got
  // an alert.
  size_t dead = 0, dead_alerted = 0;
};

// How long the raising rule itself lets pass before it may alert, for an
// alert of `kind` on `device`: the ping interval and time-out, the node's
// wake-up interval and the rule's minute beyond it, the Zigbee sync period (a node is listed "DOWN"
// at the next sync), the smoke sensors' loss thresholds; 0 for the power alarm.
double OwnThreshold(const std::string& kind, const std::string& device, const Causes& causes,
                    const engine::Settings& s) {
  auto has = [&](const char* rule) { return kind.find(rule) != std::string::npos; };
  if (has("(isItPingTimeout)")) return Secs(s.PingInterval + s.PingTimeout);
  if (has("(onDeviceLostForWakeupInterval)")) {
    auto it = causes.wakeup.find(device);
    // The rule allows 60 s beyond the interval before it alerts.
    return it == causes.wakeup.end() ? 0 : static_cast<double>(it->second) + 60;
  }
  if (has("(onDeviceOffline)")) return Secs(s.ZigBeeDeviceSyncInterval);
  if (has("(onSmokeSensorLost60min)")) return Secs(s.SmokeSensorLost60minThreshold);
  if (has("(onSmokeSensorLost3h)")) return Secs(s.SmokeSensorLost3hThreshold);
  if (has("(onSmokeSensorLost12h)")) return Secs(s.SmokeSensorLost12hThreshold);
  if (has("(onSmokeSensorLost24h)")) return Secs(s.SmokeSensorLost24hThreshold);
  if (has("(onSmokeSensorAcOffFor60min)")) return 3600;
  return 0;
}

// `event_at`: alerts whose cause began then are counted apart ("... in the
// power event").
std::vector<KindRow> Analyse(const std::vector<AlertRecord>& alerts, const Causes& causes,
                             const engine::Settings& settings, std::optional<Duration> event_at) {
  std::map<std::string, std::vector<double>> open_d, close_d, late_d;
  std::vector<double> all_late;
  std::map<std::string, KindRow> rows;
  KindRow all;
  all.kind = "all";
  std::vector<double> all_open, all_close;
  for (const AlertRecord& a : alerts) {
    const auto& table = a.kind.starts_with("smoke_sensor_ac_off") ? causes.ac_off : causes.silent;
    auto it = table.find(a.device);
    const Span* cause = CauseAt(it == table.end() ? nullptr : &it->second, a.opened);
    const std::string kind =
        a.kind + (cause && event_at && cause->begin == *event_at ? " in the power event" : "");
    KindRow& row = rows[kind];
    row.kind = kind;
    for (KindRow* r : {&row, &all}) {
      ++r->opened;
      if (a.closed) {
        ++r->closed;
      } else {
        ++r->left_open;
      }
    }
    if (cause == nullptr) {
      ++row.no_cause;
      ++all.no_cause;
      continue;
    }
    open_d[kind].push_back(Secs(a.opened - cause->begin));
    all_open.push_back(open_d[kind].back());
    late_d[kind].push_back(open_d[kind].back() - OwnThreshold(a.kind, a.device, causes, settings));
    all_late.push_back(late_d[kind].back());
    if (a.closed && cause->end != Duration::max() && *a.closed >= cause->end) {
      close_d[kind].push_back(Secs(*a.closed - cause->end));
      all_close.push_back(close_d[kind].back());
    }
  }
  std::vector<KindRow> out;
  all.open_delay = StatsOf(all_open);
  all.close_delay = StatsOf(all_close);
  all.beyond_threshold = StatsOf(all_late);
  out.push_back(all);
  for (auto& [kind, row] : rows) {
    row.open_delay = StatsOf(open_d[kind]);
    row.beyond_threshold = StatsOf(late_d[kind]);
    row.close_delay = StatsOf(close_d[kind]);
    out.push_back(row);
  }
  return out;
}

// The most pings in flight at one moment: each from its send to its answer,
// or to its time-out when no answer came before it.
size_t MostInFlight(const std::vector<World::Ping>& pings, Duration timeout) {
  std::vector<std::pair<Duration, int>> edges;  // (time, +1 send / -1 end); ends sort first
  for (const auto& ping : pings) {
    const Duration end = std::min(ping.answered.value_or(ping.sent + timeout), ping.sent + timeout);
    edges.push_back({ping.sent, 1});
    edges.push_back({end, -1});
  }
  std::sort(edges.begin(), edges.end());
  size_t most = 0;
  int now = 0;
  for (const auto& [at, step] : edges) {
    now += step;
    most = std::max(most, static_cast<size_t>(std::max(now, 0)));
  }
  return most;
}

const char* PacingName(engine::Pacing pacing) {
  switch (pacing) {
    case engine::Pacing::kProbes:
      return "probes";
    case engine::Pacing::kRadioQueue:
      return "radio-queue";
    case engine::Pacing::kEveryRule:
      break;
  }
  return "every-rule";
}

std::optional<engine::Pacing> PacingOf(const std::string& name) {
  for (auto p :
       {engine::Pacing::kEveryRule, engine::Pacing::kProbes, engine::Pacing::kRadioQueue}) {
    if (name == PacingName(p)) return p;
  }
  return std::nullopt;
}

util::Result<RunResult> Run(const app::Config& config, int64_t devices, const std::string& name,
                            engine::Pacing pacing, uint64_t seed, double event_rate,
                            Duration length) {
  auto built = Build(name, devices, seed, event_rate, length);
  if (!built.ok()) return built.status();
  const Causes causes = CausesOf(built->hub);
  const auto real_start = std::chrono::steady_clock::now();

  engine::Settings s = app::EngineSettings(config);
  s.CustomProductMonitoringPolicies.push_back({hubsim::kFlirSmokeHash, "flir_climax_smoke"});
  s.CustomProductMonitoringPolicies.push_back({hubsim::kAcSmokeHash, "ac_climax_smoke"});
  s.PacingMode = pacing;

  const fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  const fs::path dir = base / ("bench-tta-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  SimClock clock;
  auto mdb = db::MonDB::NewMonDB((dir / "waryfox-store.db").string(), &clock);
  if (!mdb.ok()) return mdb.status();
  const util::Time hub_start = clock.Now();
  World world(std::move(built->hub), &clock);
  for (const World::Outage& o : built->outages) {
    world.AddOutage(o, seconds(std::max(config.MaxReconnectInterval, 1)));
  }
  NoHubCoreDevices nexus;

  // The service's blind time, as a start resumes it: a store left
  // `downtime` before the start was last known running then.
  engine::BlindTime blind(&clock,
                          std::max({s.SmokeSensorLost60minThreshold, s.SmokeSensorLost3hThreshold,
                                    s.SmokeSensorLost12hThreshold, s.SmokeSensorLost24hThreshold}));
  engine::Dependencies deps;
  deps.blind = &blind;
  deps.velm = &world;
  deps.nexus = &nexus;
  deps.mdb = mdb->get();
  deps.config = &s;
  deps.clock = &clock;
  auto core = engine::NewCoreProcess(deps);

  // The daemon starts some time after the hub's services (drawn from the
  // seed, under a minute), so its ticks and syncs do not fall on the
  // scenario's round times.
  clock.Set(DaemonStart(seed));
  const Duration daemon_start = clock.Monotonic();
  engine::RunInitialLoads(deps, {});
  if (built->start != Start::kEmpty) Warm(**mdb, s, clock, seed, causes, hub_start);
  if (built->start == Start::kAged) {
    db::RecordLock lock(&(*mdb)->records_mu());
    for (const auto& d : (*mdb)->GetDevices(lock)) db::ShiftTimes(*d, -built->downtime);
    (*mdb)->MarkDirty();
  }
  if (built->start != Start::kEmpty) {
    db::BlindRecord left;
    left.last_running =
        clock.Now().Add(built->start == Start::kAged ? -built->downtime : Duration(0));
    if (util::Status st = (*mdb)->PutBlindRecord(left); !st.ok()) return st;
  }
  blind.Resume(**mdb);

  world.AddJob(s.ZwDeviceSyncInterval, [&] {
    (void)engine::actions::LoadZwDevices(deps, {}, engine::actions::NewConnStatusMapping(), false)
        .ExecuteOn();
  });
  world.AddJob(s.ZigBeeDeviceSyncInterval, [&] {
    (void)engine::actions::LoadZigbeeDevices(deps, {}, engine::actions::NewConnStatusMapping())
        .ExecuteOn();
  });
  world.AddJob(s.NexusDeviceSyncInterval,
               [&] { (void)engine::actions::LoadNexusDevices(deps).ExecuteOn(); });
  // Under the radio queue its sending task takes its turns in the same
  // simulated time.
  if (engine::RadioQueue* radio = core->radio_queue()) {
    world.AddTurns([radio] { return radio->Turn(); });
  }
  world.Attach(core.get());
  clock.world = &world;

  RunResult r;
  r.devices = devices;
  r.scenario = name;
  r.pacing = PacingName(pacing);
  util::Ticker ticker(&clock, s.DeviceProbeInterval);
  bool first = true;
  while (clock.Monotonic() < length) {
    ticker.Wait();
    if (clock.Monotonic() >= length) break;
    const Duration pass_start = clock.Monotonic();
    const size_t probes_before = world.probes.size();
    core->RunCheckingPass();
    if (first) {
      r.first_pass_s = Secs(clock.Monotonic() - pass_start);
      r.first_pass_probes = world.probes.size() - probes_before;
      first = false;
    }
  }
  clock.world = nullptr;
  core.reset();
  (void)(*mdb)->Stop();
  fs::remove_all(dir);

  const auto& p = world.probes;
  r.probes = p.size();
  r.probes_per_min = static_cast<double>(p.size()) / (Secs(length) / 60);
  r.min_probe_gap_s = p.size() > 1 ? 1e18 : 0;
  for (size_t i = 1; i < p.size(); ++i)
    r.min_probe_gap_s = std::min(r.min_probe_gap_s, Secs(p[i] - p[i - 1]));
  for (size_t i = 0, j = 0; i < p.size(); ++i) {
    while (p[i] - p[j] >= seconds(60)) ++j;
    r.max_probes_60s = std::max(r.max_probes_60s, i - j + 1);
  }
  std::set<std::string> swept;
  for (size_t i = 0; i < p.size() && p[i] - daemon_start < s.PingInterval; ++i) {
    if (!swept.insert(world.probed[i]).second) continue;
    r.first_sweep_probes = swept.size();
    r.first_sweep_s = Secs(p[i] - daemon_start);
  }
  r.max_pings_in_flight = MostInFlight(world.pings, s.PingTimeout);
  r.kinds = Analyse(world.alerts, causes, s,
                    HasPowerEvent(name) ? std::optional(PowerAt(name, seed)) : std::nullopt);
  for (const auto& [up, back] : world.reconnects) r.back_after_s.push_back(Secs(back - up));
  std::set<std::string> alerted;
  for (const AlertRecord& a : world.alerts) alerted.insert(a.device);
  for (const auto& [device, spans] : causes.silent) {
    if (spans.empty() || spans[0].begin != Duration(0) || spans[0].end != Duration::max()) continue;
    ++r.dead;
    if (alerted.contains(device)) ++r.dead_alerted;
  }
  r.real_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - real_start).count();
  return r;
}

// ---- output ----

const char* kCsvHeader =
    "devices,scenario,pacing,kind,first_pass_s,first_pass_probes,first_sweep_probes,"
    "first_sweep_s,probes,probes_per_min,max_probes_in_60s,min_probe_gap_s,max_pings_in_flight,"
    "opened,closed,left_open,without_cause,"
    "open_n,open_min_s,open_p50_s,open_p95_s,open_max_s,"
    "close_n,close_min_s,close_p50_s,close_p95_s,close_max_s,"
    "beyond_threshold_p95_s,beyond_threshold_max_s,real_s";

void WriteCsv(std::ostream& out, const RunResult& r) {
  char buf[512];
  for (const KindRow& k : r.kinds) {
    std::snprintf(buf, sizeof buf,
                  "%lld,%s,%s,\"%s\",%.0f,%zu,%zu,%.0f,%zu,%.2f,%zu,%.1f,%zu,%zu,%zu,%zu,%zu,"
                  "%zu,%.0f,%.0f,%.0f,%.0f,%zu,%.0f,%.0f,%.0f,%.0f,%.0f,%.0f,%.1f\n",
                  static_cast<long long>(r.devices), r.scenario.c_str(), r.pacing.c_str(),
                  k.kind.c_str(), r.first_pass_s, r.first_pass_probes, r.first_sweep_probes,
                  r.first_sweep_s, r.probes, r.probes_per_min, r.max_probes_60s, r.min_probe_gap_s,
                  r.max_pings_in_flight, k.opened, k.closed, k.left_open, k.no_cause,
                  k.open_delay.n, k.open_delay.min, k.open_delay.p50, k.open_delay.p95,
                  k.open_delay.max, k.close_delay.n, k.close_delay.min, k.close_delay.p50,
                  k.close_delay.p95, k.close_delay.max, k.beyond_threshold.p95,
                  k.beyond_threshold.max, r.real_s);
    out << buf;
  }
}

void Print(const RunResult& r) {
  std::printf(
      "\n%lld devices, %s, %s: first pass %.0f s (%zu probes in it); first sweep %zu probes in "
      "%.0f s; %zu probes, %.2f/min, at most %zu in 60 s, smallest gap %.1f s, at most %zu pings "
      "in flight; %.1f s real\n",
      static_cast<long long>(r.devices), r.scenario.c_str(), r.pacing.c_str(), r.first_pass_s,
      r.first_pass_probes, r.first_sweep_probes, r.first_sweep_s, r.probes, r.probes_per_min,
      r.max_probes_60s, r.min_probe_gap_s, r.max_pings_in_flight, r.real_s);
  if (!r.kinds.empty()) {
    std::printf("  false alerts (no cause) %zu, true alerts %zu, dead nodes alerted %zu of %zu",
                r.kinds[0].no_cause, r.kinds[0].opened - r.kinds[0].no_cause, r.dead_alerted,
                r.dead);
    for (double back : r.back_after_s) {
      std::printf("; back on the bus %.0f s after the broker", back);
    }
    std::printf("\n");
  }
  std::printf("  %-66s %6s %6s %5s %7s | %27s | %13s | %27s\n", "alert (raised by)", "opened",
              "closed", "open", "nocause", "to alert: min p50 p95 max s", "late: p95 max",
              "to close: min p50 p95 max s");
  for (const KindRow& k : r.kinds) {
    std::printf(
        "  %-66s %6zu %6zu %5zu %7zu | %6.0f %6.0f %6.0f %6.0f | %6.0f %6.0f | %6.0f %6.0f "
        "%6.0f %6.0f\n",
        k.kind.c_str(), k.opened, k.closed, k.left_open, k.no_cause, k.open_delay.min,
        k.open_delay.p50, k.open_delay.p95, k.open_delay.max, k.beyond_threshold.p95,
        k.beyond_threshold.max, k.close_delay.min, k.close_delay.p50, k.close_delay.p95,
        k.close_delay.max);
  }
  std::fflush(stdout);
}

std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  for (std::string item; std::getline(ss, item, ',');) {
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

int Usage(const char* error) {
  std::fprintf(
      stderr,
      "%s%susage: bench_time_to_alert [--csv FILE] [--sizes 50,232,500,532,2000]\n"
      "         [--scenarios calm,fresh,power,silent,restart,fresh-power,\n"
      "                      restart-power,calm-power[,crosscheck][,outages]\n"
      "                      [,restart-<H>h][,broker-<M>m-first|after][,adapters-3m]]\n"
      "         [--pacing every-rule,probes,radio-queue] [--hours H] [--event-rate R] [--seed S]\n"
      "         [--config FILE]\n",
      error, *error ? "\n" : "");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string csv;
  std::vector<int64_t> sizes = {50, 232, 500, 532, 2000};
  const std::vector<std::string> known = {"calm",          "fresh",      "power",
                                          "silent",        "restart",    "fresh-power",
                                          "restart-power", "calm-power", "crosscheck"};
  // The outage scenarios (not in the default list).
  const std::vector<std::string> outages = {
      "no-outage",        "restart-2h",       "restart-13h",      "restart-25h",
      "broker-2m-first",  "broker-10m-first", "broker-30m-first", "broker-2m-after",
      "broker-10m-after", "broker-30m-after", "adapters-3m"};
  std::vector<std::string> scenarios(known.begin(), known.end() - 1);
  std::vector<std::string> pacings = {"every-rule", "probes", "radio-queue"};
  double hours_run = 6;
  double event_rate = 1;
  uint64_t seed = 1;
  std::string config_path = WARYFOX_SOURCE_DIR "/packaging/waryfox.json";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-h" || a == "--help") {
      Usage("");
      return 0;
    }
    if (i + 1 >= argc) return Usage(("bench_time_to_alert: " + a + " needs a value").c_str());
    std::string v = argv[++i];
    try {
      if (a == "--csv") {
        csv = v;
      } else if (a == "--sizes") {
        sizes.clear();
        for (const auto& s : Split(v)) sizes.push_back(std::stoll(s));
      } else if (a == "--scenarios") {
        scenarios = Split(v);
      } else if (a == "--pacing") {
        pacings = Split(v);
      } else if (a == "--hours") {
        hours_run = std::stod(v);
      } else if (a == "--event-rate") {
        event_rate = std::stod(v);
      } else if (a == "--seed") {
        seed = std::stoull(v);
      } else if (a == "--config") {
        config_path = v;
      } else {
        return Usage(("bench_time_to_alert: unknown option " + a).c_str());
      }
    } catch (const std::exception&) {
      return Usage(("bench_time_to_alert: bad value for " + a + ": " + v).c_str());
    }
  }
  // "outages" stands for all of them.
  if (auto it = std::find(scenarios.begin(), scenarios.end(), "outages"); it != scenarios.end()) {
    it = scenarios.erase(it);
    scenarios.insert(it, outages.begin(), outages.end());
  }
  for (const auto& s : scenarios) {
    if (std::find(known.begin(), known.end(), s) == known.end() && !OutageScenario(s)) {
      return Usage(("bench_time_to_alert: unknown scenario " + s).c_str());
    }
  }
  for (const auto& p : pacings) {
    if (!PacingOf(p)) {
      return Usage(("bench_time_to_alert: unknown pacing " + p).c_str());
    }
  }
  if (!(hours_run >= 0.25) || hours_run > 48) {
    return Usage("bench_time_to_alert: --hours: 0.25 to 48");
  }
  if (!(event_rate >= 0)) return Usage("bench_time_to_alert: --event-rate: 0 or more");
  std::ostringstream ignored;
  auto config = app::LoadConfig(config_path, ignored);
  if (!config.ok()) {
    std::fprintf(stderr, "bench_time_to_alert: %s\n", config.status().message().c_str());
    return 1;
  }
  log::Logger::Get().SetThreshold(log::Level::kFatal);

  std::ofstream csv_out;
  if (!csv.empty()) {
    csv_out.open(csv);
    if (!csv_out) {
      std::fprintf(stderr, "bench_time_to_alert: cannot write %s\n", csv.c_str());
      return 1;
    }
    csv_out << kCsvHeader << "\n";
  }
  const Duration length = std::chrono::duration_cast<Duration>(
      std::chrono::duration<double, std::ratio<3600>>(hours_run));
  std::printf(
      "intervals of %s: checking every %d s, pings every %d min (time-out %d s), "
      "battery every %d min, Zigbee sync every %d min; %.1f simulated hours\n",
      config_path.c_str(), config->DeviceProbeInterval, config->PingInterval, config->PingTimeout,
      config->BatteryReportInterval, config->ZigBeeDeviceSyncInterval, hours_run);
  for (int64_t n : sizes) {
    for (const auto& name : scenarios) {
      for (const auto& p : pacings) {
        auto r = Run(*config, n, name, *PacingOf(p), seed, event_rate, length);
        if (!r.ok()) {
          std::fprintf(stderr, "bench_time_to_alert: %lld %s %s: %s\n", static_cast<long long>(n),
                       name.c_str(), p.c_str(), r.status().message().c_str());
          return 1;
        }
        Print(*r);
        if (csv_out) {
          WriteCsv(csv_out, *r);
          csv_out.flush();
        }
      }
    }
  }
  return 0;
}
