// The availability topics with the daemon as a process on a real broker and
// hubsim as the adapters: a watcher that subscribes late finds the service
// and every device retained (and none for the devices the hub no longer
// has, left from before), an excluded device's message is cleared, a
// graceful stop leaves "offline" retained, a broker restarted without its
// retained messages gets every device back, a device whose battery level
// flaps gets at most one message a second with the last level winning, and
// a daemon killed with SIGKILL gets "offline" from the broker (its last
// will), and stale messages behind more live ones than the broker queues
// for one client are all cleared in one start.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/Eventually.h"
#include "tests/support/HubSimProcess.h"
#include "tests/support/ServiceProcess.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestBroker.h"
#include "tests/support/TestPeer.h"
#include "velmkit/VelmMessage.h"

namespace waryfox::engine {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

constexpr const char* kBase = "hub7/availability";
constexpr const char* kZwEvents = "pt:j1/mt:evt/rt:ad/rn:zw/ad:1";

class AvailabilityProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(broker_.Start().ok()) << broker_.Log();
    json nodes = json::array({
        {{"address", "5"},
         {"hash", "zw_134_3_96"},
         {"power_source", "ac"},
         {"status", "UP"},
         {"wakeup_int", "0"},
         {"priority", 1}},
        {{"address", "12"},
         {"hash", "zw_271_4099_3"},
         {"power_source", "battery"},
         {"status", "SLEEP"},
         {"wakeup_int", "3600"},
         {"priority", 2}},
    });
    for (int i = 0; i < more_nodes_; ++i) {
      nodes.push_back({{"address", std::to_string(kMoreNodesFrom + i)},
                       {"hash", "zw_134_3_96"},
                       {"power_source", "ac"},
                       {"status", "UP"},
                       {"wakeup_int", "0"},
                       {"priority", 1}});
    }
    json hub = {{"zwave", {{"nodes", nodes}}},
                {"zigbee", {{"nodes", json::array()}}},
                {"nexus", {{"site", {{"device", json::array()}}}}}};
    sim_ = std::make_unique<testsupport::HubSimProcess>(dir_.path(), broker_.Uri(), hub.dump());
    ASSERT_TRUE(sim_->ready()) << sim_->Output();
  }

  // `extra` adds configuration keys.
  std::unique_ptr<testsupport::ServiceProcess> StartDaemon(const json& extra = json::object()) {
    json c = {
        {"MqttServerURI", broker_.Uri()},
        {"MqttClientId", "waryfox-test"},
        {"Subscriptions",
         {kZwEvents, "pt:j1/mt:evt/rt:ad/rn:zigbee/ad:1", "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/#"}},
        {"LogLevel", "info"},
        {"SiteDataLocation", dir_.path() + "/site"},
        {"AvailabilityTopic", kBase},
    };
    c.update(extra);
    auto p = std::make_unique<testsupport::ServiceProcess>(
        std::vector<std::string>{"-c", dir_.Write("config.json", c.dump())}, dir_.path());
    EXPECT_TRUE(p->WaitForStarted(30s)) << p->Stderr();
    return p;
  }

  // What a client subscribing now finds retained under the base: topic
  // (below the base) to payload. Retained messages come at once; the
  // collection ends after a quiet half second.
  std::map<std::string, std::string> Retained() {
    testsupport::TestPeer late(broker_.Uri(), "late-" + std::to_string(++peers_));
    // At QoS 0: at QoS 1 the broker hands over only a queue's worth.
    EXPECT_TRUE(late.Subscribe(std::string(kBase) + "/#", 0).ok());
    std::map<std::string, std::string> out;
    while (auto m = late.Receive(500ms))
      out[m->topic.substr(std::string(kBase).size() + 1)] = m->payload;
    return out;
  }

  // Waits until a late subscriber finds exactly `topics` retained, with the
  // service's state `service`.
  ::testing::AssertionResult RetainedAre(const std::vector<std::string>& topics,
                                         const std::string& service) {
    std::map<std::string, std::string> last;
    auto ok = testsupport::Eventually(
        [&] {
          last = Retained();
          if (last.size() != topics.size()) return false;
          for (const auto& t : topics) {
            if (!last.contains(t)) return false;
          }
          return last["service"] == service;
        },
        30s, "the retained availability messages");
    if (!ok) {
      for (const auto& [t, p] : last) ok << "\n  " << t << " " << p;
    }
    return ok;
  }

  // Mains-powered Z-Wave nodes the hub has besides the two, from this
  // address on.
  static constexpr int kMoreNodesFrom = 100;
  int more_nodes_ = 0;

  testsupport::TempDir dir_;
  testsupport::TestBroker broker_;  // mosquitto's defaults: a queue of 1,000 per client
  std::unique_ptr<testsupport::HubSimProcess> sim_;
  int peers_ = 0;
};

TEST_F(AvailabilityProcessTest, LateWatcherFindsEverythingRetainedAndExclusionClears) {
  // Messages left from before for devices the hub no longer has: cleared.
  {
    testsupport::TestPeer earlier(broker_.Uri(), "earlier");
    for (const char* gone : {"zw/77", "zigbee/3"}) {
      ASSERT_TRUE(
          earlier.Publish(std::string(kBase) + "/" + gone, R"({"state":"online"})", 1, true).ok());
    }
  }
  auto p = StartDaemon();
  ASSERT_TRUE(RetainedAre({"service", "zw/5", "zw/12"}, "online")) << p->Stderr();
  auto found = Retained();
  json mains = json::parse(found["zw/5"]);
  EXPECT_EQ(mains["state"], "online");
  EXPECT_EQ(mains["monitoring_type"], "ac");
  EXPECT_EQ(mains["battery"], nullptr);
  EXPECT_EQ(mains["alerts"], json::array());
  EXPECT_TRUE(mains["last_contact"].is_string());
  json sleeper = json::parse(found["zw/12"]);
  EXPECT_EQ(sleeper["state"], "sleep");
  EXPECT_EQ(sleeper["monitoring_type"], "slp");

  // The adapter excludes node 12: its retained message goes.
  testsupport::TestPeer adapter(broker_.Uri(), "adapter");
  auto exclusion = velmkit::NewMessage("evt.thing.exclusion_report", "zwave-ad", "str_map",
                                       velmkit::StrMap{{"address", "12"}});
  auto text = exclusion.SerializeToJson();
  ASSERT_TRUE(text.ok());
  ASSERT_TRUE(adapter.Publish(kZwEvents, *text).ok());
  ASSERT_TRUE(RetainedAre({"service", "zw/5"}, "online")) << p->Stderr();

  // A graceful stop leaves the service "offline", the device as it was.
  p->Signal(SIGTERM);
  int status = p->Wait(30s);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << p->Stderr();
  EXPECT_TRUE(RetainedAre({"service", "zw/5"}, "offline")) << p->Stderr();
}

// A hub with more devices than the broker queues for one client, whose
// messages it holds ahead of the stale ones: one start clears every stale
// device message, none of a device the hub has, and leaves alone what is
// not a device's message of a known technology and an acceptable address.
class AvailabilityClearingProcessTest : public AvailabilityProcessTest {
 protected:
  static constexpr int kLive = 1100;
  static constexpr int kStale = 400;
  void SetUp() override {
    more_nodes_ = kLive;
    AvailabilityProcessTest::SetUp();
  }
};

TEST_F(AvailabilityClearingProcessTest, EveryStaleMessageBehindTheLiveOnesIsClearedInOneStart) {
  const std::vector<std::string> foreign = {"zigbee2mqtt/bridge", "nodered/flow",
                                            "zw/" + std::string(300, 'x')};
  std::vector<std::string> kept = foreign;
  for (const char* ours : {"service", "zw/5", "zw/12"}) kept.push_back(ours);
  {
    // As the last run left them: the devices' first, then those deleted
    // while the daemon was down.
    testsupport::TestPeer earlier(broker_.Uri(), "earlier");
    auto leave = [&](const std::string& key, const std::string& payload) {
      return earlier.Publish(std::string(kBase) + "/" + key, payload, 1, true).ok();
    };
    for (int i = 0; i < kLive; ++i) {
      kept.push_back("zw/" + std::to_string(kMoreNodesFrom + i));
      ASSERT_TRUE(leave(kept.back(), R"({"state":"offline"})"));
    }
    for (int i = 0; i < kStale; ++i) {
      ASSERT_TRUE(leave("zw/" + std::to_string(5000 + i), R"({"state":"online"})"));
    }
    for (const std::string& t : foreign) ASSERT_TRUE(leave(t, "theirs"));
  }
  auto p = StartDaemon();
  ASSERT_TRUE(RetainedAre(kept, "online")) << p->Stderr();
  // Every device's message is the daemon's own.
  for (const auto& [topic, payload] : Retained()) {
    if (topic.starts_with("zw/") && topic.size() < 10) {
      EXPECT_NE(payload.find("monitoring_type"), std::string::npos) << topic << " " << payload;
    }
  }
  size_t cleared = 0;
  const std::string log = p->Stderr();
  const std::string line = "Clearing the availability messages of ";
  for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) {
    cleared += std::stoul(log.substr(at + line.size()));
  }
  EXPECT_EQ(cleared, static_cast<size_t>(kStale)) << log;
  EXPECT_NE(log.find("longer than 256 bytes"), std::string::npos) << log;
}

// The broker dies and comes back without persistence: what it held is
// gone, and the service publishes every device again on its new connection.
TEST_F(AvailabilityProcessTest, BrokerRestartedWithoutPersistenceGetsEveryDeviceBack) {
  auto p = StartDaemon();
  ASSERT_TRUE(RetainedAre({"service", "zw/5", "zw/12"}, "online")) << p->Stderr();
  ASSERT_TRUE(broker_.Restart().ok()) << broker_.Log();
  EXPECT_TRUE(RetainedAre({"service", "zw/5", "zw/12"}, "online")) << p->Stderr();
  EXPECT_EQ(json::parse(Retained()["zw/12"])["state"], "sleep");
}

// Node 12's battery level flaps 20 times a second for 3 s: the watcher sees
// at most one message a second for it, and the last level once it settles.
TEST_F(AvailabilityProcessTest, FlappingDeviceGetsAtMostOneMessageASecond) {
  auto p = StartDaemon();
  ASSERT_TRUE(RetainedAre({"service", "zw/5", "zw/12"}, "online")) << p->Stderr();
  testsupport::TestPeer watcher(broker_.Uri(), "flap-watcher");
  ASSERT_TRUE(watcher.Subscribe(std::string(kBase) + "/zw/12").ok());
  while (watcher.Receive(500ms)) {
  }  // the retained message

  // Each message stamped as it arrives, while the reports go out.
  std::vector<std::chrono::steady_clock::time_point> arrived;
  json last;
  std::thread watching([&] {
    while (auto m = watcher.Receive(2500ms)) {
      arrived.push_back(std::chrono::steady_clock::now());
      last = json::parse(m->payload);
    }
  });
  testsupport::TestPeer adapter(broker_.Uri(), "flap-adapter");
  const auto start = std::chrono::steady_clock::now();
  int64_t level = 0;
  for (int i = 0; i < 60; ++i) {
    level = 40 + i % 2 * 10 + i / 30;  // 40, 50, 40, ...; the last is 51
    auto report = velmkit::NewMessage("evt.lvl.report", "battery", "int", level);
    auto text = report.SerializeToJson();
    // (No early return: the watching thread is joined below.)
    EXPECT_TRUE(text.ok() &&
                adapter.Publish("pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:battery/ad:12_0", *text).ok());
    std::this_thread::sleep_for(50ms);
  }
  const double flapped_for =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  watching.join();  // ends 2.5 s after the last message
  ASSERT_FALSE(arrived.empty()) << p->Stderr();
  EXPECT_EQ(last["battery"], level);
  // One message a second at most: over the flapping and the last one after
  // it, never the 60 the reports would give.
  EXPECT_LE(arrived.size(), static_cast<size_t>(flapped_for) + 2) << flapped_for;
  for (size_t i = 1; i < arrived.size(); ++i) {
    // Sent a second apart; the margin is for their delivery.
    EXPECT_GE(arrived[i] - arrived[i - 1], 700ms) << "message " << i;
  }
}

TEST_F(AvailabilityProcessTest, KilledDaemonGetsItsLastWill) {
  testsupport::TestPeer watcher(broker_.Uri(), "watcher");
  ASSERT_TRUE(watcher.Subscribe(std::string(kBase) + "/service").ok());
  auto p = StartDaemon();
  auto online = watcher.Receive(30s);
  ASSERT_TRUE(online.has_value()) << p->Stderr();
  EXPECT_EQ(online->payload, "online");

  p->Signal(SIGKILL);
  auto will = watcher.Receive(10s);
  ASSERT_TRUE(will.has_value()) << p->Stderr();
  EXPECT_EQ(will->topic, std::string(kBase) + "/service");
  EXPECT_EQ(will->payload, "offline");
  EXPECT_EQ(Retained()["service"], "offline");
}

}  // namespace
}  // namespace waryfox::engine

namespace waryfox::engine {
namespace {

// Home Assistant's discovery: a subscriber finds every device's message
// retained, each reading the device's availability, and gets them all again
// when Home Assistant says it is online.
TEST_F(AvailabilityProcessTest, HomeAssistantFindsEveryDeviceAndGetsThemAgainWhenOnline) {
  auto p = StartDaemon({{"HomeAssistantDiscovery", "homeassistant"}});
  testsupport::TestPeer ha(broker_.Uri(), "ha");
  ASSERT_TRUE(ha.Subscribe("homeassistant/device/+/config").ok());
  std::map<std::string, std::vector<std::string>> got;
  auto received = [&](size_t each) {
    return testsupport::Eventually(
        [&] {
          while (auto m = ha.Receive(100ms)) got[m->topic].push_back(m->payload);
          if (got.size() != 2) return false;
          for (const auto& [topic, payloads] : got) {
            if (payloads.size() < each) return false;
          }
          return true;
        },
        30s, "the discovery messages");
  };
  ASSERT_TRUE(received(1)) << p->Stderr();
  for (const char* address : {"5", "12"}) {
    const std::string topic =
        std::string("homeassistant/device/waryfox__zw_") + address + "/config";
    ASSERT_TRUE(got.contains(topic)) << topic;
    const json d = json::parse(got[topic].back());
    EXPECT_EQ(d["state_topic"], std::string(kBase) + "/zw/" + address);
    EXPECT_EQ(d["availability_topic"], std::string(kBase) + "/service");
    EXPECT_EQ(d["cmps"].contains("battery"), std::string(address) == "12");
  }
  ASSERT_TRUE(ha.Publish("homeassistant/status", "online", 1, false).ok());
  EXPECT_TRUE(received(2)) << p->Stderr();
  EXPECT_NE(p->Stderr().find("Home Assistant is online"), std::string::npos);
}

}  // namespace
}  // namespace waryfox::engine
