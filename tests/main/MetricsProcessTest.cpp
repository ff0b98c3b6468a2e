// The daemon's metrics and health endpoints, with the daemon as a process
// and a real broker: what /metrics shows, /healthz through a broker outage,
// and a listener that cannot start ending the start.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "tests/metrics/PromtoolCheck.h"
#include "tests/support/Eventually.h"
#include "tests/support/HttpProbe.h"
#include "tests/support/HubSimProcess.h"
#include "tests/support/ServiceProcess.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestBroker.h"

namespace waryfox {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testsupport::HttpGet;
using testsupport::ServiceProcess;
using testsupport::TempDir;

// `more`: further members of the configuration object (",\"Key\": value").
std::string MetricsConfig(const TempDir& dir, const std::string& broker_uri, int port,
                          const std::string& more = "") {
  return dir.Write("config.json", "{\"LogLevel\": \"info\", \"SiteDataLocation\": \"" + dir.path() +
                                      "/site\", \"MqttServerURI\": \"" + broker_uri +
                                      "\", \"MetricsListen\": \"127.0.0.1:" + std::to_string(port) +
                                      "\"" + more + "}");
}

// The sum of the samples whose line starts with `prefix` (a name with its
// opening brace, so that other families sharing the name's start are left
// out).
double SumOf(const std::string& exposition, const std::string& prefix) {
  double sum = 0;
  std::istringstream lines(exposition);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(prefix, 0) != 0) continue;
    sum += std::stod(line.substr(line.rfind(' ') + 1));
  }
  return sum;
}

TEST(MetricsProcessTest, MetricsAndHealthFollowTheBroker) {
  TempDir dir;
  testsupport::TestBroker broker;
  ASSERT_TRUE(broker.Start().ok()) << broker.Log();
  const int port = testsupport::FreeLoopbackPort();
  ServiceProcess p({"-c", MetricsConfig(dir, broker.Uri(), port)}, dir.path());
  ASSERT_TRUE(p.WaitForStarted(30s)) << p.Stderr();

  testsupport::HttpAnswer health;
  testsupport::Eventually([&] { return (health = HttpGet(port, "/healthz")).status == 200; }, 20s);
  EXPECT_EQ(health.status, 200) << health.body;
  EXPECT_EQ(health.body, "ok\n");
  testsupport::HttpAnswer metrics = HttpGet(port, "/metrics");
  EXPECT_EQ(metrics.status, 200);
  EXPECT_THAT(metrics.body, HasSubstr("waryfox_build_info{version=\""));
  EXPECT_THAT(metrics.body, HasSubstr("\nwaryfox_bus_connected 1\n"));
  EXPECT_THAT(metrics.body, HasSubstr("\nprocess_resident_memory_bytes "));
  EXPECT_THAT(metrics.body, HasSubstr("\nwaryfox_bus_messages_received_total "));

  // Its configuration checked while it runs (before a restart): the address
  // it holds is a warning, not an error.
  std::string out;
  int status = ServiceProcess::Run({"--check-config", "-c", dir.File("config.json")}, dir.path(),
                                   &out, nullptr);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << ": " << out;
  EXPECT_THAT(out,
              HasSubstr("warning: config key \"MetricsListen\": 127.0.0.1:" + std::to_string(port) +
                        " is in use by a running waryfox: a second service on this "
                        "configuration could not start\n"));
  EXPECT_THAT(out, HasSubstr("\nconfiguration OK\n"));

  // The broker goes away: unhealthy, with the bus named; back once it returns.
  broker.Stop();
  testsupport::Eventually([&] { return (health = HttpGet(port, "/healthz")).status == 503; }, 20s);
  EXPECT_EQ(health.status, 503);
  EXPECT_THAT(health.body, HasSubstr("bus: not connected to the broker"));
  EXPECT_THAT(HttpGet(port, "/metrics").body, HasSubstr("\nwaryfox_bus_connected 0\n"));
  ASSERT_TRUE(broker.Start().ok()) << broker.Log();
  testsupport::Eventually([&] { return (health = HttpGet(port, "/healthz")).status == 200; }, 40s);
  EXPECT_EQ(health.status, 200) << health.body;

  p.Signal(SIGTERM);
  EXPECT_TRUE(WIFEXITED(p.Wait(30s)));
}

// The engine's counts with a simulated hub of three devices (two Z-Wave
// nodes, a Zigbee node): once the checking loop has run its passes, the
// devices by status add up to the hub's three, rules have executed, and both
// ping results are counted; with MetricsPerDevice each device has its
// series. The whole scrape passes the Prometheus tool's check where it is
// installed.
TEST(MetricsProcessTest, EngineCountsFollowTheSimulatedHub) {
  TempDir dir;
  testsupport::TestBroker broker;
  ASSERT_TRUE(broker.Start().ok()) << broker.Log();
  // Node 5 answers its pings, node 6 reports them failed.
  testsupport::HubSimProcess sim(dir.path(), broker.Uri(), R"({"zwave": {"nodes": [
    {"address": "5", "hash": "zw_134_3_96", "power_source": "ac", "status": "UP"},
    {"address": "6", "hash": "zw_134_3_96", "power_source": "ac", "status": "UP",
     "ping": "FAILED"}]},
    "zigbee": {"nodes": [{"address": "31", "power_source": "dc", "status": "UP"}]},
    "nexus": {"site": {"device": []}}})");
  ASSERT_TRUE(sim.ready()) << sim.Output();
  const int port = testsupport::FreeLoopbackPort();
  // The adapters' events reach the daemon; the checking loop runs every
  // second and pauses only after a probe.
  const std::string more =
      ", \"Subscriptions\": [\"pt:j1/mt:evt/rt:ad/rn:zw/ad:1\", "
      "\"pt:j1/mt:evt/rt:ad/rn:zigbee/ad:1\"], \"DeviceProbeInterval\": 1, \"PacingMode\": "
      "\"probes\", \"MetricsPerDevice\": true";
  ServiceProcess p({"-c", MetricsConfig(dir, broker.Uri(), port, more)}, dir.path());
  ASSERT_TRUE(p.WaitForStarted(30s)) << p.Stderr();

  std::string body;
  auto scrape = [&] { return body = HttpGet(port, "/metrics").body; };
  EXPECT_TRUE(testsupport::Eventually(
      [&] {
        scrape();
        return SumOf(body, "waryfox_devices{") == 3 &&
               SumOf(body, "waryfox_ping_reports_total{result=\"success\"}") >= 1 &&
               SumOf(body, "waryfox_ping_reports_total{result=\"failure\"}") >= 1 &&
               SumOf(body, "waryfox_checking_pass_duration_seconds_count") >= 1;
      },
      60s, "three devices counted, pings answered and failed, a pass done"))
      << body;
  EXPECT_GT(SumOf(body, "waryfox_rule_executions_total{"), 0) << body;
  EXPECT_GT(SumOf(body, "waryfox_rule_executions_total{rule=\"isItTimeForPing\"}"), 0) << body;
  EXPECT_GE(SumOf(body, "waryfox_probes_sent_total{kind=\"ping\"}"), 2) << body;
  for (const char* device : {"technology=\"zw\",address=\"5\"", "technology=\"zw\",address=\"6\"",
                             "technology=\"zigbee\",address=\"31\""}) {
    EXPECT_THAT(body, HasSubstr(std::string("waryfox_device_up{") + device)) << device;
  }
  if (testsupport::HavePromtool()) {
    EXPECT_EQ(testsupport::PromtoolProblems(body), "") << body;
  } else {
    std::cout << "promtool is not installed: the scrape's check is skipped\n";
  }

  p.Signal(SIGTERM);
  EXPECT_TRUE(WIFEXITED(p.Wait(30s)));
}

// A listener that cannot start is a failed start, with the reason.
TEST(MetricsProcessTest, AListenerThatCannotStartEndsTheStart) {
  TempDir dir;
  // The port is taken by a listening socket of the test.
  int blocker = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(blocker, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
  ASSERT_EQ(listen(blocker, 1), 0);
  socklen_t len = sizeof(sa);
  ASSERT_EQ(getsockname(blocker, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  const int port = ntohs(sa.sin_port);

  std::string err;
  int status = ServiceProcess::Run({"-c", MetricsConfig(dir, "tcp://127.0.0.1:1", port)},
                                   dir.path(), nullptr, &err);
  close(blocker);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  EXPECT_THAT(err, HasSubstr("cannot listen for metrics on 127.0.0.1:" + std::to_string(port) +
                             ": Address already in use"));
  // Nothing was opened: the store file was never made.
  EXPECT_FALSE(std::ifstream(dir.path() + "/waryfox-store.db").good());
}

}  // namespace
}  // namespace waryfox
