// The core's inventory work: the initial loads of its start, the report
// loop and the three sync loops, on the stepping clock with the exchanges
// faked.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "FakeNexus.h"
#include "Scenario.h"
#include "engine/CoreProcess.h"
#include "engine/RuleRegistry.h"
#include "tests/support/Eventually.h"
#include "tests/support/FakeBus.h"
#include "tests/support/LogCapture.h"

namespace waryfox::engine {
namespace {

using namespace std::chrono_literals;
using testing::FakeNexus;
using testing::Scenario;

// Threads of a started core that sleep on the clock: the checking loop, the
// report loop and the three sync loops.
constexpr int kSleepers = 5;

class CoreInventoryTest : public ::testing::Test {
 protected:
  CoreInventoryTest() : log_(log::Logger::Get()) {
    adapters_->ServeRequests();
  }
  ~CoreInventoryTest() override {
    if (core_) core_->StopAndWait();
  }

  // Starts the core on its own thread (its start blocks while loading).
  void StartCore() {
    Dependencies deps = s_.deps();
    deps.nexus = &nexus_;
    core_ = NewCoreProcess(deps);
    starter_ = std::jthread([this] {
      core_->Start(stop_);
      started_ = true;
    });
  }
  void AwaitStarted() {
    testsupport::Eventually([&] { return started_.load(); }, 10s);
    ASSERT_TRUE(started_);
  }
  void Stop() {
    ASSERT_TRUE(stop_->Send(true).ok());
    core_->Wait();
    starter_.join();
  }
  size_t Requests(const std::string& service) {
    size_t n = 0;
    for (const auto& r : adapters_->requests()) n += r.response_service == service;
    return n;
  }

  Scenario s_;
  testsupport::LogCapture log_;
  testsupport::FakeBus* const adapters_ = &s_.velm;
  FakeNexus nexus_;
  std::shared_ptr<util::Channel<bool>> stop_ = std::make_shared<util::Channel<bool>>(0);
  std::unique_ptr<CoreProcess> core_;
  std::jthread starter_;
  std::atomic<bool> started_{false};
};

TEST_F(CoreInventoryTest, StartLoadsTheThreeInventoriesInOrder) {
  adapters_->AnswerNodes("zwave-ad", R"([{"address":"5","hash":"h","status":"DOWN"}])");
  adapters_->AnswerNodes("zigbee", R"([{"address":"31","product_hash":"z","status":"UP"}])");
  nexus_.devices = {FakeNexus::Hub("40", "zw", "battery")};
  StartCore();
  AwaitStarted();
  // The adapter status is copied at start.
  ASSERT_NE(s_.Find("5"), nullptr);
  EXPECT_EQ(s_.Find("5")->Status, "offline");
  EXPECT_NE(s_.Find("31", "zigbee"), nullptr);
  EXPECT_NE(s_.Find("40"), nullptr);
  auto reqs = adapters_->requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].response_service, "zwave-ad");
  EXPECT_EQ(reqs[1].response_service, "zigbee");
  EXPECT_EQ(nexus_.calls, 1);
  EXPECT_EQ(log_.Count("Cold not load"), 0);
  // The new records are in the file already.
  Stop();
  s_.Restart(false);
  EXPECT_EQ(s_.mdb->Size(), 3u);
}

TEST_F(CoreInventoryTest, FailedInitialLoadsAreLoggedInOrderAndTheLoopsStillRun) {
  adapters_->AnswerNodes("zwave-ad", R"({"not":"a list"})");
  adapters_->Fail("request timed out");
  adapters_->Fail("request timed out");
  nexus_.error = "failed to load devices: request timed out";
  StartCore();
  // The silent Zigbee adapter: two attempts, each followed by 60 s.
  ASSERT_TRUE(s_.clock.RunFor(60s, 1));
  s_.clock.Advance(60s);  // then the loops start: no longer one sleeper
  AwaitStarted();
  auto lines = log_.Lines();
  std::vector<std::string> failures;
  for (const auto& l : lines) {
    if (l.find("Cold not load") != std::string::npos) failures.push_back(l.substr(l.find("Cold")));
  }
  ASSERT_EQ(failures.size(), 3u);
  EXPECT_EQ(failures[0].rfind("Cold not load zwave devices", 0), 0u);
  EXPECT_EQ(failures[1].rfind("Cold not load zigbee devices", 0), 0u);
  EXPECT_EQ(failures[2].rfind("Cold not load nexus devices", 0), 0u);
  // The error itself is not in the line.
  EXPECT_EQ(failures[2].find("timed out"), std::string::npos);
  ASSERT_TRUE(s_.clock.RunFor(60s, kSleepers));
  EXPECT_EQ(s_.velm.OfType("evt.device.sys_report").size(), 1u);
  Stop();
}

TEST_F(CoreInventoryTest, ReportLoopFirstAfterAMinuteThenEveryPeriod) {
  struct Case {
    int32_t interval;  // minutes
    std::vector<int> at_minutes;
  };
  // DeviceStatusReportInterval 0 means 60 minutes.
  const Case cases[] = {{0, {1, 60, 120}}, {7, {1, 7, 14, 21}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.interval);
    app::Config config;
    config.DeviceStatusReportInterval = c.interval;
    config.ZwDeviceSyncInterval = 100000;  // keep the syncs out of the way
    Scenario s(testing::SettingsFrom(config));
    testsupport::FakeBus* adapters = &s.velm;
    adapters->AlwaysAnswerNodes("zwave-ad", "[]");
    adapters->AlwaysAnswerNodes("zigbee", "[]");
    FakeNexus nexus;
    Dependencies deps = s.deps();
    deps.nexus = &nexus;
    auto core = NewCoreProcess(deps);
    auto stop = std::make_shared<util::Channel<bool>>(0);
    core->Start(stop);
    // The first report fails: later ones still go out.
    s.velm.FailPublishes(1);
    std::vector<int> at;
    util::Duration start = s.clock.Monotonic();
    for (int minute = 1; minute <= c.at_minutes.back(); ++minute) {
      size_t before = s.velm.OfType("evt.device.sys_report").size() + s.velm.FailedCount();
      ASSERT_TRUE(s.clock.RunFor(60s, kSleepers));
      size_t now = s.velm.OfType("evt.device.sys_report").size() + s.velm.FailedCount();
      for (size_t i = before; i < now; ++i) {
        at.push_back(static_cast<int>(
            std::chrono::duration_cast<std::chrono::minutes>(s.clock.Monotonic() - start).count()));
      }
    }
    EXPECT_EQ(at, c.at_minutes);
    EXPECT_EQ(s.velm.FailedCount(), 1);
    ASSERT_TRUE(stop->Send(true).ok());
    core->Wait();
  }
  EXPECT_EQ(log_.Count("Failed to deliver device report. Error: publish failed"), 2);
}

TEST_F(CoreInventoryTest, SyncLoopsRunOnTheirPeriodsAndStopWithTheCore) {
  adapters_->AlwaysAnswerNodes("zwave-ad", R"([{"address":"5","hash":"h","status":"UP"}])");
  adapters_->AlwaysAnswerNodes("zigbee", "[]");
  StartCore();
  AwaitStarted();
  EXPECT_EQ(Requests("zwave-ad"), 1u);
  EXPECT_EQ(Requests("zigbee"), 1u);
  EXPECT_EQ(nexus_.calls, 1);
  s_.Find("5")->Status = "offline";
  // Defaults: hub core every 5 minutes, Zigbee every 15, Z-Wave every 720.
  ASSERT_TRUE(s_.clock.RunFor(30min, kSleepers));
  EXPECT_EQ(nexus_.calls, 1 + 6);
  EXPECT_EQ(Requests("zigbee"), 1u + 2);
  EXPECT_EQ(Requests("zwave-ad"), 1u);
  ASSERT_TRUE(s_.clock.RunFor(690min, kSleepers));
  EXPECT_EQ(Requests("zwave-ad"), 2u);
  // The periodic Z-Wave sync does not copy the adapter's status.
  EXPECT_EQ(s_.Find("5")->Status, "offline");
  EXPECT_EQ(log_.Count("Failed to sync"), 0);

  // A failing sync is logged, and the loop goes on.
  nexus_.error = "failed to load devices: request timed out";
  ASSERT_TRUE(s_.clock.RunFor(10min, kSleepers));
  EXPECT_EQ(log_.Count("Failed to sync with Nexus devices. Error: failed to load devices: "
                       "request timed out"),
            2);

  Stop();
  for (const char* line : {"Closed message stream processing", "Exited device probe loop",
                           "Exited device report loop", "Exited zw device sync loop",
                           "Exited zigbee device sync loop", "Exited nexus device sync loop"}) {
    EXPECT_EQ(log_.Count(line), 1) << line;
  }
}

// The service tasks are the core's: its stop ends a resync that is still
// waiting for the Z-Wave adapter, and no later one starts.
TEST_F(CoreInventoryTest, TheCoreStopEndsARunningResync) {
  adapters_->AnswerNodes("zwave-ad", "[]");  // the initial loads only
  adapters_->AnswerNodes("zigbee", "[]");
  StartCore();
  AwaitStarted();
  ASSERT_TRUE(s_.velm.MessageStream()
                  ->Send(Scenario::Event("pt:j1/mt:cmd/rt:app/rn:wary_fox/ad:1",
                                         "cmd.wary_fox.resync", "wary_fox", "null", nullptr))
                  .ok());
  ASSERT_TRUE(testsupport::Eventually([&] { return Requests("zwave-ad") == 2; }, 10s));
  EXPECT_TRUE(core_->service_api().resync().running());
  Stop();
  EXPECT_FALSE(core_->service_api().resync().running());
  EXPECT_FALSE(core_->service_api().resync().TryStart([](std::stop_token) {}));
  EXPECT_EQ(log_.Count("Failed to resync devices with the adapters"), 0);
}

TEST_F(CoreInventoryTest, StopWhileTheZwaveAdapterStaysSilentAtStart) {
  StartCore();  // nothing scripted: the Z-Wave adapter never answers
  ASSERT_TRUE(s_.clock.RunFor(10min, 1));
  EXPECT_FALSE(started_);
  EXPECT_GE(log_.Count("Getting of devices from zwave adapter failed"), 2);
  Stop();  // ends the load in its wait; the start returns
  EXPECT_TRUE(started_);
  EXPECT_EQ(log_.Count("Cold not load"), 0);
  EXPECT_EQ(Requests("zigbee"), 0u);
  EXPECT_EQ(nexus_.calls, 0);
  EXPECT_EQ(log_.Count("Closed message stream processing"), 1);
  EXPECT_EQ(log_.Count("Exited device report loop"), 0);  // never started
}

}  // namespace
}  // namespace waryfox::engine
