// The daemon as a process on a real broker, with hubsim playing the Z-Wave
// adapter and a plain MQTT peer playing the devices' events and watching the
// service event topic: alerts open and close with one correlation id, also
// across a restart of the daemon and while the broker restarts, and a stop
// in the middle of a pass ends with status 0 and the changes in the store.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "db/MonDB.h"
#include "tests/support/Eventually.h"
#include "tests/support/HubSimProcess.h"
#include "tests/support/ServiceProcess.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestBroker.h"
#include "tests/support/TestPeer.h"

namespace waryfox::engine {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

constexpr const char* kEventTopic = "pt:j1/mt:evt/rt:app/rn:wary_fox/ad:1";

// hubsim on the broker, killed when the test ends.
// hubsim with the given scenario; the Zigbee adapter and the hub core answer
// (with nothing) unless the scenario says otherwise, so the start's
// inventory loads do not wait for them.
class HubSim {
 public:
  HubSim(const std::string& dir, const std::string& uri, const std::string& scenario)
      : process_(dir, uri, WithAnsweringPeers(scenario)) {
    EXPECT_TRUE(process_.ready()) << process_.Output();
  }

 private:
  static std::string WithAnsweringPeers(const std::string& scenario) {
    auto full = nlohmann::json::parse(scenario);
    if (!full.contains("zigbee")) full["zigbee"] = {{"nodes", nlohmann::json::array()}};
    if (!full.contains("nexus")) full["nexus"] = nlohmann::json::object();
    return full.dump();
  }
  testsupport::HubSimProcess process_;
};

struct Node {
  std::string address;
  std::string monitoring_type;
  bool ping_due;
};

class EngineProcessTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(broker_.Start().ok()) << broker_.Log(); }

  // The store the inventory would have filled: Z-Wave nodes, online, heard
  // from just now, with a ping due when asked.
  void Preload(const std::vector<Node>& nodes) {
    auto mdb = db::MonDB::NewMonDB(Store());
    ASSERT_TRUE(mdb.ok()) << mdb.status().message();
    util::Time now = util::Time::SystemNow();
    for (const auto& n : nodes) {
      auto d = std::make_shared<db::Device>();
      d->Address = n.address;
      d->Technology = "zw";
      d->Status = d->PreviousStatus = "online";
      d->MonOpStatus = "nop";
      d->MonitoringType = n.monitoring_type;
      d->PowerSource = n.monitoring_type == "ac" ? "ac" : "battery";
      d->LastContact = d->LastWakeup = d->LastPingResponse = now;
      d->LastBatteryRequest = d->LastBatteryResponse = now;
      if (!n.ping_due) d->LastPing = now;
      d->ActiveRules = db::NewActiveRules();
      ASSERT_TRUE((*mdb)->AddDevice(d).ok());
    }
    ASSERT_TRUE((*mdb)->Stop().ok());
  }
  std::string Store() const { return dir_.path() + "/waryfox-store.db"; }
  // The record as the store file holds it (the daemon must not run).
  std::shared_ptr<db::Device> Stored(const std::string& address) {
    auto mdb = db::MonDB::NewMonDB(Store());
    EXPECT_TRUE(mdb.ok()) << mdb.status().message();
    if (!mdb.ok()) return nullptr;
    std::shared_ptr<db::Device> d;
    {
      db::RecordLock lock(&(*mdb)->records_mu());
      d = (*mdb)->GetDeviceByAddress(lock, address, "zw");
    }
    (void)(*mdb)->Stop();
    return d;
  }

  std::string Config() {
    nlohmann::json c = {
        {"MqttServerURI", broker_.Uri()},
        {"MqttClientId", "waryfox-test"},
        {"Subscriptions",
         {"pt:j1/mt:evt/rt:ad/rn:zw/ad:1", "pt:j1/mt:evt/rt:ad/rn:zigbee/ad:1",
          "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/#"}},
        {"LogLevel", "debug"},
        {"MaxPingRetries", 1},
        {"DeviceProbeInterval", 1},
        {"PingInterval", 60},
        {"PingTimeout", 2},
        {"DiskFlushInterval", 1},
        {"SiteDataLocation", dir_.path() + "/site"},
        // The inventory load at start resolves node types from the policies.
        {"CustomProductMonitoringPolicies",
         {{{"ProductHash", "smoke"}, {"MonitoringType", "flir_climax_smoke"}}}},
    };
    return dir_.Write("config.json", c.dump());
  }
  std::unique_ptr<testsupport::ServiceProcess> StartDaemon() {
    auto p = std::make_unique<testsupport::ServiceProcess>(std::vector<std::string>{"-c", Config()},
                                                           dir_.path());
    EXPECT_TRUE(p->WaitForStarted(seconds(30))) << p->Stderr();
    return p;
  }
  // Stops the daemon with SIGTERM while its checking loop is in the middle
  // of a pass (pausing after a rule); it must end with status 0 in 3 s.
  void StopDaemon(std::unique_ptr<testsupport::ServiceProcess>& p) {
    auto start = Clock::now();
    p->Signal(SIGTERM);
    int status = p->Wait(seconds(30));
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << p->Stderr();
    EXPECT_LT(elapsed, 3.5);
    std::string err = p->Stderr();
    size_t at = err.find("Application terminating on receiving os sig: terminated");
    EXPECT_NE(at, std::string::npos) << err;
    // The loops ended (their exit lines may come before the stop's own
    // lines) before the last write of the changed records.
    size_t loop_end = err.find("Exited device probe loop");
    size_t listener_end = err.find("Closed message stream processing");
    size_t written = err.rfind("Done serializing memory to DISK");
    EXPECT_NE(loop_end, std::string::npos) << err;
    EXPECT_NE(listener_end, std::string::npos) << err;
    ASSERT_NE(written, std::string::npos) << err;
    EXPECT_LT(std::max(loop_end, listener_end), written) << err;
    EXPECT_GT(written, at) << err;
    p.reset();
  }

  std::unique_ptr<testsupport::TestPeer> Watcher() {
    auto peer = std::make_unique<testsupport::TestPeer>(broker_.Uri(), "watcher");
    EXPECT_TRUE(peer->status().ok()) << peer->status().message();
    EXPECT_TRUE(peer->Subscribe(kEventTopic).ok());
    return peer;
  }
  // The value of the next alert event, or null after `timeout`.
  static nlohmann::json NextAlert(testsupport::TestPeer& peer, milliseconds timeout) {
    auto give_up = Clock::now() + timeout;
    while (Clock::now() < give_up) {
      auto got = peer.Receive(milliseconds(200));
      if (!got || got->topic != kEventTopic) continue;
      auto env = nlohmann::json::parse(got->payload, nullptr, false);
      if (env.is_object() && env.value("type", "") == "evt.alert.sys_report") return env["val"];
    }
    return nullptr;
  }
  // A device event from `node`, as its service would publish it.
  void PublishEvent(testsupport::TestPeer& peer, const std::string& node,
                    const std::string& service, const std::string& type,
                    const nlohmann::json& value, const std::string& value_type) {
    nlohmann::json env = {
        {"type", type},         {"serv", service},  {"val_t", value_type},
        {"val", value},         {"props", nullptr}, {"tags", nullptr},
        {"ver", "1"},           {"corid", ""},      {"ctime", "2024-01-01T00:00:00Z"},
        {"uid", "test-" + node}};
    ASSERT_TRUE(peer.Publish("pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:" + service + "/ad:" + node + "_0",
                             env.dump())
                    .ok());
  }

  testsupport::TempDir dir_;
  testsupport::TestBroker broker_;
};

constexpr const char* kSilentNode5 = R"({"zwave": {"nodes": [
    {"address": "5", "hash": "zw_134_3_96", "power_source": "ac", "status": "UP",
     "wakeup_int": "0", "priority": 1, "ping": "silent"}]}})";

// A mains node that stops answering its pings loses contact; the alert is
// recorded across a stop by signal and a restart, and the node's next sign
// of life closes it with the same correlation id.
TEST_F(EngineProcessTest, ContactLostOpensAndClosesWithOneIdAcrossARestart) {
  Preload({{"5", "ac", true}});
  HubSim sim(dir_.path(), broker_.Uri(), kSilentNode5);
  auto watcher = Watcher();
  auto daemon = StartDaemon();
  nlohmann::json open = NextAlert(*watcher, seconds(30));
  ASSERT_TRUE(open.is_object()) << daemon->Stderr();
  EXPECT_EQ(open["name"], "contact_lost");
  EXPECT_EQ(open["state"], "open");
  EXPECT_EQ(open["text"], "Ping timeout 30s");
  EXPECT_EQ(open["payload"]["device_addr"], "zwave:5");
  EXPECT_EQ(open["payload"]["trigger_rule"], "isItPingTimeout");
  EXPECT_EQ(open["payload"]["status"], "offline");
  const std::string id = open["event_id"];
  // The loop is now pausing after the rule that raised it.
  StopDaemon(daemon);
  auto stored = Stored("5");
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->Status, "offline");
  ASSERT_NE(stored->ActiveRules->GetActiveRule("isItPingTimeout"), nullptr);
  EXPECT_EQ(stored->ActiveRules->GetActiveRule("isItPingTimeout")->ActiveAlerts->at(0).ID, id);

  daemon = StartDaemon();
  PublishEvent(*watcher, "5", "sensor_temp", "evt.sensor.report", 21.5, "float");
  nlohmann::json closed = NextAlert(*watcher, seconds(30));
  ASSERT_TRUE(closed.is_object()) << daemon->Stderr();
  EXPECT_EQ(closed["name"], "contact_lost");
  EXPECT_EQ(closed["state"], "closed");
  EXPECT_EQ(closed["event_cor_id"], id);
  EXPECT_EQ(closed["event_id"], "zwave:5_closed");
  EXPECT_EQ(closed["payload"]["cancel_rule"], "isItPingTimeout");
  // Give the loop a pass, then stop: the store holds the recovered node.
  std::this_thread::sleep_for(milliseconds(1500));
  StopDaemon(daemon);
  stored = Stored("5");
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->Status, "online");
  EXPECT_FALSE(stored->ActiveRules->IsRuleActive("isItPingTimeout"));
}

// A smoke sensor's mains power goes off and comes back.
TEST_F(EngineProcessTest, SmokeSensorAcOffOpensAndAcOnClosesIt) {
  Preload({{"7", "flir_climax_smoke", false}});
  HubSim sim(
      dir_.path(), broker_.Uri(),
      R"({"zwave": {"nodes": [{"address": "7", "hash": "smoke", "power_source": "battery"}]}})");
  auto watcher = Watcher();
  auto daemon = StartDaemon();
  PublishEvent(*watcher, "7", "alarm_power", "evt.alarm.report",
               {{"event", "ac_off"}, {"status", "activ"}}, "str_map");
  nlohmann::json open = NextAlert(*watcher, seconds(30));
  ASSERT_TRUE(open.is_object()) << daemon->Stderr();
  EXPECT_EQ(open["name"], "smoke_sensor_ac_off");
  EXPECT_EQ(open["state"], "open");
  EXPECT_EQ(open["text"], "The smoke sensor has power outage");
  EXPECT_EQ(open["payload"]["trigger_rule"], "onSmokeSensorAcOffNow");
  PublishEvent(*watcher, "7", "alarm_power", "evt.alarm.report",
               {{"event", "ac_on"}, {"status", "activ"}}, "str_map");
  nlohmann::json closed = NextAlert(*watcher, seconds(30));
  ASSERT_TRUE(closed.is_object()) << daemon->Stderr();
  EXPECT_EQ(closed["name"], "smoke_sensor_ac_off");
  EXPECT_EQ(closed["state"], "closed");
  EXPECT_EQ(closed["event_cor_id"], open["event_id"]);
  EXPECT_EQ(closed["event_id"], "zwave:7_closed");
  StopDaemon(daemon);
  auto stored = Stored("7");
  ASSERT_NE(stored, nullptr);
  EXPECT_FALSE(stored->HavePowerOutage);
  EXPECT_FALSE(stored->ActiveRules->IsRuleActive("onSmokeSensorAcOffNow"));
}

// The alert falls due while the broker is down; it arrives once the broker
// is back (the transport keeps publishes through an outage). The watcher
// subscribes as soon as the broker is back, before the daemon's reconnection.
TEST_F(EngineProcessTest, AlertRaisedWhileTheBrokerRestartsStillArrives) {
  Preload({{"5", "ac", true}});
  HubSim sim(dir_.path(), broker_.Uri(), kSilentNode5);
  auto daemon = StartDaemon();
  // The ping went out; take the broker away before it times out.
  auto logged = [&](const char* text) {
    return testsupport::Eventually([&] { return daemon->Stderr().find(text) != std::string::npos; },
                                   seconds(30), text);
  };
  ASSERT_TRUE(logged("Executing [ ping ] at attempt [ 1 ]")) << daemon->Stderr();
  broker_.Stop();
  ASSERT_TRUE(logged("Executing [ rise alert ( contact_lost ) ]")) << daemon->Stderr();
  ASSERT_TRUE(broker_.Start().ok()) << broker_.Log();
  auto watcher = Watcher();
  nlohmann::json open = NextAlert(*watcher, seconds(30));
  ASSERT_TRUE(open.is_object()) << daemon->Stderr();
  EXPECT_EQ(open["name"], "contact_lost");
  EXPECT_EQ(open["state"], "open");
  StopDaemon(daemon);
}

}  // namespace
}  // namespace waryfox::engine
