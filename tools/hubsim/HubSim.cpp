/*
 * Plays the hub's adapters and hub core from a Scenario held in memory. Handle parses the topic
 * and routes a command to NodeList, Ping, DeviceCommand or SiteRequest; DueEvents hands out the
 * scenario's timed events and then the load. Both first run ApplyTimedChanges, so answers and
 * events reflect the nodes as they are at that time. The state is shared under mu_, which the
 * private methods expect to be held, and an empty result stands for a peer that stays silent.
 */
#include "HubSim.h"

#include "velmkit/Address.h"
#include "velmkit/JsonText.h"
#include "velmkit/primevelm/Response.h"

namespace waryfox::hubsim {
namespace {

constexpr const char* kZwaveEvents = "pt:j1/mt:evt/rt:ad/rn:zw/ad:1";

// The node of a device-service topic ("pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:battery/ad:12_0"
// -> {"zw", "12"}), empty for other topics.
std::pair<std::string, std::string> DeviceNodeOf(const std::string& topic) {
  auto addr = velmkit::NewAddressFromString(topic);
  if (!addr.ok() || addr->ResourceType != "dev" || addr->ServiceAddress.empty()) return {};
  return {addr->ResourceName, addr->ServiceAddress.substr(0, addr->ServiceAddress.find('_'))};
}

// The first match wins if two nodes share an address. The pointer is good until the node list is
// replaced, so it must not outlive the caller's hold on the lock.
const SimNode* FindNode(const SimAdapter& adapter, const std::string& address) {
  for (const auto& n : adapter.nodes) {
    if (n.address == address) return &n;
  }
  return nullptr;
}

velmkit::VelmValue ObjectValue(const nlohmann::ordered_json& value) {
  auto rec = velmkit::Record::FromJson(value);
  return rec.ok() ? velmkit::VelmValue(*rec) : velmkit::VelmValue();
}

}  // namespace

HubSim::HubSim(Scenario scenario, util::Clock* clock)
    : clock_(clock), scenario_(std::move(scenario)) {
  util::MutexLock lock(&mu_);
  start_ = clock_->Monotonic();
  load_rng_.seed(scenario_.load.seed);
  // next_due_ and event_node_ run parallel to scenario_.events and DueEvents uses one index for
  // all three, so the event list must keep its size and order from here on. Parsing the topics now
  // saves doing it for each due event.
  for (const auto& ev : scenario_.events) {
    next_due_.push_back(ev.after);
    event_node_.push_back(DeviceNodeOf(ev.topic));
  }
}

// Moves the zero point and nothing else: changes already applied, events already fired and the
// load count stay as they are. So it belongs before the first Handle or DueEvents.
void HubSim::StartNow() {
  util::MutexLock lock(&mu_);
  start_ = clock_->Monotonic();
}

util::Duration HubSim::Elapsed() {
  util::MutexLock lock(&mu_);
  return clock_->Monotonic() - start_;
}

void HubSim::ApplyTimedChanges(util::Duration elapsed) {
  // next_change_ starts at zero, so the first call makes the full pass. Later calls return here
  // until the earliest remaining change is due, and once none remains the limit is the maximum
  // duration.
  if (elapsed < next_change_) return;
  util::Duration next = util::Duration::max();
  for (SimAdapter* adapter : {&scenario_.zwave, &scenario_.zigbee}) {
    for (auto it = adapter->later.begin(); it != adapter->later.end();) {
      // Changes tied to a request number are left for NodeList, which counts the requests.
      if (it->from_request != 0) {
        ++it;
      } else if (it->after <= elapsed) {
        adapter->silent = it->silent;
        // Without a list of its own, a change leaves the present nodes alone. New nodes go in
        // before the loop below, so their own changes that are already due apply in the same pass.
        if (it->nodes) adapter->nodes = std::move(*it->nodes);
        it = adapter->later.erase(it);
      } else {
        next = std::min(next, it->after);
        ++it;
      }
    }
    for (SimNode& node : adapter->nodes) {
      ApplyDueChanges(node, elapsed);
      // Looking at the front alone is enough while a node's changes are in time order.
      if (!node.changes.empty()) next = std::min(next, node.changes.front().after);
    }
  }
  next_change_ = next;
}

// The two "+" wildcards each match one topic level, the service and its address. Device commands
// are taken for Z-Wave alone; Zigbee gets its adapter topic only.
std::vector<std::string> HubSim::Subscriptions() const {
  return {"pt:j1/mt:cmd/rt:ad/rn:zw/ad:1", "pt:j1/mt:cmd/rt:ad/rn:zigbee/ad:1",
          "pt:j1/mt:cmd/rt:app/rn:nexus/ad:1", "pt:j1/mt:cmd/rt:dev/rn:zw/ad:1/+/+"};
}

std::vector<Outgoing> HubSim::Handle(const std::string& topic, const velmkit::VelmMessage& msg) {
  auto addr = velmkit::NewAddressFromString(topic);
  // Ignoring all but commands also keeps the simulator from answering the events it publishes
  // itself.
  if (!addr.ok() || addr->MsgType != "cmd") return {};
  util::MutexLock lock(&mu_);
  ApplyTimedChanges(clock_->Monotonic() - start_);
  if (addr->ResourceType == "ad" && msg.Type == "cmd.network.get_all_nodes") {
    if (addr->ResourceName == "zw") {
      return NodeList(scenario_.zwave, zwave_asked_, "zw", "zwave-ad", msg);
    }
    if (addr->ResourceName == "zigbee") {
      return NodeList(scenario_.zigbee, zigbee_asked_, "zigbee", "zigbee", msg);
    }
    return {};
  }
  if (addr->ResourceType == "ad" && addr->ResourceName == "zw" && msg.Type == "cmd.ping.send") {
    return Ping(msg);
  }
  if (addr->ResourceType == "dev" && addr->ResourceName == "zw") {
    return DeviceCommand(*addr, msg);
  }
  if (addr->ResourceType == "app" && addr->ResourceName == "nexus" &&
      msg.Type == "cmd.pd7.request") {
    return SiteRequest(msg);
  }
  return {};
}

std::vector<Outgoing> HubSim::NodeList(SimAdapter& adapter, int& asked, const std::string& rn,
                                       const std::string& service,
                                       const velmkit::VelmMessage& req) {
  if (!adapter.enabled) return {};
  // Requests that go unanswered count too, since from_request and ignore_requests both refer to
  // this number. Requests to an adapter that is not enabled do not count.
  ++asked;
  // Later states take over from their request on (the timed ones are
  // applied as time passes).
  for (auto it = adapter.later.begin(); it != adapter.later.end();) {
    // A change with from_request 3 is passed over on requests 1 and 2 and already shapes the
    // answer to the third.
    if (it->from_request == 0 || it->from_request > asked) {
      ++it;
      continue;
    }
    adapter.silent = it->silent;
    if (it->nodes) {
      adapter.nodes = std::move(*it->nodes);
      // The new nodes may have changes due already.
      next_change_ = util::Duration(0);
      ApplyTimedChanges(clock_->Monotonic() - start_);
    }
    it = adapter.later.erase(it);
  }
  // With ignore_requests 2, the first two requests get no answer and the third does. The list then
  // holds the reports of all nodes, those that send nothing included.
  if (adapter.silent || asked <= adapter.ignore_requests) return {};
  nlohmann::ordered_json nodes = nlohmann::ordered_json::array();
  for (const auto& n : adapter.nodes) nodes.push_back(n.report);
  return {{"pt:j1/mt:evt/rt:ad/rn:" + rn + "/ad:1",
           velmkit::NewMessage("evt.network.all_nodes_report", service, "object",
                               ObjectValue(nodes), std::nullopt, std::nullopt, &req, clock_)}};
}

// The hubsim:: prefix is needed: inside the class the member FindNode hides the free function of
// the same name.
const SimNode* HubSim::FindZwaveNode(const std::string& address) const {
  return hubsim::FindNode(scenario_.zwave, address);
}

const SimNode* HubSim::FindNode(const std::string& adapter, const std::string& address) const {
  if (adapter == "zw") return hubsim::FindNode(scenario_.zwave, address);
  if (adapter == "zigbee") return hubsim::FindNode(scenario_.zigbee, address);
  return nullptr;
}

std::vector<Outgoing> HubSim::Ping(const velmkit::VelmMessage& req) {
  if (!scenario_.zwave.enabled || scenario_.zwave.silent) return {};
  const auto* address = std::get_if<std::string>(&req.Value);
  if (address == nullptr) return {};
  const SimNode* node = FindZwaveNode(*address);
  // A node the adapter does not have cannot answer.
  std::string status = node ? node->ping : "FAILED";
  // "silent" is a marker in the scenario and is not published as a status. A node that does not
  // send stays quiet whatever its ping setting says.
  if (status == "silent" || (node != nullptr && !node->sends)) return {};
  velmkit::StrMap report{{"address", *address}, {"status", status}};
  return {{kZwaveEvents, velmkit::NewMessage("evt.ping.report", "zwave-ad", "str_map", report,
                                             std::nullopt, std::nullopt, &req, clock_)}};
}

std::vector<Outgoing> HubSim::DeviceCommand(const velmkit::Address& addr,
                                            const velmkit::VelmMessage& req) {
  if (!scenario_.zwave.enabled || scenario_.zwave.silent) return {};
  std::string node_address = addr.ServiceAddress.substr(0, addr.ServiceAddress.find('_'));
  const SimNode* node = FindZwaveNode(node_address);
  if (node == nullptr || !node->sends) return {};
  // Events go out on the same device service address.
  velmkit::Address out = addr;
  out.MsgType = "evt";
  std::string event_topic = out.Serialize();
  if (addr.ServiceName == "battery" && req.Type == "cmd.lvl.get_report" && node->battery) {
    return {{event_topic,
             velmkit::NewMessage("evt.lvl.report", "battery", "int", *node->battery,
                                 velmkit::Props{{"unit", "%"}}, std::nullopt, &req, clock_)}};
  }
  if (addr.ServiceName == "siren_ctrl" && req.Type == "cmd.mode.set" && node->siren) {
    const auto* mode = std::get_if<std::string>(&req.Value);
    std::vector<Outgoing> out;
    // siren_answers 0 leaves the command unanswered and 2 gives two equal reports with the same
    // delay. The delay is only recorded here; the caller has to wait it out.
    for (int64_t i = 0; i < node->siren_answers; ++i) {
      out.push_back(
          {event_topic,
           velmkit::NewStringMessage("evt.mode.report", "siren_ctrl", mode ? *mode : "off",
                                     std::nullopt, std::nullopt, &req, clock_),
           std::chrono::milliseconds(node->siren_delay_ms)});
    }
    return out;
  }
  return {};
}

std::vector<Outgoing> HubSim::SiteRequest(const velmkit::VelmMessage& req) {
  const SimHubCore& nexus = scenario_.nexus;
  if (!nexus.enabled || nexus.silent || req.ResponseToTopic.empty()) return {};
  std::vector<std::string> components;
  nlohmann::json request_id;
  // A request that cannot be parsed, or names no components, is still answered, with nothing
  // filled in for components.
  if (req.GetRawObjectValue()) {
    auto request = velmkit::ParseJson(*req.GetRawObjectValue());
    if (request.ok() && request->is_object()) {
      auto param = request->find("param");
      if (param != request->end() && param->is_object()) {
        auto list = param->find("components");
        if (list != param->end() && list->is_array()) {
          for (const auto& c : *list) {
            if (c.is_string()) components.push_back(c.get<std::string>());
          }
        }
      }
      auto id = request->find("requestId");
      if (id != request->end()) request_id = *id;
    }
  }
  velmkit::primevelm::Response answer;
  answer.Cmd = "get";
  answer.Success = nexus.success;
  answer.RequestID = request_id;
  for (const auto& c : components) {
    auto it = nexus.site.find(c);
    if (it != nexus.site.end()) {
      answer.Param[c] = *it;
    } else if (c == "device") {
      answer.Param[c] = nlohmann::json::array();
    }
  }
  auto msg = velmkit::NewMessage("evt.pd7.response", "nexus", "object",
                                 ObjectValue(velmkit::primevelm::EncodeRecord(answer)),
                                 std::nullopt, std::nullopt, &req, clock_);
  msg.Source = "nexus";
  return {{req.ResponseToTopic, std::move(msg)}};
}

std::vector<Outgoing> HubSim::DueEvents(util::Duration elapsed) {
  util::MutexLock lock(&mu_);
  ApplyTimedChanges(elapsed);
  std::vector<Outgoing> out;
  if (elapsed >= next_event_) {
    util::Duration next = util::Duration::max();
    for (size_t i = 0; i < scenario_.events.size(); ++i) {
      const TimedEvent& ev = scenario_.events[i];
      if (next_due_[i] < util::Duration(0)) continue;
      if (elapsed >= next_due_[i]) {
        const auto& [rn, address] = event_node_[i];
        const SimNode* node = FindNode(rn, address);
        // No node means the topic is not on a known node's device service, and the event goes out.
        // An event dropped for a node that does not send still moves on to its next due time
        // below, so it is not made up for later.
        if (node == nullptr || node->sends) {
          out.push_back({ev.topic, velmkit::NewMessage(ev.type, ev.service, ev.value_type, ev.value,
                                                       ev.props, std::nullopt, nullptr, clock_)});
        }
        // Missed periods collapse into one event: with a period of 600 s, due at 100 s and asked
        // at 1500 s, it goes out once and is next due at 1900 s.
        if (ev.every > util::Duration(0)) {
          while (next_due_[i] <= elapsed) next_due_[i] += ev.every;
        } else {
          // The continue matters: the negative mark must not reach the minimum below, or
          // next_event_ would no longer hold back idle calls.
          next_due_[i] = util::Duration(-1);
          continue;
        }
      }
      next = std::min(next, next_due_[i]);
    }
    next_event_ = next;
  }
  LoadEvents(elapsed, out);
  return out;
}

void HubSim::LoadEvents(util::Duration elapsed, std::vector<Outgoing>& out) {
  const EventLoad& load = scenario_.load;
  if (load.rate <= 0 || load.targets.empty()) return;
  const double seconds = std::chrono::duration<double>(elapsed).count();
  const auto due = static_cast<int64_t>(seconds * load.rate);
  const auto burst = std::max<int64_t>(1, static_cast<int64_t>(load.rate));
  // Counts against the total due since the start, so uneven calls do not shift the rate, and skips
  // what is older than one second's worth. At 2 events per second and 10.4 s, 20 are due; a count
  // of 5 jumps to 18 and two go out. Rates below 1 still allow one event.
  load_count_ = std::max(load_count_, due - burst);
  const bool in_turn = load.in_turn_from && elapsed >= *load.in_turn_from;
  for (; load_count_ < due; ++load_count_) {
    size_t pick = in_turn ? load_next_++ % load.targets.size()
                          : static_cast<size_t>(load_rng_() % load.targets.size());
    const LoadTarget& t = load.targets[pick];
    const SimNode* node = FindNode(t.adapter, t.address);
    // The loop still counts this event, so a node that does not send uses up its pick and the
    // published rate drops accordingly.
    if (node != nullptr && !node->sends) continue;
    out.push_back({t.topic, velmkit::NewMessage(t.type, t.service, "float", t.value,
                                                velmkit::Props{{"unit", t.unit}}, std::nullopt,
                                                nullptr, clock_)});
  }
}

}  // namespace waryfox::hubsim
