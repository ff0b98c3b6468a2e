/*
 * Tests a simulated hub at two levels. The in-process tests parse a JSON scenario or generate one
 * from options, build a HubSim from it, pass requests to Handle and ask DueEvents for timed
 * traffic, then check the outgoing messages, often after a trip through JSON. Time in these tests
 * is either passed in as a number or moved by a fake clock, so hours of simulated traffic need no
 * waiting. The program tests start the hubsim binary as a child process against a real broker and
 * talk to it as a peer, in real time. HubSim keeps state between calls, such as the count of
 * node-list requests and the timed events already sent, so the order of calls inside a test
 * matters.
 */
#include "HubSim.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <set>

#include "Generate.h"
#include "ScenarioFile.h"
#include "tests/support/TestBroker.h"
#include "tests/support/TestPeer.h"
#include "util/FakeClock.h"
#include "util/Version.h"
#include "velmkit/primevelm/Response.h"

namespace waryfox::hubsim {
namespace {

using nlohmann::json;
using velmkit::VelmMessage;

// Many tests rely on these values, so a change here moves their expectations. Node 12 has battery
// level 86 while its timed event sends 40, which tells an answer from an event. Node 14 fails
// pings, node 15 ignores them, and node 5 has neither battery nor siren. The first event has no
// "every" and fires once; the second has no "after" and is due from second 0.
constexpr const char* kScenario = R"({
  "zwave": {"ignore_requests": 0, "nodes": [
    {"address": "5", "hash": "zw_134_3_96", "power_source": "ac", "status": "UP", "wakeup_int": "0", "priority": 1},
    {"address": "12", "hash": "zw_271_4099_3", "power_source": "battery", "status": "SLEEP", "wakeup_int": "3600",
     "priority": 2, "battery": 86, "siren": true},
    {"address": "14", "hash": "h14", "power_source": "battery", "status": "DOWN", "wakeup_int": "x", "priority": 3,
     "ping": "FAILED"},
    {"address": "15", "hash": "h15", "power_source": "ac", "status": "UP", "wakeup_int": "0", "priority": 0,
     "ping": "silent"}]},
  "zigbee": {"nodes": [
    {"address": "31", "product_hash": "zb_plug", "power_source": "dc", "status": "UP", "wakeup_interval": "0"}]},
  "nexus": {"site": {
    "device": [{"velm": {"adapter": "zigbee", "address": "31"}, "id": 7, "model": "zb_plug", "param": {}}],
    "room": [{"id": 1, "alias": "Hall"}]}},
  "events": [
    {"after": 10, "topic": "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:alarm_power/ad:5_0", "type": "evt.alarm.report",
     "serv": "alarm_power", "val_t": "str_map", "val": {"event": "ac_off", "status": "activ"}},
    {"every": 5, "topic": "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:battery/ad:12_0", "type": "evt.lvl.report",
     "serv": "battery", "val_t": "int", "val": 40}]
})";

// Uses EXPECT because the ASSERT macros only work in functions that return void. After a parse
// error the test goes on with an empty scenario and is already marked as failed.
Scenario MustParse(const char* text) {
  auto s = ParseScenario(text);
  EXPECT_TRUE(s.ok()) << s.status().message();
  return s.ok() ? *s : Scenario{};
}

// What a receiver on the bus reads from an answer.
VelmMessage OnTheWire(const Outgoing& o) {
  // The trip through JSON text and back checks the fields as serialized, not as HubSim set them in
  // memory. A message that fails to serialize is parsed as empty text, and the parse status is
  // dropped, so the caller's field checks have to notice.
  auto text = o.msg.SerializeToJson();
  EXPECT_TRUE(text.ok());
  return velmkit::NewMessageFromBytes(text.ok() ? *text : "").first;
}

// Without a raw object value this gives a null json, whose size() is 0, so a count comparison
// fails cleanly instead of reading an empty optional.
json RawValue(const VelmMessage& m) {
  return m.GetRawObjectValue() ? json::parse(*m.GetRawObjectValue()) : json();
}

// Sends the same request to both adapters: the Z-Wave list must hold 4 nodes and the Zigbee list
// 1. The answer goes to the adapter's event topic and names the request's UID as its correlation
// ID.
TEST(HubSimTest, AdaptersAnswerNodeListRequests) {
  util::FakeClock clock;
  HubSim sim(MustParse(kScenario), &clock);
  struct Case {
    const char* topic;
    const char* serv;
    const char* want_topic;
    size_t nodes;
  };
  const Case cases[] = {
      {"pt:j1/mt:cmd/rt:ad/rn:zw/ad:1", "zwave-ad", "pt:j1/mt:evt/rt:ad/rn:zw/ad:1", 4},
      {"pt:j1/mt:cmd/rt:ad/rn:zigbee/ad:1", "zigbee", "pt:j1/mt:evt/rt:ad/rn:zigbee/ad:1", 1},
  };
  for (const auto& c : cases) {
    auto req = velmkit::NewNullMessage("cmd.network.get_all_nodes", c.serv);
    auto out = sim.Handle(c.topic, req);
    ASSERT_EQ(out.size(), 1u) << c.topic;
    EXPECT_EQ(out[0].topic, c.want_topic);
    VelmMessage got = OnTheWire(out[0]);
    EXPECT_EQ(got.Type, "evt.network.all_nodes_report");
    EXPECT_EQ(got.Service, c.serv);
    EXPECT_EQ(got.ValueType, "object");
    EXPECT_EQ(got.CorrelationID, req.UID);
    EXPECT_EQ(RawValue(got).size(), c.nodes);
  }
  // The node report carries the adapter's fields only, in scenario order.
  auto out = sim.Handle("pt:j1/mt:cmd/rt:ad/rn:zw/ad:1",
                        velmkit::NewNullMessage("cmd.network.get_all_nodes", "zwave-ad"));
  ASSERT_EQ(out.size(), 1u);
  // Compares the unparsed text because nlohmann::json sorts object keys when it parses. With
  // sorting "priority" would come before "status", and the scenario order could no longer be
  // checked.
  EXPECT_TRUE(std::get<velmkit::Record>(out[0].msg.Value)
                  .json.starts_with(
                      R"([{"address":"5","hash":"zw_134_3_96","power_source":"ac","status":"UP",)"
                      R"("wakeup_int":"0","priority":1},{"address":"12",)"));
  // Index 1 is node 12, which has a battery level in the scenario. That member drives the
  // simulator's battery answers and must not leak into the node report.
  EXPECT_EQ(RawValue(OnTheWire(out[0]))[1].count("battery"), 0u);
}

TEST(HubSimTest, SilentAndSlowAdapters) {
  Scenario s = MustParse(kScenario);
  // With 2 ignored requests the first two get nothing and the third is answered, as the three
  // calls below show. The scenario is changed before HubSim is built from it.
  s.zwave.ignore_requests = 2;
  s.zigbee.silent = true;
  HubSim sim(s);
  auto ask = [&](const char* rn) {
    // Counts the answers, so 0 means silence.
    return sim
        .Handle(std::string("pt:j1/mt:cmd/rt:ad/rn:") + rn + "/ad:1",
                velmkit::NewNullMessage("cmd.network.get_all_nodes", "x"))
        .size();
  };
  EXPECT_EQ(ask("zw"), 0u);
  EXPECT_EQ(ask("zw"), 0u);
  EXPECT_EQ(ask("zw"), 1u);
  EXPECT_EQ(ask("zigbee"), 0u);
  // Nothing answers when the adapter is not in the scenario at all.
  HubSim empty(MustParse("{}"));
  EXPECT_TRUE(empty
                  .Handle("pt:j1/mt:cmd/rt:ad/rn:zw/ad:1",
                          velmkit::NewNullMessage("cmd.network.get_all_nodes", "zwave-ad"))
                  .empty());
}

// The "later" entries are listed with request 5 before request 3 on purpose: they must take effect
// by request number, not by their place in the list.
TEST(HubSimTest, AdapterStateChangesOnLaterRequests) {
  // Node 5 leaves and node 7 joins from the third request; the adapter falls
  // silent from the fifth, and pings follow the current node list.
  HubSim sim(MustParse(R"({"zwave": {"nodes": [{"address": "5"}], "later": [
      {"from_request": 5, "silent": true},
      {"from_request": 3, "nodes": [{"address": "7"}]}]}})"));
  auto ask = [&] {
    std::vector<std::string> addresses;
    auto out = sim.Handle("pt:j1/mt:cmd/rt:ad/rn:zw/ad:1",
                          velmkit::NewNullMessage("cmd.network.get_all_nodes", "zwave-ad"));
    // "-" stands for no answer at all, which differs from an answered but empty node list; that
    // would give an empty vector.
    if (out.empty()) return std::vector<std::string>{"-"};
    for (const auto& n : RawValue(OnTheWire(out[0]))) addresses.push_back(n["address"]);
    return addresses;
  };
  auto ping = [&](const char* node) {
    auto out = sim.Handle("pt:j1/mt:cmd/rt:ad/rn:zw/ad:1",
                          velmkit::NewStringMessage("cmd.ping.send", "zwave-ad", node));
    return out.empty() ? std::string("-") : OnTheWire(out[0]).GetStrMapValue()->at("status");
  };
  using V = std::vector<std::string>;
  // Requests 1 and 2 list node 5, requests 3 and 4 list node 7, and from request 5 on there is
  // silence. Pings must not count as requests: the ping after the first ask would otherwise make
  // the second ask number 3 and show node 7 too early.
  EXPECT_EQ(ask(), V{"5"});
  EXPECT_EQ(ping("7"), "FAILED");  // not known yet
  EXPECT_EQ(ask(), V{"5"});
  EXPECT_EQ(ask(), V{"7"});
  EXPECT_EQ(ping("5"), "FAILED");
  EXPECT_EQ(ping("7"), "SUCCESS");
  EXPECT_EQ(ask(), V{"7"});
  EXPECT_EQ(ask(), V{"-"});
  // Node 7 is still in the last node list, but a silent adapter answers no pings either, not even
  // with FAILED.
  EXPECT_EQ(ping("7"), "-");
  EXPECT_EQ(ask(), V{"-"});

  // Requests count from 1, so 0 is refused, and the error has to give the full path to the member,
  // including its index in the list.
  auto bad = ParseScenario(R"({"zigbee": {"later": [{"from_request": 0}]}})");
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.status().message().find("zigbee.later[0].from_request"), std::string::npos);
}

// An adapter answers FAILED both for a node set up to fail and for one it does not know; only a
// node marked "silent" or a malformed request gets no answer.
TEST(HubSimTest, PingsAreAnsweredPerNode) {
  HubSim sim(MustParse(kScenario));
  struct Case {
    velmkit::VelmValue node;
    const char* status;  // nullptr: no answer
  };
  const Case cases[] = {
      {std::string("5"), "SUCCESS"}, {std::string("14"), "FAILED"},
      {std::string("15"), nullptr},  {std::string("99"), "FAILED"},  // unknown to the adapter
      {int64_t{5}, nullptr},                                         // not a text value
  };
  for (const auto& c : cases) {
    // NewMessage takes the type name and the value separately, so the last case can claim "string"
    // while carrying the integer 5. It must stay unanswered although a node with address "5"
    // exists.
    auto req = velmkit::NewMessage("cmd.ping.send", "zwave-ad", "string", c.node);
    auto out = sim.Handle("pt:j1/mt:cmd/rt:ad/rn:zw/ad:1", req);
    if (c.status == nullptr) {
      // DescribeValue is used for the failure text because the node value is not a string in each
      // case.
      EXPECT_TRUE(out.empty()) << velmkit::DescribeValue(c.node);
      continue;
    }
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].topic, "pt:j1/mt:evt/rt:ad/rn:zw/ad:1");
    VelmMessage got = OnTheWire(out[0]);
    EXPECT_EQ(got.Type, "evt.ping.report");
    EXPECT_EQ(got.Service, "zwave-ad");
    auto map = got.GetStrMapValue();
    ASSERT_TRUE(map.ok());
    // The std::get holds only because the integer case expects no answer and has left the loop
    // above. A new case with a non-text node and a status would throw here.
    EXPECT_EQ(*map,
              (velmkit::StrMap{{"address", std::get<std::string>(c.node)}, {"status", c.status}}));
  }
}

// Battery and siren commands go to a device topic whose address is the node address with "_0"
// added. A node without that service, or an unknown node such as 77, gives no answer, whereas a
// ping to an unknown node gives FAILED.
TEST(HubSimTest, DeviceServicesAnswerBatteryAndSirenCommands) {
  HubSim sim(MustParse(kScenario));
  struct Case {
    const char* topic;
    VelmMessage req;
    // When this is null the loop only checks for silence, and the two members below are not read.
    const char* want_topic;  // nullptr: no answer
    const char* want_type;
    velmkit::VelmValue want_value;
  };
  const Case cases[] = {
      {"pt:j1/mt:cmd/rt:dev/rn:zw/ad:1/sv:battery/ad:12_0",
       velmkit::NewStringMessage("cmd.lvl.get_report", "battery", ""),
       "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:battery/ad:12_0", "evt.lvl.report", int64_t{86}},
      {"pt:j1/mt:cmd/rt:dev/rn:zw/ad:1/sv:battery/ad:5_0",
       velmkit::NewStringMessage("cmd.lvl.get_report", "battery", ""),
       nullptr,
       "",
       {}},
      {"pt:j1/mt:cmd/rt:dev/rn:zw/ad:1/sv:siren_ctrl/ad:12_0",
       velmkit::NewStringMessage("cmd.mode.set", "siren_ctrl", "off", std::nullopt,
                                 velmkit::Tags{"bulk"}),
       "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:siren_ctrl/ad:12_0", "evt.mode.report",
       std::string("off")},
      {"pt:j1/mt:cmd/rt:dev/rn:zw/ad:1/sv:siren_ctrl/ad:14_0",
       velmkit::NewStringMessage("cmd.mode.set", "siren_ctrl", "off"),
       nullptr,
       "",
       {}},
      {"pt:j1/mt:cmd/rt:dev/rn:zw/ad:1/sv:battery/ad:77_0",
       velmkit::NewStringMessage("cmd.lvl.get_report", "battery", ""),
       nullptr,
       "",
       {}},
  };
  for (const auto& c : cases) {
    auto out = sim.Handle(c.topic, c.req);
    if (c.want_topic == nullptr) {
      EXPECT_TRUE(out.empty()) << c.topic;
      continue;
    }
    ASSERT_EQ(out.size(), 1u) << c.topic;
    EXPECT_EQ(out[0].topic, c.want_topic);
    VelmMessage got = OnTheWire(out[0]);
    EXPECT_EQ(got.Type, c.want_type);
    // Compares the held type as well as the value: the battery level must come back from JSON as
    // an int64_t 86, not as a string or a floating-point number.
    EXPECT_EQ(got.Value, c.want_value);
  }
}

// A hub-core request exactly as the service sends it.
VelmMessage SiteRequest(const std::string& components) {
  // The components text is pasted in as it stands, so it must be a valid JSON array. For
  // ["device"] the end of the record becomes "param":{"components":["device"]}} with both objects
  // closed.
  auto value = velmkit::Record{R"({"cmd":"get","component":null,"param":{"components":)" +
                               components + "}}"};
  auto req = velmkit::NewMessage("cmd.pd7.request", "nexus", "object", value);
  // The hub core answers on the topic named here, so program tests must subscribe to the same one
  // before they send.
  req.ResponseToTopic = "pt:j1/mt:rsp/rt:app/rn:wary-fox/ad:1";
  req.Source = "wary-fox";
  return req;
}

// The same request as the hub core reads it.
VelmMessage ReceivedSiteRequest(const std::string& components) {
  // The topic is left empty because OnTheWire reads only the message.
  return OnTheWire({"", SiteRequest(components)});
}

// Covers the request and answer pair with the hub core: where the answer goes, how it names its
// request, which components it holds, and when there is none.
TEST(HubSimTest, HubCoreAnswersOnTheResponseTopicWithTheRequestUid) {
  Scenario s = MustParse(kScenario);
  HubSim sim(s);
  VelmMessage req = ReceivedSiteRequest(R"(["device"])");
  auto out = sim.Handle("pt:j1/mt:cmd/rt:app/rn:nexus/ad:1", req);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].topic, "pt:j1/mt:rsp/rt:app/rn:wary-fox/ad:1");
  VelmMessage got = OnTheWire(out[0]);
  // The answer must carry the UID of the request as received; a client matches answers to its
  // requests by this field.
  EXPECT_EQ(got.CorrelationID, req.UID);
  EXPECT_EQ(got.Service, "nexus");
  auto resp = velmkit::primevelm::VelmToResponse(got);
  ASSERT_TRUE(resp.ok()) << resp.status().message();
  EXPECT_TRUE(resp->Success);
  ASSERT_EQ(resp->GetDevices().size(), 1u);
  EXPECT_EQ(resp->GetDevices()[0].Velm.Adapter, "zigbee");
  EXPECT_EQ(resp->Param.count("room"), 0u);  // only what was asked for

  // Asked for components it has and has not.
  out = sim.Handle("pt:j1/mt:cmd/rt:app/rn:nexus/ad:1", ReceivedSiteRequest(R"(["room","mode"])"));
  // "mode" is not in the scenario's site. The hub core still answers, with the room it has and
  // with "mode" left out of the parameters.
  ASSERT_EQ(out.size(), 1u);
  resp = velmkit::primevelm::VelmToResponse(OnTheWire(out[0]));
  ASSERT_TRUE(resp.ok());
  EXPECT_EQ(resp->GetRooms().size(), 1u);
  EXPECT_EQ(resp->Param.count("mode"), 0u);

  // No response topic, a silent or failing hub core.
  VelmMessage no_reply = ReceivedSiteRequest(R"(["device"])");
  // Without a response topic there is nowhere to send the answer, so the request is dropped rather
  // than answered on a default topic.
  no_reply.ResponseToTopic.clear();
  EXPECT_TRUE(sim.Handle("pt:j1/mt:cmd/rt:app/rn:nexus/ad:1", no_reply).empty());
  s.nexus.success = false;
  HubSim failing(s);
  out = failing.Handle("pt:j1/mt:cmd/rt:app/rn:nexus/ad:1", req);
  ASSERT_EQ(out.size(), 1u);
  // A failing hub core still sends a well-formed answer, with Success false; it differs from a
  // silent one, which sends nothing.
  EXPECT_FALSE(velmkit::primevelm::VelmToResponse(OnTheWire(out[0]))->Success);
  // success is still false from the step above, so this also shows that silence wins over a
  // failure answer.
  s.nexus.silent = true;
  HubSim silent(s);
  EXPECT_TRUE(silent.Handle("pt:j1/mt:cmd/rt:app/rn:nexus/ad:1", req).empty());
}

TEST(HubSimTest, TimedEventsFireOncePerPeriod) {
  HubSim sim(MustParse(kScenario));
  using std::chrono::seconds;
  // Each call hands out the events due up to that second and marks them as sent, so the calls
  // below must run in rising time order. The text joins type and topic so that one comparison
  // checks both.
  auto types = [&](int s) {
    std::vector<std::string> t;
    for (const auto& o : sim.DueEvents(seconds(s))) t.push_back(o.msg.Type + "@" + o.topic);
    return t;
  };
  const std::string lvl = "evt.lvl.report@pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:battery/ad:12_0";
  const std::string alarm = "evt.alarm.report@pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:alarm_power/ad:5_0";
  // An event with a period and no "after" is due at once, at second 0, and not only after the
  // first full period.
  EXPECT_EQ(types(0), std::vector<std::string>{lvl});
  EXPECT_TRUE(types(4).empty());
  EXPECT_EQ(types(5), std::vector<std::string>{lvl});
  // The alarm due at 10 and the level report due at 10 both come out at 12, in the order the
  // scenario lists them.
  EXPECT_EQ(types(12), (std::vector<std::string>{alarm, lvl}));  // a missed period fires once
  EXPECT_TRUE(types(14).empty());
  // The period stays on multiples of 5 s. Had it been counted from the late call at 12, the next
  // report would come at 17 and this line would find nothing.
  EXPECT_EQ(types(15), std::vector<std::string>{lvl});
  auto out = sim.DueEvents(seconds(20));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(OnTheWire(out[0]).Value, velmkit::VelmValue(int64_t{40}));
  EXPECT_EQ(out[0].msg.Version, "1");
}

// Walks one hub through changes given in different time forms: "60s", "1m" and "0.5h" as text and
// 120 as plain seconds. A change applies from its exact second on, which is why the steps sit on
// 60, 120 and 150.
TEST(HubSimTest, NodesAndAdaptersChangeWithTheTimeSinceStart) {
  util::FakeClock clock;
  HubSim sim(MustParse(R"({
    "zwave": {"nodes": [
      {"address": "5", "changes": [{"after": "60s", "ping": "silent"}, {"after": 120, "ping": "SUCCESS"}]},
      {"address": "12", "battery": 86, "siren": true,
       "changes": [{"after": "1m", "battery": 20, "siren_answers": 2}, {"after": "0.5h", "battery": null}]},
      {"address": "7", "changes": [{"after": "45s", "sends": false}, {"after": "100s", "sends": true}]}],
      "later": [{"after": "150s", "silent": true}]},
    "events": [{"every": 10, "topic": "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:sensor_temp/ad:7_0",
                "type": "evt.sensor.report", "serv": "sensor_temp", "val_t": "float", "val": 20.5}]})"),
             &clock);
  auto ping = [&](const char* node) {
    auto out = sim.Handle("pt:j1/mt:cmd/rt:ad/rn:zw/ad:1",
                          velmkit::NewStringMessage("cmd.ping.send", "zwave-ad", node));
    return out.empty() ? std::string("-") : OnTheWire(out[0]).GetStrMapValue()->at("status");
  };
  auto battery = [&]() -> std::string {
    auto out = sim.Handle("pt:j1/mt:cmd/rt:dev/rn:zw/ad:1/sv:battery/ad:12_0",
                          velmkit::NewStringMessage("cmd.lvl.get_report", "battery", ""));
    // Separates a missing answer, shown as "-", from a level, shown as text such as "86".
    return out.empty() ? "-" : velmkit::DescribeValue(OnTheWire(out[0]).Value);
  };
  // Returns the number of answers, because "siren_answers": 2 makes node 12 answer one command
  // twice.
  auto sirens = [&](const char* node) {
    return sim
        .Handle(std::string("pt:j1/mt:cmd/rt:dev/rn:zw/ad:1/sv:siren_ctrl/ad:") + node + "_0",
                velmkit::NewStringMessage("cmd.mode.set", "siren_ctrl", "off"))
        .size();
  };
  // DueEvents takes the time from the simulator's own clock here, so events and node changes use
  // the same start.
  auto events = [&] { return sim.DueEvents(sim.Elapsed()).size(); };
  struct Step {
    int at_s;
    const char* ping5;
    const char* ping7;
    const char* battery12;
    size_t sirens12;
    size_t events;
  };
  // Node 7 does not send from 45 s to 100 s, so the steps at 59 and 60 see no event although
  // periods were due at 50 and 60, and its ping at 59 goes unanswered. At 44 the reports due at
  // 10, 20, 30 and 40 come out as one.
  const Step steps[] = {
      {0, "SUCCESS", "SUCCESS", "86", 1, 1},
      {44, "SUCCESS", "SUCCESS", "86", 1, 1},
      {59, "SUCCESS", "-", "86", 1, 0},
      {60, "-", "-", "20", 2, 0},
      {101, "-", "SUCCESS", "20", 2, 1},
      {120, "SUCCESS", "SUCCESS", "20", 2, 1},
      {150, "-", "-", "-", 0, 1},  // the adapter falls silent; timed events go on
  };
  int now_s = 0;
  for (const Step& st : steps) {
    SCOPED_TRACE(st.at_s);
    // The steps hold absolute seconds and the clock moves by differences: from 44 to 59 it
    // advances 15 s. The steps must therefore stay in rising order.
    clock.Advance(std::chrono::seconds(st.at_s - now_s));
    now_s = st.at_s;
    EXPECT_EQ(ping("5"), st.ping5);
    EXPECT_EQ(ping("7"), st.ping7);
    EXPECT_EQ(battery(), st.battery12);
    EXPECT_EQ(sirens("12"), st.sirens12);
    EXPECT_EQ(events(), st.events);
  }
  // Node 12's battery answers stop at half an hour even with the adapter back.
  HubSim later(MustParse(R"({"zwave": {"nodes": [{"address": "12", "battery": 86,
      "changes": [{"after": "0.5h", "battery": null}]}]}})"),
               &clock);
  // At 150 s above, the battery answer was missing because the whole adapter was silent. This
  // second hub has no silent adapter, so the null level after 1800 s is the only reason left for
  // no answer.
  clock.Advance(std::chrono::minutes(30));
  EXPECT_TRUE(later
                  .Handle("pt:j1/mt:cmd/rt:dev/rn:zw/ad:1/sv:battery/ad:12_0",
                          velmkit::NewStringMessage("cmd.lvl.get_report", "battery", ""))
                  .empty());
}

// Each bad text must be refused with a message that contains the path of the member at fault, so
// that an author of a scenario can find it.
TEST(HubSimTest, BadScenariosNameTheMember) {
  struct Case {
    const char* text;
    const char* want;
  };
  // A "later" entry needs exactly one of "after" and "from_request"; giving both and giving
  // neither lead to the same kind of error. Unknown keys are refused too, which catches
  // misspellings such as "silence" or "pong".
  const Case cases[] = {
      {R"({"zwave": {"nodes": [{"hash": "x"}]}})", "zwave.nodes[0].address"},
      {R"({"zwave": {"nodes": [{"address": "5", "battery": "full"}]}})", "zwave.nodes[0].battery"},
      {R"({"zigbee": {"nodes": {}}})", "zigbee.nodes"},
      {R"({"zwave": {"silence": true}})", "zwave.silence: unknown key"},
      {R"({"nexus": {"site": []}})", "nexus.site"},
      {R"({"events": [{"topic": "t", "type": "x", "val_t": "int", "val": "7"}]})", "events[0].val"},
      {R"({"events": [{"topic": "t", "type": "x", "val_t": "int_map", "val": 7}]})",
       "events[0].val"},
      {R"({"events": [{"topic": "t", "type": "x", "val_t": "decimal", "val": 7}]})",
       "unknown val_t"},
      {R"({"events": [{"type": "x"}]})", "events[0]"},
      {R"({"events": [{"topic": "t", "type": "x", "after": -1}]})", "events[0].after"},
      {R"({"zwave": )", "scenario"},
      {R"({"zwave": {"nodes": [{"address": "5", "changes": {}}]}})", "zwave.nodes[0].changes"},
      {R"({"zwave": {"nodes": [{"address": "5", "changes": [{"ping": "silent"}]}]}})",
       "zwave.nodes[0].changes[0].after: required"},
      {R"({"zwave": {"nodes": [{"address": "5", "changes": [{"after": "5x"}]}]}})",
       "zwave.nodes[0].changes[0].after: expected seconds"},
      {R"({"zwave": {"nodes": [{"address": "5", "changes": [{"after": "-5s"}]}]}})",
       "zwave.nodes[0].changes[0].after"},
      {R"({"zigbee": {"nodes": [{"address": "5", "changes": [{"after": 1, "pong": 1}]}]}})",
       "zigbee.nodes[0].changes[0].pong: unknown key"},
      {R"({"zwave": {"nodes": [{"address": "5", "changes": [{"after": 1, "battery": "low"}]}]}})",
       "zwave.nodes[0].changes[0].battery"},
      {R"({"zwave": {"nodes": [{"address": "5", "sends": "no"}]}})", "zwave.nodes[0].sends"},
      {R"({"zwave": {"later": [{"after": 5, "from_request": 2}]}})",
       "zwave.later[0]: expected one"},
      {R"({"zwave": {"later": [{"silent": true}]}})", "zwave.later[0]: expected one"},
  };
  for (const auto& c : cases) {
    auto s = ParseScenario(c.text);
    // Stops at the first text that is wrongly accepted, since there is no error message to search
    // in that case.
    ASSERT_FALSE(s.ok()) << c.text;
    EXPECT_NE(s.status().message().find(c.want), std::string::npos)
        << c.text << " -> " << s.status().message();
  }
}

// Loads the example from the source tree, so a change to the scenario format that the example does
// not follow fails here.
TEST(HubSimTest, ExampleScenarioLoads) {
  auto s = LoadScenario(WARYFOX_SOURCE_DIR "/examples/hubsim-scenario.json");
  ASSERT_TRUE(s.ok()) << s.status().message();
  EXPECT_FALSE(s->zwave.nodes.empty());
  EXPECT_FALSE(s->events.empty());
}

// A generated hub, seen through its node lists and what it sends.
class GeneratedHubTest : public ::testing::Test {
 protected:
  static Scenario Make(const GenerateOptions& o) {
    Scenario s;
    auto st = Generate(o, s);
    EXPECT_TRUE(st.ok()) << st.message();
    return s;
  }
  // Joins the features of a hub into one string so that two hubs compare with one check. Changes
  // count by their times, events by topic and time, and a node without a battery adds -1.
  static std::string Fingerprint(const Scenario& s) {
    std::string f;
    for (const SimAdapter* a : {&s.zwave, &s.zigbee}) {
      for (const SimNode& n : a->nodes) {
        f += n.report.dump() + n.ping + (n.sends ? "+" : "-") +
             std::to_string(n.battery.value_or(-1));
        for (const NodeChange& c : n.changes) f += "@" + std::to_string(c.after.count());
      }
    }
    for (const TimedEvent& e : s.events) f += e.topic + std::to_string(e.after.count());
    for (const LoadTarget& t : s.load.targets) f += t.topic;
    return f;
  }
  // Returns an empty list when there is no answer, so callers that test a condition on each status
  // must also check that the list is not empty.
  static std::vector<std::string> NodeList(HubSim& sim, const char* rn) {
    auto out = sim.Handle(std::string("pt:j1/mt:cmd/rt:ad/rn:") + rn + "/ad:1",
                          velmkit::NewNullMessage("cmd.network.get_all_nodes", "x"));
    std::vector<std::string> statuses;
    if (out.size() == 1) {
      for (const auto& n : RawValue(OnTheWire(out[0]))) statuses.push_back(n["status"]);
    }
    return statuses;
  }
  // Any answer counts, FAILED included; only silence gives false. It asks the Z-Wave adapter, so
  // the node must be a Z-Wave address.
  static bool Answers(HubSim& sim, const std::string& node) {
    return !sim.Handle("pt:j1/mt:cmd/rt:ad/rn:zw/ad:1",
                       velmkit::NewStringMessage("cmd.ping.send", "zwave-ad", node))
                .empty();
  }
};

// Checks that the seed alone decides the hub and that the shares turn into exact counts: of 2000
// devices, 2 % silent gives 40 and 10 % flapping gives 200.
TEST_F(GeneratedHubTest, SameSeedSameHubAndTheMixAsAnnounced) {
  GenerateOptions o{.devices = 2000,
                    .seed = 7,
                    .flapping = 0.10,
                    .silent = 0.02,
                    .recover_after = std::chrono::minutes(20)};
  Scenario a = Make(o), b = Make(o);
  EXPECT_EQ(Fingerprint(a), Fingerprint(b));
  // The seed stays 8 from here on; the scenario text further down uses seed 8 as well and is
  // compared with this same set of options.
  o.seed = 8;
  EXPECT_NE(Fingerprint(a), Fingerprint(Make(o)));

  std::map<std::string, int> kinds;
  int silent = 0, flapping = 0;
  for (const SimAdapter* adapter : {&a.zwave, &a.zigbee}) {
    for (const SimNode& n : adapter->nodes) {
      // Z-Wave reports name the product in "hash" and Zigbee reports in "product_hash", so the
      // second is the fallback for the first.
      std::string hash = n.report.value("hash", n.report.value("product_hash", ""));
      std::string kind = adapter == &a.zwave ? "zw " : "zb ";
      if (hash == kFlirSmokeHash || hash == kAcSmokeHash) {
        kind += "smoke";
        // Smoke sensors must have a siren and a battery level, or the siren and battery commands
        // would get no answer from them.
        EXPECT_TRUE(n.siren);
        EXPECT_TRUE(n.battery.has_value());
      } else {
        kind += n.report["power_source"].get<std::string>();
      }
      ++kinds[kind];
      if (!n.sends) ++silent;
      // Before the recovery a flapping node falls silent at least once.
      if (n.sends && !n.changes.empty() && n.changes.front().after < *o.recover_after) ++flapping;
    }
  }
  // Flapping smoke sensors flap with alarms rather than with silence.
  std::set<std::string> alarmed;
  for (const TimedEvent& e : a.events) {
    // A set of topics counts each sensor once, however many alarms it has planned before the
    // recovery.
    if (e.type == "evt.alarm.report" && e.after < *o.recover_after) alarmed.insert(e.topic);
  }
  // The five groups add up to 1300 Z-Wave and 700 Zigbee nodes, 2000 in all.
  EXPECT_EQ(kinds, (std::map<std::string, int>{{"zw ac", 600},
                                               {"zw battery", 400},
                                               {"zw smoke", 300},
                                               {"zb ac", 300},
                                               {"zb battery", 400}}));
  EXPECT_EQ(silent, 40);
  EXPECT_GT(alarmed.size(), 0u);
  // Flapping nodes and alarmed smoke sensors are two forms of the same share, so only their sum
  // has to be 200.
  EXPECT_EQ(flapping + static_cast<int>(alarmed.size()), 200);
  EXPECT_EQ(a.load.targets.size(), 2000u);
  // A find result of 0 means that the description starts with this text; what follows it is left
  // open.
  EXPECT_EQ(DescribeGenerated(o).find("generated 2000 devices (Z-Wave: 600 mains, 400 battery, "
                                      "300 smoke sensors; Zigbee: 300 mains, 400 battery), "
                                      "40 silent, 200 flapping"),
            0u);

  // The scenario's own member gives the same hub; bad options are named.
  auto parsed = ParseScenario(R"({"generate": {"devices": 2000, "seed": 8, "flapping": 10,
      "silent": 2, "recover_after": "20m"}})");
  ASSERT_TRUE(parsed.ok()) << parsed.status().message();
  // The scenario writes shares in percent and times as text, while the options hold fractions and
  // durations: 10 stands for 0.10 and "20m" for 20 minutes. Both ways must give the same hub.
  EXPECT_EQ(Fingerprint(*parsed), Fingerprint(Make(o)));
  struct Bad {
    const char* text;
    const char* want;
  };
  // The third case has two shares that are valid alone but make 110 % together, so the sum needs
  // its own check.
  for (const Bad& c :
       {Bad{R"({"generate": {"devices": 0}})", "generate.devices"},
        Bad{R"({"generate": {"devices": 5, "flapping": 150}})", "generate.flapping"},
        Bad{R"({"generate": {"devices": 5, "flapping": 60, "silent": 50}})", "add up to 100%"},
        Bad{R"({"generate": {"devices": 5, "event_rate": -1}})", "generate.event_rate"},
        Bad{R"({"generate": {"devices": 5, "nodes": 5}})", "generate.nodes"}}) {
    auto s = ParseScenario(c.text);
    ASSERT_FALSE(s.ok()) << c.text;
    EXPECT_NE(s.status().message().find(c.want), std::string::npos) << s.status().message();
  }
}

TEST_F(GeneratedHubTest, TheLoadKeepsItsRateFromSendingNodes) {
  // Wake-ups off: only the load's own events are counted here.
  GenerateOptions o{.devices = 50,
                    .event_rate = 10,
                    .flapping = 0,
                    .silent = 0.2,
                    .recover_after = {},
                    .wakeups = false};
  util::FakeClock clock;
  Scenario s = Make(o);
  HubSim sim(s, &clock);
  std::set<std::string> silent_topics;
  // A load target knows a topic and an address but not whether its node sends, so each target is
  // matched to its node by adapter and address.
  for (size_t i = 0; i < s.load.targets.size(); ++i) {
    const LoadTarget& t = s.load.targets[i];
    const auto& nodes = t.adapter == "zw" ? s.zwave.nodes : s.zigbee.nodes;
    for (const SimNode& n : nodes) {
      if (n.address == t.address && !n.sends) silent_topics.insert(t.topic);
    }
  }
  // 20 % of 50 devices gives 10 silent ones. The exact count also shows that each has a topic of
  // its own, without which the check below could pass by looking for too few.
  ASSERT_EQ(silent_topics.size(), 10u);
  // 100 s in steps of 100 ms: about 1000 picks, a fifth of them silent.
  size_t sent = 0;
  for (int step = 1; step <= 1000; ++step) {
    clock.Advance(std::chrono::milliseconds(100));
    for (const Outgoing& out : sim.DueEvents(sim.Elapsed())) {
      ++sent;
      EXPECT_EQ(silent_topics.count(out.topic), 0u) << out.topic;
      EXPECT_EQ(velmkit::NewAddressFromString(out.topic)->ResourceType, "dev");
    }
  }
  // Of about 1000 picks a fifth fall on silent nodes and send nothing, which leaves about 800. The
  // picks are spread by chance, so the limits leave 100 on either side.
  EXPECT_GT(sent, 700u);
  EXPECT_LT(sent, 900u);
  // A caller an hour late gets at most one second's worth.
  clock.Advance(std::chrono::hours(1));
  // At 10 events a second, one second's worth is 10. Without this limit an hour's gap would
  // release some 36000 events at once.
  EXPECT_LE(sim.DueEvents(sim.Elapsed()).size(), 10u);
}

// With the load off and no recovery, 10 % of the nodes stay silent for the whole run, and what the
// others send besides alarms must come from their wake-ups.
TEST_F(GeneratedHubTest, SleepingNodesWakeUpAtTheirIntervalWhileTheySend) {
  // No load: every device event here is a wake-up.
  GenerateOptions o{
      .devices = 200, .event_rate = 0, .flapping = 0.2, .silent = 0.1, .recover_after = {}};
  util::FakeClock clock;
  Scenario s = Make(o);
  HubSim sim(s, &clock);
  // What is expected of one sleeping node and the times at which its events were seen. "flaps" is
  // set for a node with planned changes, which may miss wake-ups.
  struct Watched {
    util::Duration every{0};
    bool sends = true;
    bool flaps = false;
    std::vector<util::Duration> seen;
  };
  std::map<std::string, Watched> by_topic;  // the node's load topic
  for (const LoadTarget& t : s.load.targets) {
    const auto& nodes = t.adapter == "zw" ? s.zwave.nodes : s.zigbee.nodes;
    for (const SimNode& n : nodes) {
      if (n.address != t.address) continue;
      const auto& r = n.report;
      // The two adapters use different names for the interval, and both hold seconds as text. "0"
      // marks a node that does not sleep, so it is left out and must send nothing in this test.
      std::string every = r.contains("wakeup_int") ? r["wakeup_int"].get<std::string>()
                                                   : r["wakeup_interval"].get<std::string>();
      if (every != "0") {
        by_topic[t.topic] = {
            std::chrono::seconds(std::stoll(every)), n.sends, !n.changes.empty(), {}};
      }
    }
  }
  // Makes sure that enough sleeping nodes were generated; the loops below would pass without
  // checking anything on an empty map.
  ASSERT_GT(by_topic.size(), 50u);
  // Three hours in steps of 5 s.
  for (int step = 1; step <= 3 * 720; ++step) {
    clock.Advance(std::chrono::seconds(5));
    for (const Outgoing& out : sim.DueEvents(sim.Elapsed())) {
      if (out.topic.find("/sv:alarm_") != std::string::npos) continue;  // flapping smoke sensors
      auto it = by_topic.find(out.topic);
      // A wake-up uses the node's load topic, so an event on any other topic comes from a node
      // that should be quiet, for example one on mains power.
      ASSERT_NE(it, by_topic.end()) << "not a sleeping node's event: " << out.topic;
      // Records the time of the step, not the time the wake-up was due, so an entry can be up to 5
      // s late. The checks below allow for that.
      it->second.seen.push_back(sim.Elapsed());
    }
  }
  int steady = 0;
  for (const auto& [topic, w] : by_topic) {
    if (!w.sends) {
      EXPECT_TRUE(w.seen.empty()) << topic << " is silent";
      continue;
    }
    if (w.flaps) continue;  // silent now and then: gaps allowed
    ++steady;
    // Never silent for longer than its interval (one step of slack).
    util::Duration last{0};
    ASSERT_FALSE(w.seen.empty()) << topic;
    // The first gap counts from the start of the hub. With an interval of 3600 s, a gap of 3605 s
    // still passes and the next step, 3610 s, fails.
    for (util::Duration at : w.seen) {
      EXPECT_LE(at - last, w.every + std::chrono::seconds(5)) << topic;
      last = at;
    }
    // Checks the stretch from the last event to the end of the run; without it a node that stopped
    // sending halfway would pass.
    EXPECT_LE(std::chrono::hours(3) - last, w.every + std::chrono::seconds(5)) << topic;
  }
  // Guards against a run in which silent and flapping nodes leave almost nothing to check.
  EXPECT_GT(steady, 30);
}

// Runs a troubled hub second by second past its recovery at 30 minutes. It first shows that nodes
// fell silent, went down and raised alarms, then that none of it is left one minute after the
// recovery.
TEST_F(GeneratedHubTest, AfterTheRecoveryEveryNodeAnswersAndEveryConditionClears) {
  GenerateOptions o{.devices = 300,
                    .seed = 3,
                    .event_rate = 20,
                    .flapping = 0.3,
                    .silent = 0.1,
                    .recover_after = std::chrono::minutes(30)};
  util::FakeClock clock;
  Scenario s = Make(o);
  HubSim sim(s, &clock);
  std::vector<std::string> zw_nodes;
  for (const SimNode& n : s.zwave.nodes) zw_nodes.push_back(n.address);
  auto all_answer = [&] {
    return std::all_of(zw_nodes.begin(), zw_nodes.end(),
                       [&](const std::string& a) { return Answers(sim, a); });
  };
  auto all_up = [&] {
    auto st = NodeList(sim, "zigbee");
    // all_of is true for an empty list, so a missing answer from the adapter has to be ruled out
    // first.
    return !st.empty() && std::all_of(st.begin(), st.end(), [](auto& x) { return x == "UP"; });
  };
  // The alarm state of every alarm topic, and which topics sent after the
  // recovery.
  std::map<std::string, bool> alarm_on;
  std::set<std::string> heard_after;
  int ac_offs = 0, covers_removed = 0;
  bool silent_seen = false, down_seen = false;
  // 1860 steps: 1800 s up to the recovery and 60 s after it, the time in which each node has to be
  // heard again.
  for (int s_ = 1; s_ <= 30 * 60 + 60; ++s_) {
    clock.Advance(std::chrono::seconds(1));
    for (const Outgoing& out : sim.DueEvents(sim.Elapsed())) {
      if (out.msg.Type == "evt.alarm.report") {
        auto m = std::get<velmkit::StrMap>(out.msg.Value);
        // "ac_off" counts as on whatever its status, while a removed cover counts only with status
        // "activ". Any other alarm report sets the topic to off.
        bool on = m["event"] == "ac_off" ||
                  (m["event"] == "tamper_removed_cover" && m["status"] == "activ");
        // The last report on a topic wins, so after the loop the map holds the state in which each
        // alarm ended.
        alarm_on[out.topic] = on;
        if (on) ++(m["event"] == "ac_off" ? ac_offs : covers_removed);
      } else if (s_ > 30 * 60) {
        // Only events other than alarms count as signs of life here, so a sensor that merely
        // clears its alarm has not been heard yet.
        heard_after.insert(out.topic);
      }
    }
    // Samples the hub at 300, 600, 900, 1200 and 1500 s. Second 1800 is left out because the
    // recovery has started by then.
    if (s_ % 300 == 0 && s_ < 30 * 60) {
      silent_seen = silent_seen || !all_answer();
      auto st = NodeList(sim, "zigbee");
      down_seen = down_seen || std::count(st.begin(), st.end(), "DOWN") > 0;
    }
  }
  // These four checks give the later ones their meaning: on a hub that never had trouble, "all
  // clear" would hold without any recovery.
  EXPECT_TRUE(silent_seen);
  EXPECT_TRUE(down_seen);
  EXPECT_GT(ac_offs, 0);
  EXPECT_GT(covers_removed, 0);
  EXPECT_TRUE(all_answer());
  EXPECT_TRUE(all_up());
  for (const auto& [topic, on] : alarm_on) EXPECT_FALSE(on) << topic << " still on";
  // Every node has sent a device event since the recovery.
  for (const LoadTarget& t : s.load.targets) EXPECT_EQ(heard_after.count(t.topic), 1u) << t.topic;
}

// The hubsim program on a real broker.
class HubSimProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(broker_.Start().ok()) << broker_.Log();
    scenario_path_ = broker_.dir() + "/scenario.json";
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // program is started.
    std::ofstream(scenario_path_) << kScenario;
  }
  void TearDown() override {
    // Cleans up when a test ends early or never stops the program itself. SIGKILL cannot be
    // ignored, so the wait that follows ends, and no child is left behind.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  void StartHubsim(std::vector<std::string> args = {}) {
    // Arguments given by a test replace the scenario option instead of adding to it, so a
    // generated hub runs without the default scenario file.
    if (args.empty()) args = {"-s", scenario_path_};
    args.insert(args.begin(), {WARYFOX_BINARY_DIR "/bin/hubsim", "-q", "-b", broker_.Uri()});
    // argv holds pointers into the strings of args, so args must not change after this loop. execv
    // also needs the null pointer at the end of the list.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      execv(argv[0], argv.data());
      // Reached only when execv fails. _exit ends the child at once, without running the test
      // program's exit handlers a second time or going on with the tests.
      _exit(127);
    }
  }
  // Publishes `req` until its answer (the message naming it in "corid")
  // arrives; hubsim subscribes shortly after it starts.
  std::optional<testsupport::PeerMessage> Exchange(testsupport::TestPeer& peer,
                                                   const std::string& topic,
                                                   const VelmMessage& req) {
    auto payload = req.SerializeToJson();
    EXPECT_TRUE(payload.ok());
    // Sends the same message, with the same UID, up to 50 times, since a request sent before
    // hubsim subscribes is lost. With 200 ms of quiet after each try it gives up after about 10 s.
    // Late answers to an earlier exchange carry another UID and are skipped.
    for (int i = 0; i < 50; ++i) {
      EXPECT_TRUE(peer.Publish(topic, *payload).ok());
      while (auto got = peer.Receive(std::chrono::milliseconds(200))) {
        if (velmkit::NewMessageFromBytes(got->payload).first.CorrelationID == req.UID) return got;
      }
    }
    return std::nullopt;
  }

  testsupport::TestBroker broker_;
  std::string scenario_path_;
  // -1 means that there is no child to clean up.
  pid_t pid_ = -1;
};

TEST_F(HubSimProgramTest, AnswersHubCoreAndAdapterRequestsAndStopsOnSignal) {
  StartHubsim();
  testsupport::TestPeer peer(broker_.Uri(), "service");
  ASSERT_TRUE(peer.status().ok()) << peer.status().message();
  // Subscribed before the request goes out, or the answer could pass before the peer listens.
  ASSERT_TRUE(peer.Subscribe("pt:j1/mt:rsp/rt:app/rn:wary-fox/ad:1").ok());

  // The request is passed in as built, because Exchange turns it into JSON itself.
  VelmMessage req = SiteRequest(R"(["device"])");
  auto got = Exchange(peer, "pt:j1/mt:cmd/rt:app/rn:nexus/ad:1", req);
  ASSERT_TRUE(got.has_value()) << "no hub-core answer";
  EXPECT_EQ(got->topic, "pt:j1/mt:rsp/rt:app/rn:wary-fox/ad:1");
  auto [answer, st] = velmkit::NewMessageFromBytes(got->payload);
  EXPECT_EQ(answer.Type, "evt.pd7.response");
  auto resp = velmkit::primevelm::VelmToResponse(answer);
  ASSERT_TRUE(resp.ok());
  EXPECT_EQ(resp->GetDevices().size(), 1u) << got->payload;

  ASSERT_TRUE(peer.Subscribe("pt:j1/mt:evt/rt:ad/rn:zw/ad:1").ok());
  auto ping = velmkit::NewStringMessage("cmd.ping.send", "zwave-ad", "5");
  got = Exchange(peer, "pt:j1/mt:cmd/rt:ad/rn:zw/ad:1", ping);
  ASSERT_TRUE(got.has_value());
  auto report = velmkit::NewMessageFromBytes(got->payload).first;
  EXPECT_EQ(report.Type, "evt.ping.report");
  EXPECT_EQ(report.GetStrMapValue()->at("status"), "SUCCESS");

  ASSERT_EQ(kill(pid_, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid_, &status, 0), pid_);
  // The child has been waited for, so its process ID may be reused. Clearing it keeps TearDown
  // from sending a signal to another process.
  pid_ = -1;
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(HubSimProgramTest, NodeChangesFollowRealTime) {
  // Node 5 stops answering pings 1.5 s after the start and answers again
  // from 3 s on.
  std::ofstream(scenario_path_) << R"({"zwave": {"nodes": [{"address": "5",
      "changes": [{"after": "1500ms", "ping": "silent"}, {"after": "3s", "ping": "SUCCESS"}]}]}})";
  StartHubsim();
  testsupport::TestPeer peer(broker_.Uri(), "service");
  ASSERT_TRUE(peer.status().ok()) << peer.status().message();
  ASSERT_TRUE(peer.Subscribe("pt:j1/mt:evt/rt:ad/rn:zw/ad:1").ok());
  // Each call sends a new ping and accepts only the answer with its UID, so a late answer to an
  // older ping does not count. No message for 300 ms means not answered.
  auto answered = [&] {
    auto ping = velmkit::NewStringMessage("cmd.ping.send", "zwave-ad", "5");
    EXPECT_TRUE(peer.Publish("pt:j1/mt:cmd/rt:ad/rn:zw/ad:1", *ping.SerializeToJson()).ok());
    while (auto got = peer.Receive(std::chrono::milliseconds(300))) {
      if (velmkit::NewMessageFromBytes(got->payload).first.CorrelationID == ping.UID) return true;
    }
    return false;
  };
  // Answered first (hubsim subscribes shortly after it starts), then
  // silent, then answered again.
  auto wait_for = [&](bool want) {
    // An unanswered try takes about 300 ms, so the silent phase of 1.5 s has room for several
    // tries.
    for (int i = 0; i < 40; ++i) {
      if (answered() == want) return true;
    }
    return false;
  };
  // The first answer has to come within the first 1.5 s. After 3 s the node answers for good, and
  // the wait for silence that follows could not succeed.
  ASSERT_TRUE(wait_for(true)) << "never answered";
  ASSERT_TRUE(wait_for(false)) << "never fell silent";
  ASSERT_TRUE(wait_for(true)) << "never answered again";
}

TEST_F(HubSimProgramTest, GeneratedHubOnTheBroker) {
  // 40 nodes with no silent ones, and 50 events a second so that both adapters are heard soon.
  StartHubsim({"--generate", "40", "--seed", "5", "--event-rate", "50", "--silent", "0%"});
  testsupport::TestPeer peer(broker_.Uri(), "service");
  ASSERT_TRUE(peer.status().ok()) << peer.status().message();
  ASSERT_TRUE(peer.Subscribe("pt:j1/mt:evt/rt:ad/+/ad:1").ok());
  size_t nodes = 0;
  for (const char* rn : {"zw", "zigbee"}) {
    auto got = Exchange(peer, std::string("pt:j1/mt:cmd/rt:ad/rn:") + rn + "/ad:1",
                        velmkit::NewNullMessage("cmd.network.get_all_nodes", "x"));
    ASSERT_TRUE(got.has_value()) << rn;
    nodes += RawValue(velmkit::NewMessageFromBytes(got->payload).first).size();
  }
  // The split between the adapters is left to the generator; only the sum of both lists is fixed.
  EXPECT_EQ(nodes, 40u);
  // The load: device events from both adapters' nodes.
  ASSERT_TRUE(peer.Subscribe("pt:j1/mt:evt/rt:dev/#").ok());
  std::set<std::string> adapters;
  // Ends as soon as both adapters are heard, and after about 40 s if nothing arrives.
  for (int i = 0; i < 400 && adapters.size() < 2; ++i) {
    if (auto got = peer.Receive(std::chrono::milliseconds(100))) {
      adapters.insert(velmkit::NewAddressFromString(got->topic)->ResourceName);
    }
  }
  EXPECT_EQ(adapters, (std::set<std::string>{"zw", "zigbee"}));

  // Bad options are refused with status 2.
  pid_t bad = fork();
  ASSERT_GE(bad, 0);
  if (bad == 0) {
    const char* bin = WARYFOX_BINARY_DIR "/bin/hubsim";
    // 80 % and 30 % make 110 %, which the option check refuses. The cast matters because execl
    // takes a variable argument list and needs a null of type char* at its end.
    execl(bin, bin, "--generate", "10", "--flapping", "80%", "--silent", "30%", (char*)nullptr);
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(waitpid(bad, &status, 0), bad);
  EXPECT_TRUE(WIFEXITED(status));
  // A binary that could not be started would give 127, so status 2 shows that the program itself
  // refused the options.
  EXPECT_EQ(WEXITSTATUS(status), 2);
}

// --version prints the program and its version, whatever else is given.
TEST(HubSimProgramVersionTest, VersionLine) {
  // The scenario file named here need not exist, since --version comes first. Standard error is
  // joined to the output, so a complaint about the file would break the exact comparison below.
  FILE* p = popen(WARYFOX_BINARY_DIR "/bin/hubsim --version -s none.json 2>&1", "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[256];
  // Reads until the program closes its output, so pclose afterwards only has to collect the exit
  // status.
  for (size_t n; (n = fread(buf, 1, sizeof(buf), p)) > 0;) out.append(buf, n);
  int status = pclose(p);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << ": " << out;
  EXPECT_EQ(out, util::VersionLine("hubsim"));
}

}  // namespace
}  // namespace waryfox::hubsim
