// Many hubs, one view, as docs/fleet.md sets it up: two hubs, each with its
// own mosquitto, hubsim and daemon, their brokers bridged into a central
// mosquitto with the bridge configuration exactly as the document gives it;
// waryfox-cli watch --sites on the central broker shows both hubs' alerts,
// each line headed by its site. The central role is played by a mosquitto
// and by a NATS node.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/support/Eventually.h"
#include "tests/support/HubSimProcess.h"
#include "tests/support/ServiceProcess.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestBroker.h"
#include "tests/support/TestNats.h"
#include "tests/support/TestPeer.h"
#include "velmkit/VelmMessage.h"

namespace waryfox::cli {
namespace {

using std::chrono::seconds;
using testsupport::Eventually;
using testsupport::ServiceProcess;

// The bridge block of docs/fleet.md with its placeholders filled in.
std::string BridgeConfig(const std::string& site, int central_port) {
  std::string doc = testsupport::ReadAll(WARYFOX_SOURCE_DIR "/docs/fleet.md");
  size_t mark = doc.find("<!-- fleet-bridge");
  size_t open = doc.find("```\n", mark);
  size_t close = doc.find("\n```", open + 4);
  if (mark == std::string::npos || open == std::string::npos || close == std::string::npos) {
    return "";
  }
  std::string conf = doc.substr(open + 4, close - open - 3);
  for (auto [from, to] : {std::pair<std::string, std::string>{"@SITE@", site},
                          {"@CENTRAL@", "127.0.0.1:" + std::to_string(central_port)}}) {
    for (size_t at; (at = conf.find(from)) != std::string::npos;) conf.replace(at, from.size(), to);
  }
  return conf;
}

// A mains smoke sensor (node 20) and the controller.
constexpr const char* kScenario = R"({
  "zwave": {"nodes": [
    {"address": "1", "hash": "ctrl", "power_source": "ac", "status": "UP", "wakeup_int": "0", "priority": 0},
    {"address": "20", "hash": "smoke_ac", "power_source": "ac", "status": "UP", "wakeup_int": "0",
     "priority": 2}]},
  "zigbee": {"nodes": []},
  "nexus": {}
})";

// One hub: its broker (bridged to the central one), hubsim and the daemon.
class Hub {
 public:
  Hub(const std::string& site, int central_port)
      : site_(site), bridge_(BridgeConfig(site, central_port)) {
    testsupport::TestBrokerOptions options;
    options.extra_config = "\n" + bridge_;
    broker_ = std::make_unique<testsupport::TestBroker>(options);
  }
  ::testing::AssertionResult Start() {
    if (bridge_.find("connection waryfox-fleet") == std::string::npos) {
      return ::testing::AssertionFailure() << "no bridge block in docs/fleet.md";
    }
    if (auto st = broker_->Start(); !st.ok()) {
      return ::testing::AssertionFailure() << st.message() << "\n" << broker_->Log();
    }
    hubsim_ = std::make_unique<testsupport::HubSimProcess>(dir_.path(), broker_->Uri(), kScenario);
    if (!hubsim_->ready()) return ::testing::AssertionFailure() << hubsim_->Output();
    dir_.Write("site", site_ + "\n");
    nlohmann::json c = {
        {"MqttServerURI", broker_->Uri()},
        {"MqttClientId", "waryfox-" + site_},
        {"Subscriptions",
         {"pt:j1/mt:evt/rt:ad/rn:zw/ad:1", "pt:j1/mt:evt/rt:ad/rn:zigbee/ad:1",
          "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/#", "pt:j1/mt:cmd/rt:app/rn:wary_fox/ad:1"}},
        {"DeviceProbeInterval", 1},
        {"SiteDataLocation", dir_.File("site")},
        {"CustomProductMonitoringPolicies",
         {{{"ProductHash", "smoke_ac"}, {"MonitoringType", "ac_climax_smoke"}}}},
    };
    service_ = std::make_unique<ServiceProcess>(
        std::vector<std::string>{"-c", dir_.Write("waryfox.json", c.dump())}, dir_.path());
    if (!service_->WaitForStarted(seconds(30))) return ::testing::AssertionFailure() << Log();
    return Eventually(
        [&] {
          return service_->Stderr().find(
                     "Devices from zwave adapter received and stored in database") !=
                 std::string::npos;
        },
        seconds(20), site_ + "'s Z-Wave devices loaded");
  }
  // The smoke sensor's mains power goes off: the service opens an alert.
  util::Status PowerOff() {
    testsupport::TestPeer peer(broker_->Uri(), "sensor-" + site_);
    if (!peer.status().ok()) return peer.status();
    auto m = velmkit::NewMessage("evt.alarm.report", "alarm_power", "str_map",
                                 velmkit::StrMap{{"event", "ac_off"}, {"status", "activ"}});
    return peer.Publish("pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:alarm_power/ad:20_0",
                        *m.SerializeToJson());
  }
  std::string Log() const {
    return site_ + " broker:\n" + broker_->Log() + "\n" + site_ + " service:\n" +
           (service_ ? service_->Stderr() : "");
  }

 private:
  const std::string site_;
  const std::string bridge_;
  testsupport::TempDir dir_;
  std::unique_ptr<testsupport::TestBroker> broker_;
  std::unique_ptr<testsupport::HubSimProcess> hubsim_;
  std::unique_ptr<ServiceProcess> service_;
};

// Starts both hubs and waits until both bridges report themselves
// connected on the central broker (`central_uri`, its MQTT listener).
::testing::AssertionResult StartBridged(Hub& a, Hub& b, const std::string& central_uri) {
  testsupport::TestPeer states(central_uri, "fleet-states");
  if (!states.status().ok() || !states.Subscribe("sites/+/bridge/state").ok()) {
    return ::testing::AssertionFailure() << "no peer on the central broker";
  }
  for (Hub* hub : {&a, &b}) {
    if (auto started = hub->Start(); !started) return started << hub->Log();
  }
  std::set<std::string> up;
  return Eventually(
      [&] {
        if (auto m = states.Receive(std::chrono::milliseconds(100)); m && m->payload == "1") {
          up.insert(m->topic);
        }
        return up.size() == 2;
      },
      seconds(20), "both bridges up");
}

TEST(FleetProcessTest, WatchOnTheCentralBrokerShowsEveryHubsAlertsWithItsSite) {
  testsupport::TempDir dir;
  testsupport::TestBroker central;
  ASSERT_TRUE(central.Start().ok()) << central.Log();
  Hub a("hubA", central.port()), b("hubB", central.port());
  ASSERT_TRUE(StartBridged(a, b, central.Uri())) << central.Log();

  const std::vector<std::string> cli = {
      "-h", "127.0.0.1", "-p", std::to_string(central.port()), "--timeout", "5", "watch"};
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> args = cli;
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  ServiceProcess every("waryfox-cli", with({"--sites", "+"}), dir.path(),
                       testsupport::CliTestEnv(dir.path()));
  ServiceProcess only_b("waryfox-cli", with({"--sites", "hubB"}), dir.path(),
                        testsupport::CliTestEnv(dir.path()));
  for (ServiceProcess* w : {&every, &only_b}) {
    ASSERT_TRUE(Eventually([&] { return w->Stderr().find("watching") != std::string::npos; },
                           seconds(10), "the watch running"))
        << w->Stderr();
  }

  ASSERT_TRUE(a.PowerOff().ok());
  ASSERT_TRUE(b.PowerOff().ok());
  auto opened = [](const std::string& site) {
    return std::regex("(^|\n)" + site +
                      R"( +\d{4}-\d\d-\d\d \d\d:\d\d:\d\d [+-]\d\d:\d\d  OPEN    zwave:20 +)"
                      R"(smoke_sensor_ac_off  The smoke sensor has power outage\n)");
  };
  ASSERT_TRUE(Eventually(
      [&] {
        std::string out = every.Stdout();
        return std::regex_search(out, opened("hubA")) && std::regex_search(out, opened("hubB"));
      },
      seconds(30), "both hubs' alerts on the central broker"))
      << "watch:\n"
      << every.Stdout() << every.Stderr() << a.Log() << b.Log();
  ASSERT_TRUE(Eventually([&] { return std::regex_search(only_b.Stdout(), opened("hubB")); },
                         seconds(10), "hubB's alert in the hubB watch"))
      << only_b.Stdout();
  EXPECT_EQ(only_b.Stdout().find("hubA"), std::string::npos) << only_b.Stdout();

  for (ServiceProcess* w : {&every, &only_b}) {
    w->Signal(SIGINT);
    int st = w->Wait(seconds(5));
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st << w->Stderr();
  }
}

// The central role on a NATS node (JetStream with its MQTT listener), the
// same bridge block on each hub: alert handlers sharing the load as one
// queue group get each hub's alert once between them, and the watch on the
// node's MQTT listener shows both hubs.
TEST(FleetProcessTest, NatsNodeHandsEachHubsAlertOnceToAQueueGroup) {
  if (!testsupport::TestNats::Available()) GTEST_SKIP() << "nats-server is not installed";
  testsupport::TempDir dir;
  testsupport::TestNats central;
  ASSERT_TRUE(central.Start().ok()) << central.Log();
  const std::string events = "sites.*.pt:j1.mt:evt.rt:app.rn:wary_fox.ad:1";
  testsupport::NatsPeer first(central.port(), "alerts-1"), second(central.port(), "alerts-2");
  for (auto* peer : {&first, &second}) {
    ASSERT_TRUE(peer->status().ok()) << peer->status().message();
    ASSERT_TRUE(peer->Subscribe(events, "alerts").ok());
  }
  Hub a("hubA", central.mqtt_port()), b("hubB", central.mqtt_port());
  ASSERT_TRUE(StartBridged(a, b, central.MqttUri())) << central.Log();

  ServiceProcess watch("waryfox-cli",
                       {"-h", "127.0.0.1", "-p", std::to_string(central.mqtt_port()), "--timeout",
                        "5", "watch", "--sites", "+"},
                       dir.path(), testsupport::CliTestEnv(dir.path()));
  ASSERT_TRUE(Eventually([&] { return watch.Stderr().find("watching") != std::string::npos; },
                         seconds(10), "the watch running"))
      << watch.Stderr();

  ASSERT_TRUE(a.PowerOff().ok());
  ASSERT_TRUE(b.PowerOff().ok());
  // Openings of the smoke sensor's alert per site, whichever member got it.
  std::map<std::string, int> opened;
  auto take = [&](testsupport::NatsPeer& peer) {
    while (auto m = peer.Receive(std::chrono::milliseconds(0))) {
      auto j = nlohmann::json::parse(m->payload, nullptr, false);
      if (j.is_discarded() || j.value("type", "") != "evt.alert.sys_report" ||
          m->payload.find("smoke_sensor_ac_off") == std::string::npos) {
        continue;
      }
      opened[m->subject.substr(0, m->subject.find('.', 6))]++;
    }
  };
  ASSERT_TRUE(Eventually(
      [&] {
        take(first);
        take(second);
        return opened.size() == 2;
      },
      seconds(30), "both hubs' alerts at the queue group"))
      << central.Log() << a.Log() << b.Log();
  // Anything delivered twice would come within moments.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  take(first);
  take(second);
  EXPECT_EQ(opened, (std::map<std::string, int>{{"sites.hubA", 1}, {"sites.hubB", 1}}));

  ASSERT_TRUE(Eventually(
      [&] {
        std::string out = watch.Stdout();
        return out.find("hubA") != std::string::npos && out.find("hubB") != std::string::npos;
      },
      seconds(10), "both hubs in the watch on the node's MQTT listener"))
      << watch.Stdout() << watch.Stderr();
  watch.Signal(SIGINT);
  int st = watch.Wait(seconds(5));
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st << watch.Stderr();
}

}  // namespace
}  // namespace waryfox::cli
