// A broker outage with the daemon as a process under the radio queue, on a
// real mosquitto, with hubsim as the Z-Wave adapter: the broker is killed
// while a ping is in flight and started again some seconds later, with the
// adapter back before the daemon. Nothing is alerted (every node is alive),
// the daemon is back on the bus within its reconnection cap of the broker's
// return and says so, and the probes after the return keep their gap.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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

using namespace std::chrono_literals;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char* kAdapterCommands = "pt:j1/mt:cmd/rt:ad/rn:zw/ad:1";
const std::vector<std::string> kNodes = {"5", "6", "7", "8"};
constexpr int kReconnectCap = 2;  // seconds
constexpr double kGap = 1.0;      // seconds

// The adapter with the mains nodes answering their pings with `ping`.
std::string Adapter(const std::string& ping) {
  json nodes = json::array();
  for (const auto& a : kNodes) {
    nodes.push_back({{"address", a},
                     {"hash", "zw_134_3_96"},
                     {"power_source", "ac"},
                     {"status", "UP"},
                     {"wakeup_int", "0"},
                     {"ping", ping}});
  }
  return json{{"zwave", {{"nodes", nodes}}},
              {"zigbee", {{"nodes", json::array()}}},
              {"nexus", json::object()}}
      .dump();
}

class BusOutageProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(broker_.Start().ok()) << broker_.Log();
    // Every node known, online and due for its ping.
    auto mdb = db::MonDB::NewMonDB(dir_.path() + "/waryfox-store.db");
    ASSERT_TRUE(mdb.ok()) << mdb.status().message();
    const util::Time now = util::Time::SystemNow();
    for (const auto& a : kNodes) {
      auto d = std::make_shared<db::Device>();
      d->Address = a;
      d->Technology = "zw";
      d->Status = d->PreviousStatus = "online";
      d->MonOpStatus = "nop";
      d->MonitoringType = d->PowerSource = "ac";
      d->LastContact = d->LastPingResponse = now;
      d->ActiveRules = db::NewActiveRules();
      ASSERT_TRUE((*mdb)->AddDevice(d).ok());
    }
    ASSERT_TRUE((*mdb)->Stop().ok());
  }

  std::unique_ptr<testsupport::ServiceProcess> StartDaemon() {
    json c = {
        // What this test is about: the queue, its gap and the back-off cap,
        // with a ping time-out shorter than the outage.
        {"PacingMode", "radio-queue"},
        {"ProbeGap", static_cast<int>(kGap)},
        {"MaxReconnectInterval", kReconnectCap},
        {"PingTimeout", 2},
        {"MqttServerURI", broker_.Uri()},
        {"MqttClientId", "waryfox-outage"},
        // The adapters' events (their node lists too) and the nodes'.
        {"Subscriptions",
         {"pt:j1/mt:evt/rt:dev/rn:zw/ad:1/#", "pt:j1/mt:evt/rt:ad/rn:zw/ad:1",
          "pt:j1/mt:evt/rt:ad/rn:zigbee/ad:1"}},
        {"LogLevel", "debug"},
        {"DeviceProbeInterval", 1},
        {"PingInterval", 60},
        {"MaxPingRetries", 1},
        {"SiteDataLocation", dir_.path() + "/site"},
    };
    auto p = std::make_unique<testsupport::ServiceProcess>(
        std::vector<std::string>{"-c", dir_.Write("config.json", c.dump())}, dir_.path());
    EXPECT_TRUE(p->WaitForStarted(30s)) << p->Stderr();
    return p;
  }

  testsupport::TempDir dir_;
  testsupport::TestBroker broker_;
};

TEST_F(BusOutageProcessTest, NoFalseAlertBackWithinTheCapProbesSpaced) {
  // Until the outage the pings go unanswered, so the first stays in
  // flight: without the hold it would time out while the broker is away.
  auto silent =
      std::make_unique<testsupport::HubSimProcess>(dir_.path(), broker_.Uri(), Adapter("silent"));
  ASSERT_TRUE(silent->ready()) << silent->Output();
  auto daemon = StartDaemon();
  auto logged = [&](const std::string& text, std::chrono::milliseconds within) {
    return testsupport::Eventually([&] { return daemon->Stderr().find(text) != std::string::npos; },
                                   within, text.c_str());
  };
  ASSERT_TRUE(logged("Executing [ ping ] at attempt [ 1 ]", 30s)) << daemon->Stderr();
  broker_.Stop();
  silent.reset();
  ASSERT_TRUE(logged("Connection lost with MQTT broker", 5s)) << daemon->Stderr();
  ASSERT_TRUE(logged("taken back; sent again once the bus is back", 5s)) << daemon->Stderr();
  // Long enough for the client's back-off to reach its cap.
  std::this_thread::sleep_for(8s);
  ASSERT_TRUE(broker_.Start().ok()) << broker_.Log();
  const auto returned = Clock::now();
  testsupport::HubSimProcess answering(dir_.path(), broker_.Uri(), Adapter("SUCCESS"));
  ASSERT_TRUE(answering.ready()) << answering.Output();
  testsupport::TestPeer radio(broker_.Uri(), "radio");
  ASSERT_TRUE(radio.Subscribe(kAdapterCommands).ok());

  ASSERT_TRUE(logged("Back after", std::chrono::seconds(kReconnectCap + 5))) << daemon->Stderr();
  const double back_after = std::chrono::duration<double>(Clock::now() - returned).count();
  // The client library looks at its reconnection timer about once a
  // second, and the log is read every so often: a little beyond the cap.
  RecordProperty("back_after_s", std::to_string(back_after));
  EXPECT_LE(back_after, kReconnectCap + 2.0) << daemon->Stderr();

  // Every node pinged again, one at a time, the gap apart.
  std::vector<double> pings;
  const auto give_up = Clock::now() + 20s;
  while (pings.size() < kNodes.size() && Clock::now() < give_up) {
    auto m = radio.Receive(200ms);
    if (!m) continue;
    auto env = json::parse(m->payload, nullptr, false);
    if (env.is_object() && env.value("type", "") == "cmd.ping.send") {
      pings.push_back(std::chrono::duration<double>(Clock::now() - returned).count());
    }
  }
  ASSERT_EQ(pings.size(), kNodes.size()) << daemon->Stderr();
  for (size_t i = 1; i < pings.size(); ++i) {
    EXPECT_GE(pings[i] - pings[i - 1], kGap - 0.1) << "pings " << i - 1 << " and " << i;
  }
  // The last answer in, one more pass: no alert was ever raised.
  ASSERT_TRUE(testsupport::Eventually(
      [&] {
        const std::string err = daemon->Stderr();
        size_t answers = 0;
        for (size_t at = err.find("Executing [ onPingReportSuccess ] for device");
             at != std::string::npos;
             at = err.find("Executing [ onPingReportSuccess ] for device", at + 1)) {
          ++answers;
        }
        return answers >= kNodes.size();
      },
      10s, "every ping answered"))
      << daemon->Stderr();
  std::this_thread::sleep_for(1500ms);
  const std::string err = daemon->Stderr();
  EXPECT_EQ(err.find("rise alert"), std::string::npos) << err;
  EXPECT_NE(err.find("Radio queue: the bus is back after"), std::string::npos) << err;
  daemon->Signal(SIGTERM);
  const int status = daemon->Wait(30s);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace waryfox::engine
