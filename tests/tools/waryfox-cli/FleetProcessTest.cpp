// Many hubs, one view, as docs/fleet.md sets it up: two hubs, each with its
// own mosquitto, hubsim and daemon, their brokers bridged into a central
// mosquitto with the bridge configuration exactly as the document gives it;
// waryfox-cli watch --sites on the central broker shows both hubs' alerts,
// each line headed by its site.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <regex>
#include <set>

#include <nlohmann/json.hpp>

#include "tests/support/Eventually.h"
#include "tests/support/HubSimProcess.h"
#include "tests/support/ServiceProcess.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestBroker.h"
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

TEST(FleetProcessTest, WatchOnTheCentralBrokerShowsEveryHubsAlertsWithItsSite) {
  testsupport::TempDir dir;
  testsupport::TestBroker central;
  ASSERT_TRUE(central.Start().ok()) << central.Log();
  testsupport::TestPeer states(central.Uri(), "fleet-states");
  ASSERT_TRUE(states.status().ok());
  ASSERT_TRUE(states.Subscribe("sites/+/bridge/state").ok());

  Hub a("hubA", central.port()), b("hubB", central.port());
  ASSERT_TRUE(a.Start()) << a.Log();
  ASSERT_TRUE(b.Start()) << b.Log();
  // Both bridges report themselves connected on the central broker.
  std::set<std::string> up;
  ASSERT_TRUE(Eventually(
      [&] {
        if (auto m = states.Receive(std::chrono::milliseconds(100)); m && m->payload == "1") {
          up.insert(m->topic);
        }
        return up.size() == 2;
      },
      seconds(20), "both bridges up"))
      << central.Log();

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

}  // namespace
}  // namespace waryfox::cli
