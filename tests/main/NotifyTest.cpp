// The daemon under a service manager, as systemd runs it with Type=notify
// and a watchdog: the test plays systemd with a notification socket of its
// own. READY=1 comes once the store is open and the broker connected (so a
// start never waits on the adapters), the status line then shows the loads
// until the three inventories are in the store, WATCHDOG=1 keeps coming
// while the service runs, STOPPING=1 opens the stop on SIGTERM and no
// keep-alive follows it.
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/HubSimProcess.h"
#include "tests/support/ServiceProcess.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestBroker.h"

namespace waryfox {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

// A unix datagram socket bound in a folder of the test: the service
// manager's end of the notification protocol.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  }
  ~NotifySocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool bound() const { return bound_; }
  const std::string& path() const { return path_; }

  // The next datagram, or nothing within `timeout`.
  std::optional<std::string> Receive(milliseconds timeout) {
    timeval tv{static_cast<time_t>(timeout.count() / 1000),
               static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
  }
  // Datagrams until one equals `state` (included); stops after `timeout`.
  std::vector<std::string> ReceiveUntil(const std::string& state, milliseconds timeout) {
    std::vector<std::string> got;
    auto give_up = Clock::now() + timeout;
    while (Clock::now() < give_up) {
      auto d = Receive(milliseconds(200));
      if (!d) continue;
      got.push_back(*d);
      if (*d == state) break;
    }
    return got;
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
};

const std::string kReadyLoading = "READY=1\nSTATUS=Loading the device inventories";

std::vector<std::string> WithoutKeepAlives(std::vector<std::string> got) {
  std::erase(got, "WATCHDOG=1");
  return got;
}

// The daemon's configuration for `broker`, in `dir`.
std::string WriteConfig(testsupport::TempDir& dir, const testsupport::TestBroker& broker) {
  return dir.Write("config.json",
                   "{\"MqttServerURI\": \"" + broker.Uri() +
                       "\", \"MqttClientId\": \"waryfox-test\", \"Subscriptions\": "
                       "[\"pt:j1/mt:evt/rt:ad/rn:zw/ad:1\", \"pt:j1/mt:evt/rt:ad/rn:zigbee/ad:1\"],"
                       " \"SiteDataLocation\": \"" +
                       dir.path() + "/site\"}");
}

// The daemon under the test's service manager with a watchdog of `watchdog_usec`.
std::unique_ptr<testsupport::ServiceProcess> StartUnderManager(const NotifySocket& manager,
                                                               const std::string& config,
                                                               const std::string& dir,
                                                               const char* watchdog_usec) {
  ::setenv("NOTIFY_SOCKET", manager.path().c_str(), 1);
  ::setenv("WATCHDOG_USEC", watchdog_usec, 1);
  ::unsetenv("WATCHDOG_PID");
  auto p = std::make_unique<testsupport::ServiceProcess>(
      std::vector<std::string>{"-c", config}, dir);
  ::unsetenv("NOTIFY_SOCKET");
  ::unsetenv("WATCHDOG_USEC");
  return p;
}

TEST(NotifyTest, ReadyOnceConnectedMonitoringAfterTheLoadsWatchdogStopping) {
  testsupport::TempDir dir;
  testsupport::TestBroker broker;
  ASSERT_TRUE(broker.Start().ok()) << broker.Log();
  testsupport::HubSimProcess sim(dir.path(), broker.Uri(), R"({
    "zwave": {"nodes": [
      {"address": "5", "hash": "zw_134_3_96", "power_source": "ac", "status": "UP",
       "wakeup_int": "0", "priority": 1}]},
    "zigbee": {"nodes": [
      {"address": "31", "product_hash": "zb_plug", "power_source": "dc", "status": "UP",
       "wakeup_interval": "0"}]},
    "nexus": {"site": {"device": [
      {"velm": {"adapter": "zwave-ad", "address": "40"}, "id": 9, "model": "zw_sensor",
       "param": {"batteryLevel": 80}}]}}})");
  ASSERT_TRUE(sim.ready()) << sim.Output();
  const std::string config = WriteConfig(dir, broker);
  NotifySocket manager(dir.File("notify"));
  ASSERT_TRUE(manager.bound()) << std::strerror(errno);

  // The daemon inherits the manager's variables: a one-second watchdog.
  auto service = StartUnderManager(manager, config, dir.path(), "1000000");
  testsupport::ServiceProcess& p = *service;

  // The start's steps: ready once connected, then the loads, then
  // monitoring the three devices of the three inventories (keep-alives may
  // come in between once ready).
  const std::string monitoring = "STATUS=Monitoring 3 devices";
  std::vector<std::string> start = WithoutKeepAlives(manager.ReceiveUntil(monitoring, seconds(60)));
  ASSERT_FALSE(start.empty()) << p.Stderr();
  EXPECT_EQ(start, (std::vector<std::string>{"STATUS=Connecting to the broker",
                                             kReadyLoading, monitoring}))
      << p.Stderr();

  // Every half second a keep-alive, and nothing else.
  auto from = Clock::now();
  int pings = 0;
  while (Clock::now() - from < milliseconds(2600)) {
    auto d = manager.Receive(milliseconds(200));
    if (!d) continue;
    EXPECT_EQ(*d, "WATCHDOG=1");
    pings++;
  }
  EXPECT_GE(pings, 4);
  EXPECT_LE(pings, 7);

  p.Signal(SIGTERM);
  std::vector<std::string> stop = manager.ReceiveUntil("STOPPING=1", seconds(10));
  ASSERT_FALSE(stop.empty());
  EXPECT_EQ(stop.back(), "STOPPING=1");
  int status = p.Wait(seconds(30));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << p.Stderr();
  EXPECT_EQ(manager.Receive(milliseconds(100)), std::nullopt);  // no keep-alive after the stop
  EXPECT_NE(p.Stderr().find("Watchdog keep-alive every 500ms"), std::string::npos) << p.Stderr();
  EXPECT_EQ(p.Stderr().find("is stuck"), std::string::npos) << p.Stderr();
}

// No adapter answers (the hub's Z-Wave adapter is down): the service is
// ready once connected, so a start (and the package's install) never waits
// for the adapter; the status line shows the loads, and a stop meanwhile is
// as graceful as ever.
TEST(NotifyTest, ReadyWhileTheAdaptersAreSilent) {
  testsupport::TempDir dir;
  testsupport::TestBroker broker;
  ASSERT_TRUE(broker.Start().ok()) << broker.Log();
  NotifySocket manager(dir.File("notify"));
  ASSERT_TRUE(manager.bound()) << std::strerror(errno);
  auto p = StartUnderManager(manager, WriteConfig(dir, broker), dir.path(), "10000000");

  std::vector<std::string> start = manager.ReceiveUntil(kReadyLoading, seconds(60));
  EXPECT_EQ(start, (std::vector<std::string>{"STATUS=Connecting to the broker", kReadyLoading}))
      << p->Stderr();
  // Still loading a while later: the Z-Wave load keeps asking.
  std::vector<std::string> later = WithoutKeepAlives(manager.ReceiveUntil("", seconds(3)));
  EXPECT_TRUE(later.empty()) << later.front();

  p->Signal(SIGTERM);
  std::vector<std::string> stop =
      WithoutKeepAlives(manager.ReceiveUntil("STOPPING=1", seconds(10)));
  EXPECT_EQ(stop, (std::vector<std::string>{"STOPPING=1"}));
  int status = p->Wait(seconds(30));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << p->Stderr();
}

}  // namespace
}  // namespace waryfox
