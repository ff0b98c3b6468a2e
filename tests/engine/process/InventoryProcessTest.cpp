// The daemon as a process on a real broker with hubsim as the adapters and
// the hub core: the start fills the store file from all three inventories,
// and a stop by signal while the Z-Wave adapter stays silent ends at once.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "db/MonDB.h"
#include "tests/support/HubSimProcess.h"
#include "tests/support/ServiceProcess.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestBroker.h"

namespace waryfox::engine {
namespace {

using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

class InventoryProcessTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(broker_.Start().ok()) << broker_.Log(); }
  void StartHubSim(const std::string& scenario) {
    sim_ = std::make_unique<testsupport::HubSimProcess>(dir_.path(), broker_.Uri(), scenario);
    EXPECT_TRUE(sim_->ready()) << sim_->Output();
  }
  std::unique_ptr<testsupport::ServiceProcess> StartDaemon() {
    nlohmann::json c = {
        {"MqttServerURI", broker_.Uri()},
        {"MqttClientId", "waryfox-test"},
        {"Subscriptions", {"pt:j1/mt:evt/rt:ad/rn:zw/ad:1", "pt:j1/mt:evt/rt:ad/rn:zigbee/ad:1"}},
        {"LogLevel", "debug"},
        {"SiteDataLocation", dir_.path() + "/site"},
    };
    auto p = std::make_unique<testsupport::ServiceProcess>(
        std::vector<std::string>{"-c", dir_.Write("config.json", c.dump())}, dir_.path());
    EXPECT_TRUE(p->WaitForStarted(seconds(30))) << p->Stderr();
    return p;
  }
  bool WaitForLog(testsupport::ServiceProcess& p, const std::string& text) {
    auto give_up = Clock::now() + seconds(30);
    while (Clock::now() < give_up) {
      if (p.Stderr().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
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
  auto twelve = (*mdb)->GetDeviceByAddress("12", "zw");
  ASSERT_NE(twelve, nullptr);
  EXPECT_EQ(twelve->Status, "sleep");
  EXPECT_EQ(twelve->WakeupInterval, 3600);
  EXPECT_EQ((*mdb)->GetDeviceByAddress("5", "zw")->WakeupInterval, -1);
  auto plug = (*mdb)->GetDeviceByAddress("31", "zigbee");
  ASSERT_NE(plug, nullptr);
  EXPECT_EQ(plug->MonitoringType, "ac");
  auto hub = (*mdb)->GetDeviceByAddress("40", "zw");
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

}  // namespace
}  // namespace waryfox::engine
