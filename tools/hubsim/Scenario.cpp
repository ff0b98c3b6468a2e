/*
 * Reads a scenario from JSON text into a Scenario and refuses what it does not understand. Parse
 * checks the top-level keys and hands each section to its Read function, which fetches members
 * through the typed helpers String, Bool, Int and Seconds. These throw a ScenarioError naming the
 * place in the document, and Parse turns it into a Status for the caller. ValueFromJson reports by
 * Result instead, and ReadEvent converts its failure into a ScenarioError.
 */
#include "Scenario.h"

#include <algorithm>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>

#include "velmkit/JsonText.h"

namespace waryfox::hubsim {
namespace {

using OJson = nlohmann::ordered_json;

// The place is a path such as zwave.nodes[3].address, built up by the callers as they go down.
// Deriving from std::runtime_error lets the one catch in Parse take it together with the JSON
// library's own exceptions.
class ScenarioError : public std::runtime_error {
 public:
  ScenarioError(const std::string& where, const std::string& what)
      : std::runtime_error(where + ": " + what) {}
};

// A member set to null counts as absent, so the helpers below give their fallback for it. The
// pointer leads into the parsed document and is good as long as that is.
const OJson* Member(const OJson& obj, const std::string& key) {
  auto it = obj.find(key);
  return it == obj.end() || it->is_null() ? nullptr : &*it;
}

// Nothing is converted: an address written as the number 12 is an error and has to be "12".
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
  if (!m->is_number_integer()) throw ScenarioError(where + "." + key, "expected an integer");
  return m->get<int64_t>();
}

// Fractions are allowed, so 0.5 is half a second; what is finer than util::Duration can hold is
// cut off. An absent member gives zero, which for "every" means the event does not repeat.
util::Duration Seconds(const OJson& obj, const std::string& key, const std::string& where) {
  const OJson* m = Member(obj, key);
  if (m == nullptr) return util::Duration(0);
  if (!m->is_number() || m->get<double>() < 0) {
    throw ScenarioError(where + "." + key, "expected a number of seconds >= 0");
  }
  return std::chrono::duration_cast<util::Duration>(
      std::chrono::duration<double>(m->get<double>()));
}

// Makes a misspelt key an error instead of a setting that quietly has no effect. A key added to a
// Read function must be added to its list here as well.
void CheckKeys(const OJson& obj, const std::string& where, std::set<std::string> known) {
  if (!obj.is_object()) throw ScenarioError(where, "expected an object");
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (!known.count(it.key())) throw ScenarioError(where + "." + it.key(), "unknown key");
  }
}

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
    // "silent" as the ping value makes HubSim leave pings to the node unanswered; other text is
    // published as the status.
    node.ping = String(n, "ping", at, "SUCCESS");
    // Without a battery level the field stays unset, and HubSim does not answer battery requests
    // for the node.
    if (const OJson* b = Member(n, "battery")) {
      if (!b->is_number_integer()) throw ScenarioError(at + ".battery", "expected an integer");
      node.battery = b->get<int64_t>();
    }
    node.siren = Bool(n, "siren", at, false);
    node.siren_delay_ms = Int(n, "siren_delay_ms", at, 0);
    node.siren_answers = Int(n, "siren_answers", at, 1);
    if (node.siren_delay_ms < 0) throw ScenarioError(at + ".siren_delay_ms", "expected 0 or more");
    if (node.siren_answers < 0) throw ScenarioError(at + ".siren_answers", "expected 0 or more");
    node.report = OJson::object();
    // What is not one of the simulator's own five settings goes into the report, in the scenario's
    // order, and is published in the node list. That is why nodes have no check for unknown keys,
    // and why a new simulator setting must be excluded here or it shows up on the bus.
    for (auto it = n.begin(); it != n.end(); ++it) {
      if (it.key() != "ping" && it.key() != "battery" && it.key() != "siren" &&
          it.key() != "siren_delay_ms" && it.key() != "siren_answers") {
        node.report[it.key()] = it.value();
      }
    }
    out.push_back(std::move(node));
  }
  return out;
}

AdapterChange ReadChange(const OJson& obj, const std::string& where) {
  CheckKeys(obj, where, {"from_request", "silent", "nodes"});
  AdapterChange change;
  int64_t from = Int(obj, "from_request", where, 0);
  // The fallback of 0 fails this test, so the key is required. HubSim takes 0 to mean a change by
  // time, not by request. The upper bound keeps the cast to int below exact.
  if (from < 1 || from > std::numeric_limits<int>::max()) {
    throw ScenarioError(where + ".from_request", "expected an integer >= 1");
  }
  change.from_request = static_cast<int>(from);
  // Leaving "silent" out means false, so a change that only swaps nodes also makes a silent
  // adapter answer again. Leaving "nodes" out keeps the present nodes.
  change.silent = Bool(obj, "silent", where, false);
  if (const OJson* nodes = Member(obj, "nodes")) change.nodes = ReadNodes(*nodes, where + ".nodes");
  return change;
}

SimAdapter ReadAdapter(const OJson& obj, const std::string& where) {
  CheckKeys(obj, where, {"silent", "ignore_requests", "nodes", "later"});
  SimAdapter peer;
  // Having the section at all enables the peer, even when the section is an empty object.
  peer.enabled = true;
  peer.silent = Bool(obj, "silent", where, false);
  peer.ignore_requests = static_cast<int>(Int(obj, "ignore_requests", where, 0));
  if (const OJson* nodes = Member(obj, "nodes")) peer.nodes = ReadNodes(*nodes, where + ".nodes");
  if (const OJson* later = Member(obj, "later")) {
    if (!later->is_array()) throw ScenarioError(where + ".later", "expected a list");
    for (size_t i = 0; i < later->size(); ++i) {
      peer.later.push_back(ReadChange((*later)[i], where + ".later[" + std::to_string(i) + "]"));
    }
    // NodeList applies due changes in list order, so sorting lets them take effect by request
    // number whatever their order in the document. The stable sort keeps document order for equal
    // numbers, and the later one then has the last word.
    std::stable_sort(peer.later.begin(), peer.later.end(),
                     [](const AdapterChange& a, const AdapterChange& b) {
                       return a.from_request < b.from_request;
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
    // The trip through text converts the ordered JSON type to the plain one that site uses, which
    // sorts keys by name.
    peer.site = nlohmann::json::parse(site->dump());
  }
  return peer;
}

TimedEvent ReadEvent(const OJson& obj, const std::string& where) {
  CheckKeys(obj, where, {"after", "every", "topic", "type", "serv", "val_t", "val", "props"});
  TimedEvent ev;
  ev.after = Seconds(obj, "after", where);
  ev.every = Seconds(obj, "every", where);
  ev.topic = String(obj, "topic", where);
  ev.type = String(obj, "type", where);
  if (ev.topic.empty() || ev.type.empty()) {
    throw ScenarioError(where, "\"topic\" and \"type\" are required");
  }
  ev.service = String(obj, "serv", where);
  // Leaving "val_t" out gives "null", for which ValueFromJson ignores "val", so an event with a
  // value has to name its type.
  ev.value_type = String(obj, "val_t", where, "null");
  auto it = obj.find("val");
  nlohmann::json val = it == obj.end() ? nlohmann::json() : nlohmann::json::parse(it->dump());
  // Objects are read from the ordered JSON directly, because val above is the plain type and has
  // lost the order of the keys.
  if (ev.value_type == "object" && it != obj.end()) {
    auto rec = velmkit::Record::FromJson(*it);  // keeps the scenario's key order
    if (!rec.ok()) throw ScenarioError(where + ".val", rec.status().message());
    ev.value = *rec;
  } else {
    auto value = ValueFromJson(ev.value_type, val);
    if (!value.ok()) throw ScenarioError(where + ".val", value.status().message());
    ev.value = *value;
  }
  // Property values must be strings, so a number such as 5 has to be written "5".
  if (const OJson* props = Member(obj, "props")) {
    if (!props->is_object()) throw ScenarioError(where + ".props", "expected an object");
    velmkit::Props p;
    for (auto pit = props->begin(); pit != props->end(); ++pit) {
      if (!pit->is_string())
        throw ScenarioError(where + ".props." + pit.key(), "expected a string");
      p[pit.key()] = pit->get<std::string>();
    }
    ev.props = std::move(p);
  }
  return ev;
}

}  // namespace

util::Result<velmkit::VelmValue> ValueFromJson(const std::string& val_t,
                                               const nlohmann::json& val) {
  static const std::set<std::string> kKnown = {
      "string",    "bin",        "int",         "float",     "bool",
      "int_map",   "str_map",    "bool_map",    "float_map", "int_array",
      "str_array", "bool_array", "float_array", "object",    "null"};
  if (!kKnown.count(val_t)) return util::Status::Error("unknown val_t \"" + val_t + "\"");
  if (val_t == "null") return velmkit::VelmValue();
  if (val_t == "object") {
    // The plain JSON passed in is already sorted by key, so the record gets that order; ReadEvent
    // goes round this for its objects.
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
  // Besides passing the message parser, the value must have the JSON shape its type name ends in:
  // a list given for str_map is refused here.
  bool is_list = val_t.ends_with("_array");
  bool is_map = val_t.ends_with("_map");
  if ((is_list && !val.is_array()) || (is_map && !val.is_object())) {
    return util::Status::Error("value does not fit val_t \"" + val_t + "\"");
  }
  return msg.Value;
}

util::Result<Scenario> Scenario::Parse(std::string_view json_text) {
  auto parsed = velmkit::ParseOrderedJson(json_text);
  if (!parsed.ok()) return util::Status::Wrap("scenario", parsed.status());
  const OJson& root = *parsed;
  // Exceptions from the Read functions end here, so a bad scenario comes back as an error and no
  // half-filled Scenario is returned.
  try {
    CheckKeys(
        root, "scenario",
        {"broker", "client_id", "username", "password", "zwave", "zigbee", "nexus", "events"});
    Scenario s;
    s.broker = String(root, "broker", "scenario");
    s.client_id = String(root, "client_id", "scenario", "hubsim");
    s.username = String(root, "username", "scenario");
    s.password = String(root, "password", "scenario");
    if (const OJson* z = Member(root, "zwave")) s.zwave = ReadAdapter(*z, "zwave");
    if (const OJson* z = Member(root, "zigbee")) s.zigbee = ReadAdapter(*z, "zigbee");
    if (const OJson* n = Member(root, "nexus")) s.nexus = ReadNexus(*n, "nexus");
    // Events keep their order in the document, which is also the order HubSim publishes them in
    // when several fall due together.
    if (const OJson* evs = Member(root, "events")) {
      if (!evs->is_array()) throw ScenarioError("events", "expected a list");
      for (size_t i = 0; i < evs->size(); ++i) {
        s.events.push_back(ReadEvent((*evs)[i], "events[" + std::to_string(i) + "]"));
      }
    }
    return s;
  } catch (const std::exception& e) {
    return util::Status::Error(std::string("scenario: ") + e.what());
  }
}

util::Result<Scenario> Scenario::Load(const std::string& path) {
  std::ifstream in(path);
  if (!in) return util::Status::Error("cannot read scenario file " + path);
  std::stringstream buf;
  buf << in.rdbuf();
  return Parse(buf.str());
}

}  // namespace waryfox::hubsim
