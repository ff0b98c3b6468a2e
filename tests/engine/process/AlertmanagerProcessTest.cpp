// Alerts to Alertmanager with everything real: the daemon as a process on a
// real broker, hubsim as the Z-Wave adapter, Debian's Alertmanager on a free
// loopback port (group_wait 1s) notifying a small webhook receiver. A smoke
// sensor loses mains: the webhook hears it firing, naming the sensor.
// Alertmanager stops; meanwhile power comes back and a second sensor loses
// mains; Alertmanager starts again: the webhook hears the first resolved and
// the second firing. Nothing is lost.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "db/MonDB.h"
#include "tests/support/Eventually.h"
#include "tests/support/HttpProbe.h"
#include "tests/support/HubSimProcess.h"
#include "tests/support/ServiceProcess.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestBroker.h"
#include "tests/support/TestPeer.h"
#include "tests/support/WebhookReceiver.h"
#include "util/FileAccess.h"

namespace waryfox::engine {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using SteadyClock = std::chrono::steady_clock;

constexpr const char* kAlertmanager = "/usr/bin/prometheus-alertmanager";

class AlertmanagerProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(kAlertmanager, X_OK) != 0) GTEST_SKIP() << kAlertmanager << " is not installed";
    ASSERT_TRUE(broker_.Start().ok()) << broker_.Log();
    am_port_ = testsupport::FreeLoopbackPort();
    // The test's Alertmanager notifies the receiver.
    auto config = util::ReadFile(WARYFOX_SOURCE_DIR "/tests/engine/fixtures/alertmanager.yml");
    ASSERT_TRUE(config.ok()) << config.status().message();
    std::string text = *config;
    text.replace(text.find("HOOK_URL"), 8, hook_.Url("/hook"));
    dir_.Write("alertmanager.yml", text);
  }

  // Smoke sensors, known to the store as the inventory leaves them; those
  // `without_mains` with their power alert open since `opened`.
  void PreloadSensors(const std::vector<std::string>& addresses,
                      const std::vector<std::string>& without_mains = {},
                      util::Time opened = util::Time()) {
    auto mdb = db::MonDB::NewMonDB(dir_.path() + "/waryfox-store.db");
    ASSERT_TRUE(mdb.ok()) << mdb.status().message();
    const util::Time now = util::Time::SystemNow();
    for (const std::string& address : addresses) {
      auto d = std::make_shared<db::Device>();
      d->Address = address;
      d->Technology = "zw";
      d->Status = d->PreviousStatus = "online";
      d->MonOpStatus = "nop";
      d->MonitoringType = "flir_climax_smoke";
      d->PowerSource = "battery";
      d->LastContact = d->LastWakeup = d->LastPing = d->LastPingResponse = now;
      d->LastBatteryRequest = d->LastBatteryResponse = now;
      d->ActiveRules = db::NewActiveRules();
      if (std::find(without_mains.begin(), without_mains.end(), address) != without_mains.end()) {
        d->HavePowerOutage = true;
        d->LastPowerOutage = d->LastNotify = opened;
        d->ActiveRules->AddActiveAlert("onSmokeSensorAcOffNow",
                                       {"cor-" + address, "smoke_sensor_ac_off"});
      }
      ASSERT_TRUE((*mdb)->AddDevice(d).ok());
    }
    ASSERT_TRUE((*mdb)->Stop().ok());
  }

  void StartAlertmanager() {
    am_ = std::make_unique<testsupport::ServiceProcess>(
        kAlertmanager,
        std::vector<std::string>{"--config.file=" + dir_.path() + "/alertmanager.yml",
                                 "--storage.path=" + dir_.path() + "/am",
                                 "--web.listen-address=127.0.0.1:" + std::to_string(am_port_),
                                 "--cluster.listen-address=", "--log.level=warn"},
        dir_.path());
    ASSERT_TRUE(testsupport::Eventually(
        [&] { return testsupport::HttpGet(am_port_, "/-/ready").status == 200; }, 20s,
        "Alertmanager ready"))
        << am_->Stderr();
  }
  // A graceful stop, so Alertmanager keeps what it notified (its
  // notification log) for the next start.
  void StopAlertmanager() {
    am_->Signal(SIGTERM);
    EXPECT_NE(am_->Wait(10s), -1);
  }

  std::unique_ptr<testsupport::ServiceProcess> StartDaemon(std::string alertmanager = "",
                                                           int metrics_port = 0) {
    if (alertmanager.empty()) alertmanager = "http://127.0.0.1:" + std::to_string(am_port_);
    json c = {
        {"MqttServerURI", broker_.Uri()},
        {"MqttClientId", "waryfox-test"},
        {"Subscriptions",
         {"pt:j1/mt:evt/rt:ad/rn:zw/ad:1", "pt:j1/mt:evt/rt:ad/rn:zigbee/ad:1",
          "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/#"}},
        {"LogLevel", "info"},
        {"DeviceProbeInterval", 1},
        {"SiteDataLocation", dir_.path() + "/site"},
        {"CustomProductMonitoringPolicies",
         {{{"ProductHash", "smoke"}, {"MonitoringType", "flir_climax_smoke"}}}},
        {"AlertmanagerURL", alertmanager},
    };
    if (metrics_port != 0) c["MetricsListen"] = "127.0.0.1:" + std::to_string(metrics_port);
    auto p = std::make_unique<testsupport::ServiceProcess>(
        std::vector<std::string>{"-c", dir_.Write("config.json", c.dump())}, dir_.path());
    EXPECT_TRUE(p->WaitForStarted(30s)) << p->Stderr();
    return p;
  }

  void Mains(testsupport::TestPeer& peer, const std::string& node, const char* event) {
    json env = {{"type", "evt.alarm.report"},
                {"serv", "alarm_power"},
                {"val_t", "str_map"},
                {"val", {{"event", event}, {"status", "activ"}}},
                {"props", nullptr},
                {"tags", nullptr},
                {"ver", "1"},
                {"corid", ""},
                {"ctime", "2024-01-01T00:00:00Z"},
                {"uid", "am-test-" + node + event}};
    ASSERT_TRUE(
        peer.Publish("pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:alarm_power/ad:" + node + "_0", env.dump())
            .ok());
  }

  // Whether the webhook has heard `address`'s smoke_sensor_ac_off in
  // `status` ("firing" or "resolved").
  bool Notified(const std::string& address, const std::string& status) {
    for (const std::string& body : hook_.Bodies()) {
      json n = json::parse(body, nullptr, false);
      if (!n.is_object()) continue;
      for (const json& a : n.value("alerts", json::array())) {
        const json& l = a["labels"];
        if (a["status"] == status && l.value("address", "") == address &&
            l.value("alertname", "") == "smoke_sensor_ac_off" &&
            l.value("technology", "") == "zw") {
          return true;
        }
      }
    }
    return false;
  }

  testsupport::TempDir dir_;
  testsupport::TestBroker broker_;
  testsupport::WebhookReceiver hook_;
  int am_port_ = 0;
  std::unique_ptr<testsupport::ServiceProcess> am_;
};

TEST_F(AlertmanagerProcessTest, FiringAndResolvedReachTheWebhookThroughAnAlertmanagerRestart) {
  PreloadSensors({"7", "8"});
  testsupport::HubSimProcess sim(dir_.path(), broker_.Uri(), R"({
      "zwave": {"nodes": [
        {"address": "7", "hash": "smoke", "power_source": "battery"},
        {"address": "8", "hash": "smoke", "power_source": "battery"}]},
      "zigbee": {"nodes": []}, "nexus": {}})");
  ASSERT_TRUE(sim.ready()) << sim.Output();
  StartAlertmanager();
  auto daemon = StartDaemon();
  testsupport::TestPeer sensors(broker_.Uri(), "sensors");

  const auto lost = SteadyClock::now();
  Mains(sensors, "7", "ac_off");
  ASSERT_TRUE(testsupport::Eventually([&] { return Notified("7", "firing"); }, 30s,
                                      "a firing notification for sensor 7"))
      << daemon->Stderr() << am_->Stderr();
  std::cout << "ac_off to webhook: "
            << std::chrono::duration<double>(SteadyClock::now() - lost).count()
            << " s (group_wait 1s)\n";
  for (const std::string& body : hook_.Bodies()) {
    json n = json::parse(body);
    for (const json& a : n["alerts"]) {
      if (a["labels"]["address"] == "7") {
        EXPECT_EQ(a["annotations"]["summary"], "The smoke sensor has power outage");
        EXPECT_EQ(a["labels"]["severity"], "warning");
      }
    }
  }

  // Alertmanager away: power comes back on 7, goes on 8.
  StopAlertmanager();
  Mains(sensors, "7", "ac_on");
  Mains(sensors, "8", "ac_off");
  ASSERT_TRUE(testsupport::Eventually(
      [&] { return daemon->Stderr().find("retrying with back-off") != std::string::npos; }, 30s,
      "a failed post"))
      << daemon->Stderr();
  EXPECT_FALSE(Notified("7", "resolved"));

  StartAlertmanager();
  ASSERT_TRUE(
      testsupport::Eventually([&] { return Notified("7", "resolved") && Notified("8", "firing"); },
                              45s, "7 resolved and 8 firing after the restart"))
      << daemon->Stderr() << am_->Stderr();
  EXPECT_NE(daemon->Stderr().find("takes alerts again"), std::string::npos);

  daemon->Signal(SIGTERM);
  int status = daemon->Wait(10s);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << daemon->Stderr();
  StopAlertmanager();
}

// The store holds an alert open from before the start: it is posted at once,
// with its opening as startsAt, and the metrics count the post. A receiver
// stands in for Alertmanager.
TEST_F(AlertmanagerProcessTest, AlertsOpenInTheStoreArePostedAtStart) {
  const util::Time opened = util::Time::FromUnix(util::Time::SystemNow().unix_sec() - 600, 0);
  PreloadSensors({"9"}, {"9"}, opened);
  testsupport::HubSimProcess sim(dir_.path(), broker_.Uri(), R"({
      "zwave": {"nodes": [{"address": "9", "hash": "smoke", "power_source": "battery"}]},
      "zigbee": {"nodes": []}, "nexus": {}})");
  ASSERT_TRUE(sim.ready()) << sim.Output();
  testsupport::WebhookReceiver alertmanager;
  const int metrics = testsupport::FreeLoopbackPort();
  auto daemon = StartDaemon(
      "http://waryfox:s3cret@127.0.0.1:" + std::to_string(alertmanager.port()), metrics);
  ASSERT_TRUE(testsupport::Eventually([&] { return !alertmanager.Bodies().empty(); }, 20s,
                                      "a post at start"))
      << daemon->Stderr();
  EXPECT_EQ(alertmanager.Paths()[0], "/api/v2/alerts");
  json posted = json::parse(alertmanager.Bodies()[0]);
  ASSERT_EQ(posted.size(), 1u) << posted.dump();
  EXPECT_EQ(posted[0]["labels"]["alertname"], "smoke_sensor_ac_off");
  EXPECT_EQ(posted[0]["labels"]["address"], "9");
  EXPECT_EQ(posted[0]["startsAt"], opened.FormatRFC3339Milli());
  std::string scraped;
  EXPECT_TRUE(testsupport::Eventually(
      [&] {
        scraped = testsupport::HttpGet(metrics, "/metrics").body;
        return scraped.find("\nwaryfox_alertmanager_posts_total 1\n") != std::string::npos;
      },
      10s, "the post counted"))
      << scraped;
  for (const char* line :
       {"\nwaryfox_alertmanager_post_failures_total 0\n",
        "\nwaryfox_alertmanager_dropped_total 0\n", "\nwaryfox_alertmanager_queue_length 0\n"}) {
    EXPECT_NE(scraped.find(line), std::string::npos) << line << scraped;
  }
  // The login never shows in the log.
  EXPECT_EQ(daemon->Stderr().find("s3cret"), std::string::npos);
  EXPECT_NE(daemon->Stderr().find("Posting alerts to Alertmanager at http://***@127.0.0.1:"),
            std::string::npos)
      << daemon->Stderr();
}

}  // namespace
}  // namespace waryfox::engine
