// The daemon as a process on a real broker with hubsim as the adapters and
// the hub core: the start fills the store file from all three inventories,
// a stop by signal while the Z-Wave adapter stays silent ends at once, and a
// flood of site syncs gives a handful of device reports, not a flood.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>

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

using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

constexpr const char* kClbridgeEvents = "pt:j1/mt:evt/rt:app/rn:clbridge/ad:1";

// Resident memory of the process in kB (VmRSS in /proc/<pid>/status); -1
// when it cannot be read.
long ResidentKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

class InventoryProcessTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(broker_.Start().ok()) << broker_.Log(); }
  void StartHubSim(const std::string& scenario) {
    sim_ = std::make_unique<testsupport::HubSimProcess>(dir_.path(), broker_.Uri(), scenario);
    EXPECT_TRUE(sim_->ready()) << sim_->Output();
  }
  std::unique_ptr<testsupport::ServiceProcess> StartDaemon(const std::string& log_level = "debug") {
    nlohmann::json c = {
        {"MqttServerURI", broker_.Uri()},
        {"MqttClientId", "waryfox-test"},
        {"Subscriptions",
         {"pt:j1/mt:evt/rt:ad/rn:zw/ad:1", "pt:j1/mt:evt/rt:ad/rn:zigbee/ad:1", kClbridgeEvents}},
        {"LogLevel", log_level},
        {"SiteDataLocation", dir_.path() + "/site"},
    };
    auto p = std::make_unique<testsupport::ServiceProcess>(
        std::vector<std::string>{"-c", dir_.Write("config.json", c.dump())}, dir_.path());
    EXPECT_TRUE(p->WaitForStarted(seconds(30))) << p->Stderr();
    return p;
  }
  ::testing::AssertionResult WaitForLog(testsupport::ServiceProcess& p, const std::string& text) {
    return testsupport::Eventually([&] { return p.Stderr().find(text) != std::string::npos; },
                                   seconds(30), "the log line " + text);
  }
  // SIGTERM: status 0 within the 3 s of the stop (plus scheduling slack).
  void Stop(testsupport::ServiceProcess& p) {
    auto start = Clock::now();
    p.Signal(SIGTERM);
    int status = p.Wait(seconds(30));
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << p.Stderr();
    EXPECT_LT(elapsed, 3.5) << p.Stderr();
  }

  testsupport::TempDir dir_;
  testsupport::TestBroker broker_;
  std::unique_ptr<testsupport::HubSimProcess> sim_;
};

TEST_F(InventoryProcessTest, StartLoadsAllThreeInventoriesIntoTheStoreFile) {
  StartHubSim(R"({
    "zwave": {"nodes": [
      {"address": "5", "hash": "zw_134_3_96", "power_source": "ac", "status": "UP",
       "wakeup_int": "0", "priority": 1},
      {"address": "12", "hash": "zw_271_4099_3", "power_source": "battery", "status": "SLEEP",
       "wakeup_int": "3600", "priority": 2}]},
    "zigbee": {"nodes": [
      {"address": "31", "product_hash": "zb_plug", "power_source": "dc", "status": "UP",
       "wakeup_interval": "0"}]},
    "nexus": {"site": {"device": [
      {"velm": {"adapter": "zwave-ad", "address": "40"}, "id": 9, "model": "zw_sensor",
       "param": {"batteryLevel": 80}}]}}})");
  auto p = StartDaemon();
  ASSERT_TRUE(WaitForLog(*p, "Added out of sync device [")) << p->Stderr();
  Stop(*p);
  EXPECT_NE(p->Stderr().find("Devices from zwave adapter received and stored in database"),
            std::string::npos);
  EXPECT_EQ(p->Stderr().find("Cold not load"), std::string::npos) << p->Stderr();

  auto mdb = db::MonDB::NewMonDB(dir_.path() + "/waryfox-store.db");
  ASSERT_TRUE(mdb.ok()) << mdb.status().message();
  EXPECT_EQ((*mdb)->Size(), 4u);
  db::RecordLock lock(&(*mdb)->records_mu());
  auto twelve = (*mdb)->GetDeviceByAddress(lock, "12", "zw");
  ASSERT_NE(twelve, nullptr);
  EXPECT_EQ(twelve->Status, "sleep");
  EXPECT_EQ(twelve->WakeupInterval, 3600);
  EXPECT_EQ((*mdb)->GetDeviceByAddress(lock, "5", "zw")->WakeupInterval, -1);
  auto plug = (*mdb)->GetDeviceByAddress(lock, "31", "zigbee");
  ASSERT_NE(plug, nullptr);
  EXPECT_EQ(plug->MonitoringType, "ac");
  auto hub = (*mdb)->GetDeviceByAddress(lock, "40", "zw");
  ASSERT_NE(hub, nullptr);
  EXPECT_EQ(hub->Status, "online");
  EXPECT_FALSE(hub->LastContact.IsZero());
  (void)(*mdb)->Stop();
}

TEST_F(InventoryProcessTest, StopWhileTheZwaveAdapterStaysSilentAtStart) {
  StartHubSim(R"({"zwave": {"silent": true, "nodes": [{"address": "5"}]}})");
  auto p = StartDaemon();
  ASSERT_TRUE(WaitForLog(*p, "Loading list of devices from zwave adapter")) << p->Stderr();
  Stop(*p);
  EXPECT_EQ(p->Stderr().find("Cold not load"), std::string::npos) << p->Stderr();
}

// 3,000 site syncs within about a second: the daemon publishes one report
// at once and at most one more per 10 s, and its resident memory stays
// where it was (a report per sync once grew it by over a gigabyte).
TEST_F(InventoryProcessTest, SiteSyncFloodGivesAHandfulOfReports) {
  nlohmann::json nodes = nlohmann::json::array();
  for (int i = 2; i < 42; ++i) {
    nodes.push_back({{"address", std::to_string(i)},
                     {"hash", "zw_134_3_96"},
                     {"power_source", "ac"},
                     {"status", "UP"},
                     {"wakeup_int", "0"}});
  }
  nlohmann::json hub_device = {{"velm", {{"adapter", "zwave-ad"}, {"address", "50"}}}, {"id", 9}};
  nlohmann::json scenario;
  scenario["zwave"]["nodes"] = nodes;
  scenario["zigbee"]["nodes"] = nlohmann::json::array();
  scenario["nexus"]["site"]["device"] = nlohmann::json::array({hub_device});
  StartHubSim(scenario.dump());
  auto p = StartDaemon("info");
  ASSERT_TRUE(WaitForLog(*p, "Added out of sync device [")) << p->Stderr();

  testsupport::TestPeer watcher(broker_.Uri(), "report-watcher");
  ASSERT_TRUE(watcher.status().ok()) << watcher.status().message();
  ASSERT_TRUE(watcher.Subscribe("pt:j1/mt:evt/rt:app/rn:wary_fox/ad:1").ok());
  testsupport::TestPeer cloud(broker_.Uri(), "clbridge-flood");
  ASSERT_TRUE(cloud.status().ok()) << cloud.status().message();
  const std::string sync = nlohmann::json{
      {"type", "evt.site.sync_report"},
      {"serv", "clbridge"},
      {"val_t", "str_map"},
      {"val", {{"status", "ok"}}},
      {"props", nullptr},
      {"tags", nullptr},
      {"ver", "1"},
      {"corid", ""},
      {"ctime", "2024-01-01T00:00:00Z"},
      {"uid", "flood"}}.dump();

  const long before_kb = ResidentKb(p->pid());
  ASSERT_GT(before_kb, 0);
  auto flood_start = Clock::now();
  ASSERT_TRUE(cloud.PublishMany(kClbridgeEvents, sync, 3000).ok());
  double flood_s = std::chrono::duration<double>(Clock::now() - flood_start).count();

  // Reports in the 15 s after the flood (the first periodic report, a
  // minute after start, may fall in this window too).
  int reports = 0;
  size_t report_bytes = 0;
  long peak_kb = before_kb;
  auto until = Clock::now() + seconds(15);
  while (Clock::now() < until) {
    peak_kb = std::max(peak_kb, ResidentKb(p->pid()));
    auto m = watcher.Receive(std::chrono::milliseconds(200));
    if (!m) continue;
    auto env = nlohmann::json::parse(m->payload, nullptr, false);
    if (env.is_object() && env.value("type", "") == "evt.device.sys_report") {
      ++reports;
      report_bytes = m->payload.size();
    }
  }
  const long after_kb = ResidentKb(p->pid());
  std::printf(
      "sync flood: 3000 syncs published in %.2f s; %d device reports of %zu bytes in the "
      "next 15 s; resident %ld kB before, %ld kB peak, %ld kB after\n",
      flood_s, reports, report_bytes, before_kb, peak_kb, after_kb);
  EXPECT_GE(reports, 2);  // one at once, one for the syncs that waited
  EXPECT_LE(reports, 4);
  EXPECT_GT(report_bytes, 10'000u);  // all 41 devices
  EXPECT_LT(peak_kb - before_kb, 20 * 1024);
  EXPECT_LT(after_kb - before_kb, 20 * 1024);
  Stop(*p);
}

}  // namespace
}  // namespace waryfox::engine
