// The daemon as a process on a mosquitto set up as examples/mosquitto/ says
// (its access list and its waryfox.conf), with hubsim playing the peers: the
// daemon's account is enough for all its work (loads, pings, alerts, API
// answers), only the operator account gets the service to run a siren sweep
// test, a resynchronisation or an answer, and no other account can take the
// daemon's login away.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/Eventually.h"
#include "tests/support/HubSimProcess.h"
#include "tests/support/ServiceProcess.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestBroker.h"
#include "tests/support/TestPeer.h"
#include "velmkit/VelmMessage.h"

namespace waryfox {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;
using testsupport::ServiceProcess;
using testsupport::TestPeer;

constexpr const char* kEventTopic = "pt:j1/mt:evt/rt:app/rn:wary_fox/ad:1";
constexpr const char* kRequestTopic = "pt:j1/mt:cmd/rt:app/rn:wary_fox/ad:1";
constexpr const char* kDaemonId = "waryfox-acl";
// The hub's accounts of the example list, none of them an operator.
const std::vector<std::string> kHubAccounts = {"zw", "zigbee", "nexus", "clbridge"};

// hubsim plays the adapters, the hub core and the cloud bridge over one
// connection, so it logs in with one account holding what their accounts of
// the example list hold together.
constexpr const char* kHubSimAccount = R"(
user hubsim
topic read pt:j1/mt:cmd/rt:ad/rn:zw/ad:1
topic read pt:j1/mt:cmd/rt:ad/rn:zigbee/ad:1
topic read pt:j1/mt:cmd/rt:dev/rn:zw/ad:1/#
topic read pt:j1/mt:cmd/rt:app/rn:nexus/ad:1
topic write pt:j1/mt:evt/rt:ad/rn:zw/ad:1
topic write pt:j1/mt:evt/rt:ad/rn:zigbee/ad:1
topic write pt:j1/mt:evt/rt:dev/rn:zw/ad:1/#
topic write pt:j1/mt:rsp/rt:app/+/ad:1
topic write pt:j1/mt:evt/rt:app/rn:clbridge/ad:1

# A second operator, who follows the service's events and availability.
user watcher
topic write pt:j1/mt:cmd/rt:app/rn:wary_fox/ad:1
topic read pt:j1/mt:evt/rt:app/rn:wary_fox/ad:1
topic read waryfox/availability/#

# Sees what the daemon sends to the adapters and their devices.
user radiowatch
topic read pt:j1/mt:cmd/rt:ad/rn:zw/ad:1
topic read pt:j1/mt:cmd/rt:ad/rn:zigbee/ad:1
topic read pt:j1/mt:cmd/rt:dev/rn:zw/ad:1/#
)";

// The daemon's subscriptions: the example configuration's, which the list
// grants, and the hub core's answers, which it subscribes itself.
const std::vector<std::string> kDaemonHears = {
    "pt:j1/mt:evt/rt:ad/rn:zw/ad:1",        "pt:j1/mt:evt/rt:ad/rn:zigbee/ad:1",
    "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/#",     "pt:j1/mt:evt/rt:dev/rn:zigbee/ad:1/#",
    "pt:j1/mt:evt/rt:app/rn:clbridge/ad:1", kRequestTopic,
    "pt:j1/mt:rsp/rt:app/rn:wary-fox/ad:1"};

std::vector<std::string> Split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, sep)) parts.push_back(part);
  return parts;
}

// Whether an MQTT topic filter ("+", "#") covers a topic.
bool Covers(const std::string& filter, const std::string& topic) {
  auto f = Split(filter, '/'), t = Split(topic, '/');
  for (size_t i = 0; i < f.size(); i++) {
    if (f[i] == "#") return true;
    if (i >= t.size() || (f[i] != "+" && f[i] != t[i])) return false;
  }
  return f.size() == t.size();
}

// The topics `account` may publish on under a mosquitto access list: its
// "topic write"/"topic readwrite" lines and every "pattern" line for
// writing, "%u" and "%c" being the account (its client id under
// use_username_as_clientid). Each "+" level becomes each of the resource
// names the daemon could hear there, each "#" a device's service.
std::vector<std::string> WritableTopics(const std::string& acl, const std::string& account) {
  std::vector<std::string> filters;
  std::string user;
  for (const std::string& raw : Split(acl, '\n')) {
    std::istringstream line(raw);
    std::vector<std::string> words;
    for (std::string w; line >> w;) words.push_back(w);
    if (words.empty() || words[0][0] == '#') continue;
    if (words[0] == "user" && words.size() == 2) user = words[1];
    if ((words[0] != "topic" && words[0] != "pattern") || words.size() < 2) continue;
    const std::string access = words.size() == 3 ? words[1] : "readwrite";
    if (access != "write" && access != "readwrite") continue;
    if (words[0] == "topic" && user != account) continue;
    std::string filter = words.back();
    for (const char* var : {"%u", "%c"}) {
      for (size_t at; (at = filter.find(var)) != std::string::npos;) filter.replace(at, 2, account);
    }
    filters.push_back(filter);
  }
  std::vector<std::string> topics;
  for (const std::string& filter : filters) {
    std::vector<std::string> made = {""};
    for (const std::string& level : Split(filter, '/')) {
      std::vector<std::string> options = {level};
      if (level == "+") options = {"rn:wary-fox", "rn:wary_fox"};
      if (level == "#") options = {"sv:alarm_power/ad:16_0"};
      std::vector<std::string> longer;
      for (const std::string& m : made) {
        for (const std::string& o : options) longer.push_back(m.empty() ? o : m + "/" + o);
      }
      made = longer;
    }
    topics.insert(topics.end(), made.begin(), made.end());
  }
  return topics;
}

// The lines of examples/mosquitto/waryfox.conf other than those the test
// broker sets itself (its listener, logins and access list).
std::string ExampleBrokerSettings() {
  std::string kept;
  for (const std::string& line :
       Split(testsupport::ReadAll(WARYFOX_SOURCE_DIR "/examples/mosquitto/waryfox.conf"), '\n')) {
    if (line.empty() || line[0] == '#') continue;
    const std::string key = line.substr(0, line.find(' '));
    if (key == "listener" || key == "allow_anonymous" || key == "password_file" ||
        key == "acl_file")
      continue;
    kept += line + "\n";
  }
  return kept;
}

// Node 5 a mains plug, node 16 a mains smoke sensor (through the policy
// below) that answers its siren command; a Zigbee plug; a hub-core device.
constexpr const char* kScenario = R"({
  "zwave": {"nodes": [
    {"address": "5", "hash": "zw_134_3_96", "power_source": "ac", "status": "UP",
     "wakeup_int": "0", "priority": 1, "ping": "SUCCESS"},
    {"address": "16", "hash": "zw_271_4099_5", "power_source": "ac", "status": "UP",
     "wakeup_int": "0", "priority": 2, "ping": "SUCCESS", "siren": true, "siren_delay_ms": 100}]},
  "zigbee": {"nodes": [
    {"address": "31", "product_hash": "zb_plug", "power_source": "dc", "status": "UP",
     "wakeup_interval": "0"}]},
  "nexus": {"site": {"device": [
    {"velm": {"adapter": "zwave-ad", "address": "40"}, "id": 9, "model": "zw_sensor",
     "param": {"batteryLevel": 80}}]}}})";

std::string Envelope(const std::string& type, const std::string& service,
                     const std::string& value_type, velmkit::VelmValue value) {
  auto json = velmkit::NewMessage(type, service, value_type, std::move(value)).SerializeToJson();
  EXPECT_TRUE(json.ok());
  return json.ok() ? *json : std::string();
}

// Messages of one of `types` that `peer` receives within `timeout`.
int CountReceived(TestPeer& peer, const std::set<std::string>& types, milliseconds timeout) {
  int n = 0;
  auto give_up = Clock::now() + timeout;
  while (Clock::now() < give_up) {
    auto got = peer.Receive(milliseconds(100));
    if (!got) continue;
    auto env = nlohmann::json::parse(got->payload, nullptr, false);
    if (env.is_object() && types.count(env.value("type", ""))) n++;
  }
  return n;
}

class AccessListTest : public ::testing::Test {
 protected:
  static testsupport::TestBrokerOptions BrokerOptions() {
    testsupport::TestBrokerOptions o;
    o.username = "waryfox";
    o.password = "fox-secret";
    o.more_users = {{"operator", "op-secret"},
                    {"watcher", "watch-secret"},
                    {"radiowatch", "radio-secret"},
                    {"hubsim", "sim-secret"}};
    for (const std::string& account : kHubAccounts) o.more_users.push_back({account, account});
    o.acl = testsupport::ReadAll(WARYFOX_SOURCE_DIR "/examples/mosquitto/acl") + kHubSimAccount;
    // The documented set-up; refused publishes are logged at debug level only.
    o.extra_config = ExampleBrokerSettings() + "log_type debug\n";
    return o;
  }

  void SetUp() override { ASSERT_TRUE(broker_.Start().ok()) << broker_.Log(); }

  std::unique_ptr<ServiceProcess> StartDaemon() {
    nlohmann::json c = {
        {"MqttServerURI", broker_.Uri()},
        {"MqttUsername", "waryfox"},
        {"MqttPassword", "fox-secret"},
        {"MqttClientId", kDaemonId},
        // The example configuration's subscriptions, which the list grants.
        {"Subscriptions",
         {"pt:j1/mt:evt/rt:ad/rn:zw/ad:1", "pt:j1/mt:evt/rt:ad/rn:zigbee/ad:1",
          "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/#", "pt:j1/mt:evt/rt:dev/rn:zigbee/ad:1/#",
          "pt:j1/mt:evt/rt:app/rn:clbridge/ad:1", kRequestTopic}},
        {"LogLevel", "debug"},
        {"DeviceProbeInterval", 1},
        {"PingInterval", 60},
        {"PingTimeout", 10},
        {"ZwDeviceSyncInterval", 600},
        {"ZigBeeDeviceSyncInterval", 600},
        {"NexusDeviceSyncInterval", 600},
        {"SiteDataLocation", dir_.path() + "/site"},
        // The packaged configuration's value: the last will and the
        // availability messages need the list's write line.
        {"AvailabilityTopic", "waryfox/availability"},
        {"CustomProductMonitoringPolicies",
         {{{"ProductHash", "zw_271_4099_5"}, {"MonitoringType", "ac_climax_smoke"}}}},
    };
    auto p = std::make_unique<ServiceProcess>(
        std::vector<std::string>{"-c", dir_.Write("config.json", c.dump())}, dir_.path());
    EXPECT_TRUE(p->WaitForStarted(seconds(30))) << p->Stderr();
    return p;
  }

  // Runs waryfox-cli as the operator; returns its standard output, and its
  // exit status in `status`.
  std::string Cli(const std::vector<std::string>& command, int* status) {
    std::vector<std::string> args = {"-h", "127.0.0.1", "-p", std::to_string(broker_.port()),
                                     "-u", "operator",  "-P", "op-secret"};
    args.insert(args.end(), command.begin(), command.end());
    ServiceProcess cli("waryfox-cli", args, dir_.path(), testsupport::CliTestEnv(dir_.path()));
    *status = cli.Wait(seconds(30));
    return cli.Stdout() + cli.Stderr();
  }

  static ::testing::AssertionResult WaitForLog(ServiceProcess& p, const std::string& text,
                                               seconds timeout) {
    return testsupport::Eventually([&] { return p.Stderr().find(text) != std::string::npos; },
                                   timeout, "the log line " + text);
  }

  static std::unique_ptr<TestPeer> Peer(const std::string& uri, const std::string& id,
                                        const std::string& user, const std::string& password) {
    auto peer = std::make_unique<TestPeer>(uri, id, user, password);
    EXPECT_TRUE(peer->status().ok()) << id << ": " << peer->status().message();
    return peer;
  }

  testsupport::TempDir dir_;
  testsupport::TestBroker broker_{BrokerOptions()};
};

TEST_F(AccessListTest, DaemonWorksUnderItsAccountAndOnlyOperatorsGetItToAct) {
  testsupport::HubSimProcess sim(dir_.path(), broker_.Uri(), kScenario, seconds(30),
                                 {"-u", "hubsim", "-P", "sim-secret"});
  ASSERT_TRUE(sim.ready()) << sim.Output() << broker_.Log();
  // An operator follows the service's events; another account sees what the
  // daemon sends to the adapters and their devices.
  auto watcher = Peer(broker_.Uri(), "watcher", "watcher", "watch-secret");
  ASSERT_TRUE(watcher->Subscribe(kEventTopic).ok());
  auto radio = Peer(broker_.Uri(), "radiowatch", "radiowatch", "radio-secret");
  ASSERT_TRUE(radio->Subscribe("pt:j1/mt:cmd/rt:ad/rn:zw/ad:1").ok());
  ASSERT_TRUE(radio->Subscribe("pt:j1/mt:cmd/rt:ad/rn:zigbee/ad:1").ok());
  ASSERT_TRUE(radio->Subscribe("pt:j1/mt:cmd/rt:dev/rn:zw/ad:1/#").ok());
  // Every hub account, a valid login but no operator. None may read the
  // service's answers: mosquitto grants the subscription and delivers
  // nothing on it.
  std::map<std::string, std::unique_ptr<TestPeer>> hub;
  for (const std::string& account : kHubAccounts) {
    hub[account] = Peer(broker_.Uri(), account, account, account);
    ASSERT_TRUE(hub[account]->Subscribe(kEventTopic).ok());
  }

  auto daemon = StartDaemon();
  // Loads: the hub core's list comes last, after both adapters'.
  ASSERT_TRUE(WaitForLog(*daemon, "Added out of sync device [", seconds(30))) << daemon->Stderr();
  EXPECT_NE(daemon->Stderr().find("Devices from zwave adapter received and stored in database"),
            std::string::npos);

  // An alert: the adapter reports the mains smoke sensor's power gone.
  ASSERT_TRUE(hub["zw"]
                  ->Publish("pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:alarm_power/ad:16_0",
                            Envelope("evt.alarm.report", "alarm_power", "str_map",
                                     velmkit::StrMap{{"event", "ac_off"}, {"status", "activ"}}))
                  .ok());
  nlohmann::json alert;
  for (auto give_up = Clock::now() + seconds(40); Clock::now() < give_up && alert.is_null();) {
    auto got = watcher->Receive(milliseconds(200));
    if (!got) continue;
    auto env = nlohmann::json::parse(got->payload, nullptr, false);
    if (env.is_object() && env.value("type", "") == "evt.alert.sys_report") alert = env["val"];
  }
  ASSERT_TRUE(alert.is_object()) << daemon->Stderr();
  EXPECT_EQ(alert["name"], "smoke_sensor_ac_off");
  EXPECT_EQ(alert["state"], "open");
  // Pings went out and their answers came back.
  EXPECT_TRUE(WaitForLog(*daemon, "Executing [ onPingReportSuccess ] for device [", seconds(20)))
      << daemon->Stderr();

  // Every hub account asks for a siren sweep test, a resynchronisation and an
  // answer on every topic it may write, the service's command topic among
  // them: the broker drops what the list refuses (MQTT 3.1.1 has no refusal
  // for a publish), and the daemon ignores requests on the topics it hears.
  const std::string acl = testsupport::ReadAll(WARYFOX_SOURCE_DIR "/examples/mosquitto/acl");
  const std::string run =
      Envelope("cmd.systest.run_mdu_rifle", "wary_fox", "int_map",
               velmkit::IntMap{{"global_timeout", 10}, {"no_activity_timeout", 2}, {"mode", 0}});
  const std::string resync = Envelope("cmd.wary_fox.resync", "wary_fox", "null", std::monostate{});
  auto status_request =
      velmkit::NewMessage("cmd.wary_fox.get_devices_status", "wary_fox", "null", std::monostate{});
  status_request.UID = "from-a-hub-account";
  const std::string status_json = *status_request.SerializeToJson();
  std::set<std::string> heard;  // the topics tried that the daemon hears
  while (radio->Receive(milliseconds(200))) {
  }
  for (const std::string& account : kHubAccounts) {
    std::vector<std::string> topics = WritableTopics(acl, account);
    EXPECT_FALSE(topics.empty()) << account;
    topics.push_back(kRequestTopic);
    for (const std::string& topic : topics) {
      SCOPED_TRACE(account + " on " + topic);
      for (const std::string* request : {&run, &resync, &status_json}) {
        ASSERT_TRUE(hub[account]->Publish(topic, *request).ok());
      }
      if (topic != kRequestTopic && std::any_of(kDaemonHears.begin(), kDaemonHears.end(),
                                                [&](const auto& f) { return Covers(f, topic); }))
        heard.insert(topic);
    }
  }
  // The adapters' and devices' events, the cloud bridge's and the hub core's
  // answers: each reached the daemon and was ignored.
  EXPECT_GE(heard.size(), 6u);
  for (const std::string& topic : heard) {
    EXPECT_TRUE(WaitForLog(*daemon,
                           "Ignored \"cmd.wary_fox.resync\" for the service on \"" + topic + "\"",
                           seconds(5)))
        << daemon->Stderr();
  }
  // No siren command, no node-list request follows, and no answer.
  EXPECT_EQ(CountReceived(*radio, {"cmd.mode.set", "cmd.network.get_all_nodes"}, seconds(3)), 0);
  EXPECT_EQ(daemon->Stderr().find("<genvelm> API request"), std::string::npos) << daemon->Stderr();
  EXPECT_EQ(CountReceived(*watcher, {"evt.wary_fox.get_devices_status"}, milliseconds(100)), 0);
  for (const std::string& account : kHubAccounts) {
    EXPECT_NE(broker_.Log().find("Denied PUBLISH from " + account + " ("), std::string::npos)
        << account << "\n"
        << broker_.Log();
  }

  // The operator gets the same resynchronisation request done...
  {
    auto op = Peer(broker_.Uri(), "op-raw", "operator", "op-secret");
    ASSERT_TRUE(op->Publish(kRequestTopic, resync).ok());
    EXPECT_TRUE(WaitForLog(*daemon, "<genvelm> API request cmd.wary_fox.resync", seconds(10)))
        << daemon->Stderr();
    EXPECT_GE(CountReceived(*radio, {"cmd.network.get_all_nodes"}, seconds(3)), 1);
  }
  // ...and the API's answers through the command-line client.
  int status = -1;
  std::string out = Cli({"devices"}, &status);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  // All three inventories: the Z-Wave and Zigbee nodes, the hub core's 40.
  for (const char* node : {"5", "16", "31", "40"}) {
    EXPECT_NE(out.find("\n" + std::string(node) + " "), std::string::npos) << out;
  }
  out = Cli({"resync"}, &status);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  out = Cli({"siren-test", "run", "--no-activity-timeout", "2"}, &status);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  EXPECT_NE(out.find("ok"), std::string::npos) << out;
  EXPECT_GE(CountReceived(*radio, {"cmd.mode.set"}, seconds(1)), 1);

  daemon->Signal(SIGTERM);
  status = daemon->Wait(seconds(30));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  for (const auto& [account, peer] : hub) {
    EXPECT_FALSE(peer->Receive(milliseconds(100)).has_value()) << account;
  }
  // The operator reads the availability: a device, and the service stopped.
  auto reader = Peer(broker_.Uri(), "op-availability", "operator", "op-secret");
  ASSERT_TRUE(reader->Subscribe("waryfox/availability/service").ok());
  ASSERT_TRUE(reader->Subscribe("waryfox/availability/zw/5").ok());
  std::set<std::string> seen;
  while (auto got = reader->Receive(seconds(2)))
    seen.insert(got->topic + " " + got->payload.substr(0, 7));
  EXPECT_EQ(seen, (std::set<std::string>{"waryfox/availability/service offline",
                                         "waryfox/availability/zw/5 {\"alert"}));
  // Nothing the daemon published was refused; the broker knows it by its
  // user name, whatever its configured client id.
  EXPECT_NE(broker_.Log().find("as waryfox ("), std::string::npos) << broker_.Log();
  EXPECT_EQ(broker_.Log().find("Denied PUBLISH from waryfox ("), std::string::npos)
      << broker_.Log();
}

// mosquitto drops a connection when another logs in with the same client
// id. Under the example set-up an account's client id is its user name, so
// another account logging in again and again with the daemon's configured
// id, or with its user name, leaves the daemon connected.
TEST_F(AccessListTest, NoOtherAccountTakesTheDaemonsLogin) {
  // The service reports itself online once its first loads are done.
  testsupport::HubSimProcess sim(dir_.path(), broker_.Uri(), kScenario, seconds(30),
                                 {"-u", "hubsim", "-P", "sim-secret"});
  ASSERT_TRUE(sim.ready()) << sim.Output() << broker_.Log();
  auto watcher = Peer(broker_.Uri(), "watcher", "watcher", "watch-secret");
  ASSERT_TRUE(watcher->Subscribe("waryfox/availability/service").ok());
  ASSERT_TRUE(watcher->Subscribe(kEventTopic).ok());
  auto daemon = StartDaemon();
  // What the service's availability topic carries, from its retained
  // message on; the answer to a request is the watcher's other message.
  std::vector<std::string> availability;
  bool answered = false;
  auto take = [&](milliseconds timeout) {
    auto got = watcher->Receive(timeout);
    if (!got) return;
    if (got->topic == "waryfox/availability/service") availability.push_back(got->payload);
    auto env = nlohmann::json::parse(got->payload, nullptr, false);
    if (env.is_object() && env.value("corid", "") == "after-the-logins") answered = true;
  };
  ASSERT_TRUE(testsupport::Eventually(
      [&] {
        take(milliseconds(50));
        return !availability.empty();
      },
      seconds(30), "the service's availability"))
      << daemon->Stderr();

  int logins = 0;
  for (auto give_up = Clock::now() + seconds(3); Clock::now() < give_up;) {
    for (const char* id : {kDaemonId, "waryfox"}) {
      TestPeer intruder(broker_.Uri(), id, "zw", "zw");
      EXPECT_TRUE(intruder.status().ok()) << intruder.status().message();
      logins++;
    }
    take(milliseconds(100));
  }
  EXPECT_GE(logins, 10);

  // Still on the bus: it answers an operator, and never lost its connection.
  auto request =
      velmkit::NewMessage("cmd.wary_fox.get_devices_status", "wary_fox", "null", std::monostate{});
  request.UID = "after-the-logins";
  ASSERT_TRUE(watcher->Publish(kRequestTopic, *request.SerializeToJson()).ok());
  ASSERT_TRUE(testsupport::Eventually(
      [&] {
        take(milliseconds(50));
        return answered;
      },
      seconds(10), "the answer"))
      << daemon->Stderr();
  const std::string log = daemon->Stderr();
  EXPECT_EQ(log.find("Connection lost with MQTT broker"), std::string::npos) << log;
  EXPECT_EQ(log.find("Connection established with MQTT broker"),
            log.rfind("Connection established with MQTT broker"))
      << log;
  EXPECT_EQ(availability, std::vector<std::string>{"online"});
  EXPECT_EQ(broker_.Log().find("closing old connection"), std::string::npos) << broker_.Log();
}

}  // namespace
}  // namespace waryfox
