#include "metrics/Health.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "metrics/Heartbeat.h"
#include "util/FakeClock.h"
#include "util/Liveness.h"

namespace waryfox::metrics {
namespace {

using std::chrono::seconds;

TEST(HealthTest, OkOnlyWhileEveryCheckPasses) {
  util::FakeClock clock;
  Heartbeat checking(&clock, seconds(60));
  std::atomic<bool> connected{true};
  Health health;
  health.Add("checking loop", [&] {
    std::string p = checking.Problem();
    return p.empty() ? std::vector<std::string>{} : std::vector<std::string>{p};
  });
  health.AddCondition(
      "bus", [&] { return connected.load(); }, "not connected to the broker");

  EXPECT_TRUE(health.Evaluate().healthy);
  EXPECT_EQ(health.Evaluate().text, "ok\n");

  clock.Advance(seconds(60));  // exactly the limit: still alive
  EXPECT_TRUE(health.Evaluate().healthy);
  clock.Advance(seconds(1));
  connected = false;
  Health::Report r = health.Evaluate();
  EXPECT_FALSE(r.healthy);
  EXPECT_EQ(r.text,
            "checking loop: no sign of life for 1m1s (limit 1m0s)\n"
            "bus: not connected to the broker\n");

  checking.Beat();
  connected = true;
  EXPECT_EQ(health.Evaluate().text, "ok\n");
}

TEST(HealthTest, StuckLoopsAreNamedOnePerLine) {
  util::FakeClock clock;
  util::Liveness liveness(&clock, seconds(30), seconds(5));
  Health health;
  health.AddLoops("loops", &liveness);
  std::atomic<bool> registered{false}, done{false};
  std::jthread loop([&] {
    util::Liveness::Loop me(&liveness, "report");
    registered = true;
    while (!done) std::this_thread::yield();
  });
  while (!registered) std::this_thread::yield();
  EXPECT_TRUE(health.Evaluate().healthy);
  auto gauges = [&] {
    std::string text;
    TextExposition out(&text);
    health.WriteMetrics(out);
    return text;
  };
  EXPECT_NE(gauges().find("waryfox_loop_alive{loop=\"report\"} 1\n"), std::string::npos);
  clock.Advance(seconds(45));
  Health::Report r = health.Evaluate();
  std::string stuck = gauges();
  done = true;
  EXPECT_FALSE(r.healthy);
  EXPECT_EQ(r.text, "loops: loop report stuck for 15s\n");
  EXPECT_NE(stuck.find("waryfox_loop_alive{loop=\"report\"} 0\n"), std::string::npos) << stuck;
  EXPECT_NE(stuck.find("waryfox_health_check_ok{check=\"loops\"} 0\n"), std::string::npos);
}

TEST(HealthTest, ChecksAreExposedAsGauges) {
  Health health;
  health.AddCondition(
      "bus", [] { return false; }, "down");
  health.AddCondition(
      "store", [] { return true; }, "never");
  std::string text;
  TextExposition out(&text);
  health.WriteMetrics(out);
  EXPECT_EQ(text,
            "# HELP waryfox_health_check_ok Whether a health check passes (1) or fails (0).\n"
            "# TYPE waryfox_health_check_ok gauge\n"
            "waryfox_health_check_ok{check=\"bus\"} 0\n"
            "waryfox_health_check_ok{check=\"store\"} 1\n");
}

}  // namespace
}  // namespace waryfox::metrics
