// The example configuration and hub scenario that `make demo` plays: both
// load, and they fit together, so that what the demo promises can happen:
// the service hears everything the simulated hub sends, and the devices the
// scenario acts on are watched the way the demo says.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "ScenarioFile.h"
#include "app/Config.h"
#include "db/DeviceRecord.h"
#include "velmkit/RouteUtils.h"

namespace waryfox {
namespace {

constexpr const char* kConfigPath = WARYFOX_SOURCE_DIR "/examples/waryfox.json";
constexpr const char* kScenarioPath = WARYFOX_SOURCE_DIR "/examples/hubsim-scenario.json";
constexpr const char* kZwDevicePrefix = "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:";

class ExamplesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ostringstream out;
    auto config = app::LoadConfig(kConfigPath, out);
    ASSERT_TRUE(config.ok()) << config.status().message();
    config_ = *config;
    auto scenario = hubsim::LoadScenario(kScenarioPath);
    ASSERT_TRUE(scenario.ok()) << scenario.status().message();
    scenario_ = *scenario;
  }

  bool Heard(const std::string& topic) const {
    return std::any_of(
        config_.Subscriptions.begin(), config_.Subscriptions.end(),
        [&](const std::string& route) { return velmkit::utils::RouteIncludesTopic(route, topic); });
  }

  // The monitoring type the service gives Z-Wave node `address` of the
  // scenario's node list, with the example configuration's policies.
  std::string MonitoringTypeOf(const std::string& address) const {
    for (const hubsim::SimNode& node : scenario_.zwave.nodes) {
      if (node.address != address) continue;
      db::Device d;
      d.ProductHash = node.report.value("hash", "");
      d.PowerSource = node.report.value("power_source", "");
      d.WakeupInterval = std::stoi(node.report.value("wakeup_int", "0"));
      return d.ResolveMonitoringType(config_.CustomProductMonitoringPolicies);
    }
    return "no such node";
  }

  app::Config config_;
  hubsim::Scenario scenario_;
};

TEST_F(ExamplesTest, DemoScriptCanPointTheServiceAtItsBroker) {
  // scripts/demo.sh replaces exactly this URI with its own broker's.
  EXPECT_EQ(config_.MqttServerURI, "tcp://127.0.0.1:1883");
  EXPECT_FALSE(config_.SiteDataLocation.empty());
}

TEST_F(ExamplesTest, ServiceHearsWhatTheSimulatedHubSends) {
  std::vector<std::string> topics = {
      "pt:j1/mt:evt/rt:ad/rn:zw/ad:1",        // node lists, ping reports, inclusions
      "pt:j1/mt:evt/rt:ad/rn:zigbee/ad:1",    // the Zigbee node list
      "pt:j1/mt:cmd/rt:app/rn:wary_fox/ad:1"  // requests of waryfox-cli
  };
  for (const hubsim::TimedEvent& e : scenario_.events) topics.push_back(e.topic);
  for (const hubsim::SimNode& node : scenario_.zwave.nodes) {
    if (node.battery) topics.push_back(kZwDevicePrefix + ("battery/ad:" + node.address + "_0"));
    if (node.siren) topics.push_back(kZwDevicePrefix + ("siren_ctrl/ad:" + node.address + "_0"));
  }
  for (const std::string& topic : topics) EXPECT_TRUE(Heard(topic)) << topic;
}

TEST_F(ExamplesTest, ScenarioActsOnDevicesWatchedTheWayTheDemoSays) {
  const std::vector<std::string> smoke = {"flir_climax_smoke", "ac_climax_smoke"};
  auto is_smoke = [&](const std::string& type) {
    return std::find(smoke.begin(), smoke.end(), type) != smoke.end();
  };
  int power_alarms = 0, sirens = 0, lost = 0;
  // Power and cover alarms raise alerts only for smoke sensors.
  for (const hubsim::TimedEvent& e : scenario_.events) {
    for (const std::string service : {"alarm_power/ad:", "alarm_burglar/ad:"}) {
      std::string prefix = kZwDevicePrefix + service;
      if (e.topic.rfind(prefix, 0) != 0) continue;
      std::string address = e.topic.substr(prefix.size());
      address = address.substr(0, address.find('_'));
      EXPECT_TRUE(is_smoke(MonitoringTypeOf(address))) << e.topic;
      if (service == "alarm_power/ad:") ++power_alarms;
    }
  }
  for (const hubsim::SimNode& node : scenario_.zwave.nodes) {
    // The siren sweep test sends its command to smoke sensors only.
    if (node.siren) {
      EXPECT_TRUE(is_smoke(MonitoringTypeOf(node.address))) << "siren node " << node.address;
      ++sirens;
    }
    // A node that falls silent is noticed through its pings: it has to be
    // one that gets pinged.
    bool falls_silent = std::any_of(
        node.changes.begin(), node.changes.end(),
        [](const hubsim::NodeChange& c) { return c.sends == false || c.ping == "silent"; });
    if (falls_silent) {
      std::string type = MonitoringTypeOf(node.address);
      EXPECT_TRUE(type == "ac" || type == "flir") << "node " << node.address << ": " << type;
      ++lost;
    }
  }
  EXPECT_GT(power_alarms, 0);
  EXPECT_GT(sirens, 0);
  EXPECT_GT(lost, 0);
}

}  // namespace
}  // namespace waryfox
