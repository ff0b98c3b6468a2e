// The daemon as a process on a real broker, fed hostile device addresses
// from every side at once: the store file, the Z-Wave and Zigbee node lists
// and the hub core (hubsim), inclusion and exclusion reports, ping reports
// and device events (a plain MQTT peer). Then a siren sweep test is asked
// for. The daemon keeps its one connection, answers the API, builds no topic
// from a refused address, and the store tool reports the poisoned record it
// left in the file.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "db/DeviceCodec.h"
#include "db/MonDB.h"
#include "kv/DB.h"
#include "tests/support/HubSimProcess.h"
#include "tests/support/ServiceProcess.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestBroker.h"
#include "tests/support/TestPeer.h"
#include "velmkit/VelmMessage.h"

namespace waryfox::engine {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

constexpr const char* kApiTopic = "pt:j1/mt:cmd/rt:app/rn:wary_fox/ad:1";
constexpr const char* kEventTopic = "pt:j1/mt:evt/rt:app/rn:wary_fox/ad:1";
constexpr const char* kZwEvents = "pt:j1/mt:evt/rt:ad/rn:zw/ad:1";

// The hostile addresses, as they appear in JSON texts. Each is a smoke
// sensor by its product, so a siren command would go to it if it got in.
const std::vector<std::string> kHostile = {
    "ctl\u0001x",
    "9/sv:siren_ctrl/ad:12",
    "../../etc/passwd",
    std::string("1\0002", 3),
    "1 2",
    "1+",
    "#",
    "\t",
    std::string(129, '7'),
};
// What must appear in no topic the daemon publishes.
const std::vector<std::string> kFragments = {"ctl", "ad:9/", "etc", "passwd",    "ad:1 2",
                                             "1+",  "#",     "\t",  "7777777777"};

class HostileAddressProcessTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(broker_.Start().ok()) << broker_.Log(); }

  std::string Store() const { return dir_.path() + "/waryfox-store.db"; }

  // Sensor 16 as the inventory stored it, and a record with a control
  // character in its address written by an older version.
  void Preload() {
    db::Device poisoned;
    poisoned.ID = 1;
    poisoned.Address = "ctl\x01z";
    poisoned.Technology = "zw";
    poisoned.MonitoringType = "flir_climax_smoke";
    poisoned.Status = "online";
    auto bytes = db::EncodeDevice(poisoned);
    ASSERT_TRUE(bytes.ok());
    auto store = kv::DB::Open(Store());
    ASSERT_TRUE(store.ok()) << store.status().message();
    ASSERT_TRUE((*store)
                    ->Update([&](kv::Tx& tx) -> util::Status {
                      auto bucket = tx.CreateBucketIfNotExists(db::MonDB::kBucket);
                      if (!bucket.ok()) return bucket.status();
                      util::Status st = bucket->Put(db::MonDB::Itob(1), *bytes);
                      if (!st.ok()) return st;
                      return bucket->SetSequence(1);
                    })
                    .ok());
    ASSERT_TRUE((*store)->Close().ok());
  }

  void StartHubSim() {
    json zw_nodes = json::array();
    zw_nodes.push_back({{"address", "16"},
                        {"hash", "smoke"},
                        {"power_source", "ac"},
                        {"status", "UP"},
                        {"wakeup_int", "0"},
                        {"priority", 1},
                        {"siren", true}});
    json zb_nodes = json::array();
    zb_nodes.push_back({{"address", "31"},
                        {"product_hash", "zb"},
                        {"power_source", "ac"},
                        {"status", "UP"},
                        {"wakeup_interval", "0"}});
    json site_devices = json::array();
    auto hub_device = [](const std::string& address, const std::string& model) {
      return json{{"velm", {{"adapter", "zwave-ad"}, {"address", address}, {"group", "ch_0"}}},
                  {"client", {{"name", "x"}}},
                  {"id", 3},
                  {"model", model},
                  {"param", {{"batteryLevel", 80}}}};
    };
    site_devices.push_back(hub_device("40", "plug"));
    for (const std::string& a : kHostile) {
      zw_nodes.push_back({{"address", a},
                          {"hash", "smoke"},
                          {"power_source", "ac"},
                          {"status", "UP"},
                          {"wakeup_int", "0"},
                          {"priority", 1}});
      zb_nodes.push_back({{"address", a},
                          {"product_hash", "zb"},
                          {"power_source", "ac"},
                          {"status", "UP"},
                          {"wakeup_interval", "0"}});
      site_devices.push_back(hub_device(a, "smoke"));
    }
    json scenario = {{"zwave", {{"nodes", zw_nodes}}},
                     {"zigbee", {{"nodes", zb_nodes}}},
                     {"nexus", {{"site", {{"device", site_devices}}}}}};
    sim_ =
        std::make_unique<testsupport::HubSimProcess>(dir_.path(), broker_.Uri(), scenario.dump());
    ASSERT_TRUE(sim_->ready()) << sim_->Output();
  }

  void StartDaemon() {
    json c = {
        {"MqttServerURI", broker_.Uri()},
        {"MqttClientId", "waryfox-test"},
        {"Subscriptions",
         {kApiTopic, kZwEvents, "pt:j1/mt:evt/rt:ad/rn:zigbee/ad:1",
          "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/#"}},
        {"LogLevel", "info"},
        {"SiteDataLocation", dir_.path() + "/site"},
        {"CustomProductMonitoringPolicies",
         {{{"ProductHash", "smoke"}, {"MonitoringType", "ac_climax_smoke"}}}},
    };
    daemon_ = std::make_unique<testsupport::ServiceProcess>(
        std::vector<std::string>{"-c", dir_.Write("config.json", c.dump())}, dir_.path());
    ASSERT_TRUE(daemon_->WaitForStarted(seconds(30))) << daemon_->Stderr();
  }

  bool WaitForLog(const std::string& text) {
    auto give_up = Clock::now() + seconds(30);
    while (Clock::now() < give_up) {
      if (daemon_->Stderr().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(milliseconds(50));
    }
    return false;
  }
  int LogCount(const std::string& text) const {
    std::string err = daemon_->Stderr();
    int n = 0;
    for (size_t at = err.find(text); at != std::string::npos; at = err.find(text, at + 1)) ++n;
    return n;
  }

  void Send(const std::string& topic, const std::string& type, const std::string& service,
            const std::string& value_type, velmkit::VelmValue value) {
    auto msg = velmkit::NewMessage(type, service, value_type, std::move(value));
    auto text = msg.SerializeToJson();
    ASSERT_TRUE(text.ok());
    ASSERT_TRUE(attacker_->Publish(topic, *text).ok());
    sent_.insert(topic);
  }
  std::string Request(const std::string& type, velmkit::VelmValue value,
                      const std::string& value_type) {
    auto req = velmkit::NewMessage(type, "wary_fox", value_type, std::move(value));
    auto text = req.SerializeToJson();
    EXPECT_TRUE(text.ok());
    EXPECT_TRUE(attacker_->Publish(kApiTopic, *text).ok());
    return req.UID;
  }
  // Takes what the watcher saw until `n` answers to `uid` came or `quiet`
  // passed without any message.
  std::vector<json> Answers(const std::string& uid, size_t n, milliseconds quiet) {
    while (answers_[uid].size() < n) {
      auto got = watcher_->Receive(quiet);
      if (!got) break;
      topics_.insert(got->topic);
      if (got->topic != kEventTopic) continue;
      auto j = json::parse(got->payload, nullptr, false);
      if (j.is_object() && j["corid"].is_string()) answers_[j["corid"]].push_back(j);
    }
    return answers_[uid];
  }

  testsupport::TempDir dir_;
  testsupport::TestBroker broker_;
  std::unique_ptr<testsupport::HubSimProcess> sim_;
  std::unique_ptr<testsupport::ServiceProcess> daemon_;
  std::unique_ptr<testsupport::TestPeer> watcher_;
  std::unique_ptr<testsupport::TestPeer> attacker_;
  std::set<std::string> topics_;
  std::set<std::string> sent_;  // by the attacker
  std::map<std::string, std::vector<json>> answers_;
};

TEST_F(HostileAddressProcessTest, RefusedAddressesNeverReachATopicNorTakeTheDaemonOffTheBus) {
  Preload();
  watcher_ = std::make_unique<testsupport::TestPeer>(broker_.Uri(), "watcher");
  ASSERT_TRUE(watcher_->status().ok());
  ASSERT_TRUE(watcher_->Subscribe("#").ok());
  attacker_ = std::make_unique<testsupport::TestPeer>(broker_.Uri(), "attacker");
  ASSERT_TRUE(attacker_->status().ok());
  StartHubSim();
  StartDaemon();
  // The start's three inventory loads are done once the hub core's list was.
  ASSERT_TRUE(WaitForLog("Device list of the hub core: ")) << daemon_->Stderr();
  EXPECT_EQ(LogCount(R"(Stored device record 1: device address "ctl\x01z" refused: it holds a )"
                     R"(control character; kept in the store file, not monitored)"),
            1);
  EXPECT_EQ(LogCount("Node list of the zw adapter: "), 1);
  EXPECT_EQ(LogCount("Node list of the zigbee adapter: "), 1);
  EXPECT_EQ(LogCount("(and 4 more refused); left out"), 3) << daemon_->Stderr();

  // Everything a bus client can send with such an address.
  for (const std::string& a : kHostile) {
    SCOPED_TRACE(a);
    Send(kZwEvents, "evt.thing.inclusion_report", "zwave-ad", "str_map",
         velmkit::StrMap{{"address", a},
                         {"comm_tech", "zw"},
                         {"product_hash", "smoke"},
                         {"power_source", "ac"}});
    Send(kZwEvents, "evt.ping.report", "zwave-ad", "str_map",
         velmkit::StrMap{{"address", a}, {"status", "SUCCESS"}});
    Send(kZwEvents, "evt.thing.exclusion_report", "zwave-ad", "str_map",
         velmkit::StrMap{{"address", a}});
  }
  // Topics carry no control characters (the broker refuses them), but white
  // space and over-long levels get through to the daemon.
  for (const std::string& service_address : {std::string("1 2_0"), std::string(300, '7')}) {
    Send("pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:battery/ad:" + service_address, "evt.lvl.report",
         "battery", "int", int64_t{50});
  }

  // The siren sweep test: only sensor 16 is under test and answers.
  std::string run = Request(
      "cmd.systest.run_mdu_rifle",
      velmkit::IntMap{
          {"resend_interval", -1}, {"global_timeout", 30}, {"no_activity_timeout", 5}, {"mode", 0}},
      "int_map");
  auto reports = Answers(run, 2, seconds(15));
  ASSERT_EQ(reports.size(), 2u) << daemon_->Stderr();
  EXPECT_EQ(reports[0]["val"]["Status"], "started");
  const json& final_report = reports[1]["val"];
  EXPECT_EQ(final_report["Status"], "done") << final_report.dump();
  ASSERT_EQ(final_report["Devices"].size(), 1u) << final_report.dump();
  EXPECT_EQ(final_report["Devices"][0]["NodeId"], "16");
  EXPECT_EQ(final_report["Devices"][0]["Status"], "ok");

  // The API still answers, and the device list holds no refused address.
  std::string list = Request("cmd.wary_fox.get_all_devices", std::monostate{}, "null");
  auto devices = Answers(list, 1, seconds(10));
  ASSERT_EQ(devices.size(), 1u) << daemon_->Stderr();
  std::multiset<std::string> addresses;
  for (const json& d : devices[0]["val"]) addresses.insert(d["dev_address"].get<std::string>());
  EXPECT_EQ(addresses, (std::multiset<std::string>{"16", "31", "40"}));
  (void)Answers("", 1, milliseconds(500));  // the rest of the traffic

  // No topic was built from a refused address.
  for (const std::string& topic : topics_) {
    if (sent_.count(topic)) continue;
    for (const std::string& fragment : kFragments) {
      EXPECT_EQ(topic.find(fragment), std::string::npos) << topic;
    }
    if (topic.find("sv:siren_ctrl") != std::string::npos && topic.rfind("pt:j1/mt:cmd/", 0) == 0) {
      EXPECT_EQ(topic, "pt:j1/mt:cmd/rt:dev/rn:zw/ad:1/sv:siren_ctrl/ad:16_0");
    }
  }
  EXPECT_TRUE(topics_.count("pt:j1/mt:cmd/rt:dev/rn:zw/ad:1/sv:siren_ctrl/ad:16_0"));
  // One connection throughout: the broker never dropped the daemon.
  std::string broker_log = broker_.Log();
  size_t connects = 0;
  for (size_t at = broker_log.find(" as waryfox-test"); at != std::string::npos;
       at = broker_log.find(" as waryfox-test", at + 1)) {
    ++connects;
  }
  EXPECT_EQ(connects, 1u) << broker_log;
  EXPECT_EQ(broker_log.find("waryfox-test disconnected"), std::string::npos) << broker_log;
  EXPECT_EQ(LogCount("Connection lost"), 0) << daemon_->Stderr();

  // Each refusal was logged once, with the address escaped.
  EXPECT_EQ(LogCount(R"("evt.thing.inclusion_report" on "pt:j1/mt:evt/rt:ad/rn:zw/ad:1": )"
                     R"(device address "ctl\x01x" refused: it holds a control character; )"
                     R"(no device added)"),
            1);
  EXPECT_EQ(LogCount(R"(device address "1\x002" refused: it holds a NUL byte; nothing changed)"),
            2);
  EXPECT_EQ(LogCount(R"(service address "1 2_0" refused: it holds white space; nothing changed)"),
            1);
  EXPECT_EQ(LogCount("refused: it is longer than 256 bytes; nothing changed"), 1);

  daemon_->Signal(SIGTERM);
  int status = daemon_->Wait(seconds(30));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  // The poisoned record is still in the file, and the store tool names it.
  testsupport::ServiceProcess tool("waryfox-store", {"check", Store()}, dir_.path());
  int tool_status = tool.Wait(seconds(30));
  EXPECT_TRUE(WIFEXITED(tool_status) && WEXITSTATUS(tool_status) == 1) << tool.Stdout();
  EXPECT_NE(tool.Stdout().find(R"(record under key 1: device address "ctl\x01z" refused)"),
            std::string::npos)
      << tool.Stdout();
}

}  // namespace
}  // namespace waryfox::engine
