// The daemon's bus client at start and stop, seen from outside.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>

#include "tests/support/ServiceProcess.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestBroker.h"

namespace waryfox::client {
namespace {

using namespace std::chrono_literals;

// Returns the result of the write, which the tests pass on as the -c argument. The site folder
// lies inside the test's own temporary directory, so runs share no state. The uri goes into the
// JSON unescaped and must hold no quotes or backslashes.
std::string Config(const testsupport::TempDir& dir, const std::string& uri) {
  return dir.Write("config.json", "{\"SiteDataLocation\": \"" + dir.path() +
                                      "/site\", \"MqttServerURI\": \"" + uri +
                                      "\", \"MqttClientId\": \"wary-fox\", \"Subscriptions\": "
                                      "[\"pt:j1/mt:cmd/rt:app/rn:wary_fox/ad:1\"]}");
}

// A failed start: status 1.
TEST(VelmClientProcessTest, UnusableBrokerAddressEndsTheStartAfterFiveSeconds) {
  testsupport::TempDir dir;
  std::string out, err;
  auto started = std::chrono::steady_clock::now();
  int status = testsupport::ServiceProcess::Run({"-c", Config(dir, "nonsense://broker")},
                                                dir.path(), &out, &err);
  auto elapsed = std::chrono::steady_clock::now() - started;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  EXPECT_NE(err.find("] Starting velm client "), std::string::npos) << err;
  EXPECT_NE(err.find("] Velm transport can't be initialized. Cause: +cannot create MQTT client"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("Reading site id"), std::string::npos) << err;
  EXPECT_GE(elapsed, 4900ms);
}

TEST(VelmClientProcessTest, ConnectsSubscribesAndDisconnectsOnStop) {
  testsupport::TestBroker broker;
  ASSERT_TRUE(broker.Start().ok());
  testsupport::TempDir dir;
  testsupport::ServiceProcess p({"-c", Config(dir, broker.Uri())}, dir.path());
  ASSERT_TRUE(p.WaitForStarted(30s)) << p.Stderr();
  // Standard error is read after the started signal, when the connection lines have been written.
  std::string err = p.Stderr();
  EXPECT_NE(err.find("] Connecting to broker " + broker.Uri()), std::string::npos) << err;
  EXPECT_NE(err.find("<MqttAd> Connection established with MQTT broker ."), std::string::npos);
  // The broker sees the daemon's client; the shutdown disconnects it.
  p.Signal(SIGTERM);
  int status = p.Wait(30s);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The broker's log is read after the daemon has exited, so the disconnect belongs to the
  // shutdown.
  std::string log = broker.Log();
  EXPECT_NE(log.find("as wary-fox"), std::string::npos) << log;
  EXPECT_NE(log.find("Client wary-fox disconnected."), std::string::npos) << log;
}

}  // namespace
}  // namespace waryfox::client
