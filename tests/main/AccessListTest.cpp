// The daemon as a process on a mosquitto that runs the access list of
// examples/mosquitto/acl, with hubsim playing the peers: the daemon's account
// is enough for all its work (loads, pings, alerts, API answers), and only
// the operator account gets the service to run a siren sweep test or a
// resynchronisation.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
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
)";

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
    o.more_users = {{"operator", "op-secret"}, {"zw", "zw-secret"}, {"hubsim", "sim-secret"}};
    o.acl = testsupport::ReadAll(WARYFOX_SOURCE_DIR "/examples/mosquitto/acl") + kHubSimAccount;
    // Refused publishes are logged at debug level only.
    o.extra_config = "log_type debug\n";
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
  // The operator follows the service's events; the Z-Wave adapter's account
  // (a valid login, but no operator) sees the commands to its devices.
  auto watcher = Peer(broker_.Uri(), "watcher", "operator", "op-secret");
  ASSERT_TRUE(watcher->Subscribe(kEventTopic).ok());
  auto adapter = Peer(broker_.Uri(), "adapter-zw", "zw", "zw-secret");
  ASSERT_TRUE(adapter->Subscribe("pt:j1/mt:cmd/rt:ad/rn:zw/ad:1").ok());
  ASSERT_TRUE(adapter->Subscribe("pt:j1/mt:cmd/rt:dev/rn:zw/ad:1/#").ok());
  // Nor may it read the service's answers: mosquitto grants the
  // subscription and delivers nothing on it.
  auto snoop = Peer(broker_.Uri(), "snoop-zw", "zw", "zw-secret");
  ASSERT_TRUE(snoop->Subscribe(kEventTopic).ok());

  auto daemon = StartDaemon();
  // Loads: the hub core's list comes last, after both adapters'.
  ASSERT_TRUE(WaitForLog(*daemon, "Added out of sync device [", seconds(30))) << daemon->Stderr();
  EXPECT_NE(daemon->Stderr().find("Devices from zwave adapter received and stored in database"),
            std::string::npos);

  // An alert: the adapter reports the mains smoke sensor's power gone.
  ASSERT_TRUE(adapter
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

  // A client with a login other than the operator's asks for a siren sweep
  // test and a resynchronisation: the broker takes the requests (MQTT 3.1.1
  // has no refusal for a publish) and never hands them on.
  const std::string run =
      Envelope("cmd.systest.run_mdu_rifle", "wary_fox", "int_map",
               velmkit::IntMap{{"global_timeout", 10}, {"no_activity_timeout", 2}, {"mode", 0}});
  const std::string resync = Envelope("cmd.wary_fox.resync", "wary_fox", "null", std::monostate{});
  while (adapter->Receive(milliseconds(200))) {
  }
  ASSERT_TRUE(adapter->Publish(kRequestTopic, run).ok());
  ASSERT_TRUE(adapter->Publish(kRequestTopic, resync).ok());
  // No siren command, no node-list request follows.
  EXPECT_EQ(CountReceived(*adapter, {"cmd.mode.set", "cmd.network.get_all_nodes"}, seconds(3)), 0);
  EXPECT_EQ(daemon->Stderr().find("<genvelm> API request"), std::string::npos) << daemon->Stderr();
  EXPECT_NE(broker_.Log().find("Denied PUBLISH from adapter-zw"), std::string::npos)
      << broker_.Log();

  // The operator gets the same resynchronisation request done...
  {
    auto op = Peer(broker_.Uri(), "op-raw", "operator", "op-secret");
    ASSERT_TRUE(op->Publish(kRequestTopic, resync).ok());
    EXPECT_TRUE(WaitForLog(*daemon, "<genvelm> API request cmd.wary_fox.resync", seconds(10)))
        << daemon->Stderr();
    EXPECT_GE(CountReceived(*adapter, {"cmd.network.get_all_nodes"}, seconds(3)), 1);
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
  EXPECT_GE(CountReceived(*adapter, {"cmd.mode.set"}, seconds(1)), 1);

  daemon->Signal(SIGTERM);
  status = daemon->Wait(seconds(30));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(snoop->Receive(milliseconds(100)).has_value());
  // The operator reads the availability: a device, and the service stopped.
  auto reader = Peer(broker_.Uri(), "op-availability", "operator", "op-secret");
  ASSERT_TRUE(reader->Subscribe("waryfox/availability/service").ok());
  ASSERT_TRUE(reader->Subscribe("waryfox/availability/zw/5").ok());
  std::set<std::string> seen;
  while (auto got = reader->Receive(seconds(2)))
    seen.insert(got->topic + " " + got->payload.substr(0, 7));
  EXPECT_EQ(seen, (std::set<std::string>{"waryfox/availability/service offline",
                                         "waryfox/availability/zw/5 {\"alert"}));
  // Nothing the daemon published was refused.
  EXPECT_EQ(broker_.Log().find(std::string("Denied PUBLISH from ") + kDaemonId), std::string::npos)
      << broker_.Log();
}

}  // namespace
}  // namespace waryfox
