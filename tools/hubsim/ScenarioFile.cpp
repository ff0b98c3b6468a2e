/*
 * Turns scenario JSON into a Scenario by walking the tree from the top, with a reader function for
 * each kind of object, and gives an error at the first mistake instead of a partly filled result.
 * LoadScenario hands the file's text to ParseScenario, which reads the adapters, the hub core and
 * the events and runs the generator last, on the scenario read so far. The readers extend a path
 * text as they descend and throw ScenarioError with it; ParseScenario catches that and returns a
 * Status. The tree is ordered_json, so node reports keep the key order of the scenario.
 */
#include "ScenarioFile.h"

#include <algorithm>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>

#include "Generate.h"
#include "velmkit/JsonText.h"

namespace waryfox::hubsim {
namespace {

using OJson = nlohmann::ordered_json;

// Thrown by the readers so that nested calls need no status checks. It has to be caught in
// ParseScenario, whose callers expect a Status.
class ScenarioError : public std::runtime_error {
 public:
  ScenarioError(const std::string& where, const std::string& what)
      : std::runtime_error(where + ": " + what) {}
};

// Gives null both for an absent key and for a JSON null, so {"silent": null} reads like {}. The
// pointer leads into obj and holds only while that tree lives unchanged.
const OJson* Member(const OJson& obj, const std::string& key) {
  auto it = obj.find(key);
  return it == obj.end() || it->is_null() ? nullptr : &*it;
}

// The fallback stands in for an absent or null member only. A given "" is returned as it is, so
// callers that need text test for empty themselves.
std::string String(const OJson& obj, const std::string& key, const std::string& where,
                   std::string fallback = "") {
  const OJson* m = Member(obj, key);
  if (m == nullptr) return fallback;
  if (!m->is_string()) throw ScenarioError(where + "." + key, "expected a string");
  return m->get<std::string>();
}

bool Bool(const OJson& obj, const std::string& key, const std::string& where, bool fallback) {
  const OJson* m = Member(obj, key);
  if (m == nullptr) return fallback;
  if (!m->is_boolean()) throw ScenarioError(where + "." + key, "expected true or false");
  return m->get<bool>();
}

int64_t Int(const OJson& obj, const std::string& key, const std::string& where, int64_t fallback) {
  const OJson* m = Member(obj, key);
  if (m == nullptr) return fallback;
  // A number written with a fraction is not an integer to the JSON library, so 5.0 is refused
  // rather than cut to 5.
  if (!m->is_number_integer()) throw ScenarioError(where + "." + key, "expected an integer");
  return m->get<int64_t>();
}

util::Duration DurationMember(const OJson& obj, const std::string& key, const std::string& where) {
  const OJson* m = Member(obj, key);
  if (m == nullptr) return util::Duration(0);
  // DurationFromJson does not know where the value stands in the scenario, so the path is joined
  // to its message here.
  auto d = DurationFromJson(*m);
  if (!d.ok()) throw ScenarioError(where + "." + key, d.status().message());
  return *d;
}

// Readers call this before they look up members. It makes sure that obj is an object, and it
// refuses a misspelled key, which would otherwise leave a default in force without notice.
void CheckKeys(const OJson& obj, const std::string& where, std::set<std::string> known) {
  if (!obj.is_object()) throw ScenarioError(where, "expected an object");
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (!known.count(it.key())) throw ScenarioError(where + "." + it.key(), "unknown key");
  }
}

int64_t NonNegative(const OJson& obj, const std::string& key, const std::string& where,
                    int64_t fallback) {
  int64_t v = Int(obj, key, where, fallback);
  if (v < 0) throw ScenarioError(where + "." + key, "expected 0 or more");
  return v;
}

NodeChange ReadNodeChange(const OJson& obj, const std::string& where) {
  CheckKeys(
      obj, where,
      {"after", "ping", "battery", "siren", "siren_delay_ms", "siren_answers", "sends", "status"});
  // An absent duration reads as 0, so without this test a change lacking its time would apply
  // right at the start.
  if (Member(obj, "after") == nullptr) throw ScenarioError(where + ".after", "required");
  NodeChange c;
  c.after = DurationMember(obj, "after", where);
  // From here on a setting is stored only when given, because a filled optional is what makes
  // ApplyDueChanges overwrite the node's value. The fallbacks passed along are therefore never
  // used.
  if (Member(obj, "ping")) c.ping = String(obj, "ping", where);
  // Looked up without Member because null has its own meaning here: an absent key keeps the
  // battery setting, null fills the outer optional with an empty inner one, and 40 sets the level
  // to 40.
  if (auto it = obj.find("battery"); it != obj.end()) {
    if (it->is_null()) {
      c.battery = std::optional<int64_t>();
    } else if (it->is_number_integer()) {
      c.battery = it->get<int64_t>();
    } else {
      throw ScenarioError(where + ".battery", "expected an integer or null");
    }
  }
  if (Member(obj, "siren")) c.siren = Bool(obj, "siren", where, false);
  if (Member(obj, "siren_delay_ms"))
    c.siren_delay_ms = NonNegative(obj, "siren_delay_ms", where, 0);
  if (Member(obj, "siren_answers")) c.siren_answers = NonNegative(obj, "siren_answers", where, 0);
  if (Member(obj, "sends")) c.sends = Bool(obj, "sends", where, true);
  if (Member(obj, "status")) c.status = String(obj, "status", where);
  return c;
}

// The members of a node that are the simulator's own, not the node report's.
const std::set<std::string> kSimNodeKeys = {"ping",          "battery", "siren",  "siren_delay_ms",
                                            "siren_answers", "sends",   "changes"};

// Nodes do not go through CheckKeys: a key outside kSimNodeKeys is no mistake but a part of the
// node's report.
std::vector<SimNode> ReadNodes(const OJson& nodes, const std::string& where) {
  if (!nodes.is_array()) throw ScenarioError(where, "expected a list");
  std::vector<SimNode> out;
  for (size_t i = 0; i < nodes.size(); ++i) {
    const OJson& n = nodes[i];
    std::string at = where + "[" + std::to_string(i) + "]";
    if (!n.is_object()) throw ScenarioError(at, "expected an object");
    SimNode node;
    node.address = String(n, "address", at);
    if (node.address.empty()) throw ScenarioError(at + ".address", "expected a non-empty string");
    node.ping = String(n, "ping", at, "SUCCESS");
    if (const OJson* b = Member(n, "battery")) {
      if (!b->is_number_integer()) throw ScenarioError(at + ".battery", "expected an integer");
      node.battery = b->get<int64_t>();
    }
    node.siren = Bool(n, "siren", at, false);
    node.siren_delay_ms = NonNegative(n, "siren_delay_ms", at, 0);
    node.siren_answers = NonNegative(n, "siren_answers", at, 1);
    node.sends = Bool(n, "sends", at, true);
    if (const OJson* changes = Member(n, "changes")) {
      if (!changes->is_array()) throw ScenarioError(at + ".changes", "expected a list");
      for (size_t c = 0; c < changes->size(); ++c) {
        node.changes.push_back(
            ReadNodeChange((*changes)[c], at + ".changes[" + std::to_string(c) + "]"));
      }
      // ApplyDueChanges stops at the first change that is not due, so the list must ascend by
      // time. Being stable, the sort keeps the written order of equal times, and the one written
      // last wins.
      std::stable_sort(node.changes.begin(), node.changes.end(),
                       [](const NodeChange& a, const NodeChange& b) { return a.after < b.after; });
    }
    // The address stays in the report too. A node {"address": "7", "ping": "silent", "name":
    // "Hall"} gives the report {"address": "7", "name": "Hall"}.
    node.report = OJson::object();
    for (auto it = n.begin(); it != n.end(); ++it) {
      if (!kSimNodeKeys.count(it.key())) node.report[it.key()] = it.value();
    }
    out.push_back(std::move(node));
  }
  return out;
}

AdapterChange ReadChange(const OJson& obj, const std::string& where) {
  CheckKeys(obj, where, {"from_request", "after", "silent", "nodes"});
  AdapterChange change;
  bool timed = Member(obj, "after") != nullptr;
  // The two tests are equal when both members are given or both are missing, and either case is
  // refused.
  if (timed == (Member(obj, "from_request") != nullptr)) {
    throw ScenarioError(where, "expected one of \"from_request\" and \"after\"");
  }
  if (timed) {
    change.after = DurationMember(obj, "after", where);
  } else {
    int64_t from = Int(obj, "from_request", where, 0);
    // A from_request of 0 marks a timed change in AdapterChange, so a scenario may not use it. The
    // upper bound keeps the cast to int exact.
    if (from < 1 || from > std::numeric_limits<int>::max()) {
      throw ScenarioError(where + ".from_request", "expected an integer >= 1");
    }
    change.from_request = static_cast<int>(from);
  }
  change.silent = Bool(obj, "silent", where, false);
  // Without the member the optional stays empty, whereas [] fills it with a list of no nodes,
  // which is a different state.
  if (const OJson* nodes = Member(obj, "nodes")) change.nodes = ReadNodes(*nodes, where + ".nodes");
  return change;
}

SimAdapter ReadAdapter(const OJson& obj, const std::string& where) {
  CheckKeys(obj, where, {"silent", "ignore_requests", "nodes", "later"});
  SimAdapter peer;
  // Being in the scenario is what enables an adapter: {} gives an enabled one without nodes, while
  // an absent or null member leaves the default, which is disabled.
  peer.enabled = true;
  peer.silent = Bool(obj, "silent", where, false);
  peer.ignore_requests = static_cast<int>(Int(obj, "ignore_requests", where, 0));
  if (const OJson* nodes = Member(obj, "nodes")) peer.nodes = ReadNodes(*nodes, where + ".nodes");
  if (const OJson* later = Member(obj, "later")) {
    if (!later->is_array()) throw ScenarioError(where + ".later", "expected a list");
    for (size_t i = 0; i < later->size(); ++i) {
      peer.later.push_back(ReadChange((*later)[i], where + ".later[" + std::to_string(i) + "]"));
    }
    std::stable_sort(peer.later.begin(), peer.later.end(),
                     [](const AdapterChange& a, const AdapterChange& b) {
                       bool a_timed = a.from_request == 0, b_timed = b.from_request == 0;
                       // True only when a counts requests and b is timed, which puts the request
                       // changes first. Given after 60s, from_request 5, after 10s and
                       // from_request 2, the result is request 2, request 5, 10s, 60s.
                       if (a_timed != b_timed) return b_timed;
                       return a_timed ? a.after < b.after : a.from_request < b.from_request;
                     });
  }
  return peer;
}

SimHubCore ReadNexus(const OJson& obj, const std::string& where) {
  CheckKeys(obj, where, {"silent", "success", "site"});
  SimHubCore peer;
  peer.enabled = true;
  peer.silent = Bool(obj, "silent", where, false);
  peer.success = Bool(obj, "success", where, true);
  if (const OJson* site = Member(obj, "site")) {
    if (!site->is_object()) throw ScenarioError(where + ".site", "expected an object");
    // The site is plain json while the tree is ordered_json, so the text form serves to convert
    // it. Plain json sorts its keys, so the written order is not kept here.
    peer.site = nlohmann::json::parse(site->dump());
  }
  return peer;
}

TimedEvent ReadEvent(const OJson& obj, const std::string& where) {
  CheckKeys(obj, where, {"after", "every", "topic", "type", "serv", "val_t", "val", "props"});
  TimedEvent ev;
  // Both times may be left out: the event is then due at the start and sent once, as 0 stands for
  // no repeat.
  ev.after = DurationMember(obj, "after", where);
  ev.every = DurationMember(obj, "every", where);
  ev.topic = String(obj, "topic", where);
  ev.type = String(obj, "type", where);
  if (ev.topic.empty() || ev.type.empty()) {
    throw ScenarioError(where, "\"topic\" and \"type\" are required");
  }
  ev.service = String(obj, "serv", where);
  ev.value_type = String(obj, "val_t", where, "null");
  auto it = obj.find("val");
  // A missing val becomes a JSON null. That fits the default val_t "null"; for another type
  // ValueFromJson decides whether it will do.
  nlohmann::json val = it == obj.end() ? nlohmann::json() : nlohmann::json::parse(it->dump());
  // Objects take their own way because ValueFromJson gets plain json, whose keys are already
  // sorted.
  if (ev.value_type == "object" && it != obj.end()) {
    auto rec = velmkit::Record::FromJson(*it);  // keeps the scenario's key order
    if (!rec.ok()) throw ScenarioError(where + ".val", rec.status().message());
    ev.value = *rec;
  } else {
    // Reading the value now makes a wrong one fail at load time with its path, not when the event
    // is due.
    auto value = ValueFromJson(ev.value_type, val);
    if (!value.ok()) throw ScenarioError(where + ".val", value.status().message());
    ev.value = *value;
  }
  if (const OJson* props = Member(obj, "props")) {
    if (!props->is_object()) throw ScenarioError(where + ".props", "expected an object");
    velmkit::Props p;
    for (auto pit = props->begin(); pit != props->end(); ++pit) {
      if (!pit->is_string())
        throw ScenarioError(where + ".props." + pit.key(), "expected a string");
      p[pit.key()] = pit->get<std::string>();
    }
    // Without "props" the optional stays unset, while {} sets it to an empty map.
    ev.props = std::move(p);
  }
  return ev;
}

// Turns a percentage into a fraction, 25 into 0.25. The fallback must already be a fraction, since
// it is returned undivided.
double Share(const OJson& obj, const std::string& key, const std::string& where, double fallback) {
  const OJson* m = Member(obj, key);
  if (m == nullptr) return fallback;
  if (!m->is_number() || m->get<double>() < 0 || m->get<double>() > 100) {
    throw ScenarioError(where + "." + key, "expected a percentage from 0 to 100");
  }
  return m->get<double>() / 100;
}

GenerateOptions ReadGenerate(const OJson& obj, const std::string& where) {
  CheckKeys(obj, where, {"devices", "seed", "event_rate", "flapping", "silent", "recover_after"});
  GenerateOptions o;
  // The fallback 0 fails the range check that follows, which makes devices a required member.
  o.devices = Int(obj, "devices", where, 0);
  if (o.devices < 1 || o.devices > kMaxGeneratedDevices) {
    throw ScenarioError(where + ".devices",
                        "expected 1 to " + std::to_string(kMaxGeneratedDevices));
  }
  int64_t seed = Int(obj, "seed", where, 1);
  // Tested while still signed, because the cast would turn -1 into the largest unsigned seed.
  if (seed < 0) throw ScenarioError(where + ".seed", "expected 0 or more");
  o.seed = static_cast<uint64_t>(seed);
  if (const OJson* rate = Member(obj, "event_rate")) {
    if (!rate->is_number() || rate->get<double>() < 0) {
      throw ScenarioError(where + ".event_rate", "expected events per second >= 0");
    }
    o.event_rate = rate->get<double>();
  }
  o.flapping = Share(obj, "flapping", where, o.flapping);
  o.silent = Share(obj, "silent", where, o.silent);
  // Tested first because DurationMember gives 0 for an absent member, which would replace the
  // default of the options.
  if (Member(obj, "recover_after")) o.recover_after = DurationMember(obj, "recover_after", where);
  util::Status st = o.Check();
  if (!st.ok()) throw ScenarioError(where, st.message());
  return o;
}

}  // namespace

util::Result<util::Duration> DurationFromJson(const nlohmann::ordered_json& value) {
  const util::Status bad = util::Status::Error(
      "expected seconds >= 0 or a text like \"250ms\", \"60s\", \"2m\", \"1h\"");
  double count = 0;
  double unit = 1;  // seconds
  if (value.is_number()) {
    count = value.get<double>();
  } else if (value.is_string()) {
    const std::string text = value.get<std::string>();
    size_t end = 0;
    try {
      // stod leaves in end the index where the number stops. For "250ms" that is 3, so count is
      // 250, the suffix "ms" and the result 0.25 seconds. The text "60" has an empty suffix and is
      // refused, though the number 60 is accepted.
      count = std::stod(text, &end);
    } catch (const std::exception&) {
      // Reached when the text does not start with a number, or when the number is too large for a
      // double, as in "1e999s".
      return bad;
    }
    const std::string suffix = text.substr(end);
    if (suffix == "ms") {
      unit = 0.001;
    } else if (suffix == "s") {
      unit = 1;
    } else if (suffix == "m") {
      unit = 60;
    } else if (suffix == "h") {
      unit = 3600;
    } else {
      return bad;
    }
  } else {
    return bad;
  }
  // Also refuses NaN; the cap keeps the conversion to nanoseconds in range.
  if (!(count >= 0) || count * unit > 1e9) return bad;
  // At the cap of 1e9 seconds the count is 1e18 nanoseconds, below the limit of about 9.2e18 for a
  // signed 64-bit integer.
  return std::chrono::duration_cast<util::Duration>(std::chrono::duration<double>(count * unit));
}

util::Result<velmkit::VelmValue> ValueFromJson(const std::string& val_t,
                                               const nlohmann::json& val) {
  static const std::set<std::string> kKnown = {
      "string",    "bin",        "int",         "float",     "bool",
      "int_map",   "str_map",    "bool_map",    "float_map", "int_array",
      "str_array", "bool_array", "float_array", "object",    "null"};
  if (!kKnown.count(val_t)) return util::Status::Error("unknown val_t \"" + val_t + "\"");
  // For this type val is not looked at, so an event may carry one without effect.
  if (val_t == "null") return velmkit::VelmValue();
  if (val_t == "object") {
    auto rec = velmkit::Record::FromJson(nlohmann::ordered_json::parse(val.dump()));
    if (!rec.ok()) return rec.status();
    return velmkit::VelmValue(*rec);
  }
  // Read the value the way a receiver reads it, so the check is the same.
  nlohmann::json probe = {{"val_t", val_t}, {"val", val}};
  auto [msg, status] = velmkit::NewMessageFromBytes(probe.dump());
  if (!status.ok()) {
    return util::Status::Wrap("value does not fit val_t \"" + val_t + "\"", status);
  }
  // The JSON shape is tested as well, so a val of 5 for "int_array" is refused even when the
  // message reader accepts it.
  bool is_list = val_t.ends_with("_array");
  bool is_map = val_t.ends_with("_map");
  if ((is_list && !val.is_array()) || (is_map && !val.is_object())) {
    return util::Status::Error("value does not fit val_t \"" + val_t + "\"");
  }
  return msg.Value;
}

util::Result<Scenario> ParseScenario(std::string_view json_text) {
  auto parsed = velmkit::ParseOrderedJson(json_text);
  if (!parsed.ok()) return util::Status::Wrap("scenario", parsed.status());
  const OJson& root = *parsed;
  // The readers and the JSON library report errors by exception. A throw anywhere in this block
  // drops the half-filled s, and the caller gets only the Status.
  try {
    CheckKeys(root, "scenario",
              {"broker", "client_id", "username", "password", "zwave", "zigbee", "nexus", "events",
               "generate"});
    Scenario s;
    s.broker = String(root, "broker", "scenario");
    s.client_id = String(root, "client_id", "scenario", "hubsim");
    s.username = String(root, "username", "scenario");
    s.password = String(root, "password", "scenario");
    if (const OJson* z = Member(root, "zwave")) s.zwave = ReadAdapter(*z, "zwave");
    if (const OJson* z = Member(root, "zigbee")) s.zigbee = ReadAdapter(*z, "zigbee");
    if (const OJson* n = Member(root, "nexus")) s.nexus = ReadNexus(*n, "nexus");
    if (const OJson* evs = Member(root, "events")) {
      if (!evs->is_array()) throw ScenarioError("events", "expected a list");
      for (size_t i = 0; i < evs->size(); ++i) {
        s.events.push_back(ReadEvent((*evs)[i], "events[" + std::to_string(i) + "]"));
      }
    }
    // Has to stay behind the other members: Generate works on s itself and so meets the nodes and
    // events already read.
    if (const OJson* g = Member(root, "generate")) {
      GenerateOptions options = ReadGenerate(*g, "generate");
      util::Status st = Generate(options, s);
      if (!st.ok()) throw ScenarioError("generate", st.message());
    }
    return s;
  } catch (const std::exception& e) {
    return util::Status::Error(std::string("scenario: ") + e.what());
  }
}

util::Result<Scenario> LoadScenario(const std::string& path) {
  std::ifstream in(path);
  // Only a failed open is reported here. Whatever text is read, even an empty one, is left to
  // ParseScenario to judge.
  if (!in) return util::Status::Error("cannot read scenario file " + path);
  std::stringstream buf;
  buf << in.rdbuf();
  return ParseScenario(buf.str());
}

}  // namespace waryfox::hubsim
