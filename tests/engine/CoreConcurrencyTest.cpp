// The listener and the checking loop working on the same records with the
// real rules, as in the running service: a stream of ping reports, signs of
// life and alarms arrives while the loop makes its passes. Run under TSan.
// Whatever the interleaving, every alert opened is either closed exactly
// once or still recorded on its device, and nothing is closed that was not
// opened.
#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <random>
#include <set>
#include <thread>

#include "Scenario.h"
#include "db/RecordMutex.h"
#include "engine/CoreProcess.h"
#include "tests/support/Eventually.h"

namespace waryfox::engine {
namespace {

// Threads of a started core that sleep on the clock: the checking loop, the
// device report loop and the three inventory sync loops.
constexpr int kCoreThreadsAsleep = 5;

using testing::Scenario;

MessagePtr PingReport(const std::string& node, const std::string& status) {
  return Scenario::Event("pt:j1/mt:evt/rt:ad/rn:zw/ad:1", "evt.ping.report", "zwave-ad", "str_map",
                         {{"address", node}, {"status", status}});
}
MessagePtr DeviceEvent(const std::string& node) {
  return Scenario::Event("pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:sensor_temp/ad:" + node + "_0",
                         "evt.sensor.report", "sensor_temp", "float", 21.5);
}
MessagePtr Alarm(const std::string& node, const std::string& service, const std::string& event,
                 const std::string& status) {
  return Scenario::Event("pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:" + service + "/ad:" + node + "_0",
                         "evt.alarm.report", service, "str_map",
                         {{"event", event}, {"status", status}});
}

TEST(CoreConcurrencyTest, ListenerAndCheckingLoopKeepEveryAlertAccounted) {
  Settings settings = testing::DefaultSettings();
  settings.PingInterval = std::chrono::minutes(1);
  settings.PingTimeout = std::chrono::seconds(10);
  settings.MaxPingRetries = 2;
  settings.SmokeSensorLost60minThreshold = std::chrono::minutes(2);
  settings.SmokeSensorLost3hThreshold = std::chrono::minutes(4);
  settings.SmokeSensorLost12hThreshold = std::chrono::minutes(6);
  settings.SmokeSensorLost24hThreshold = std::chrono::minutes(8);
  Scenario s(settings);
  std::vector<std::string> nodes;
  for (int i = 2; i < 14; ++i) {
    std::string type = i < 8 ? "ac" : (i < 11 ? "flir_climax_smoke" : "slp");
    db::Device d = s.Device(std::to_string(i), type);
    if (type == "slp") d.WakeupInterval = 60;
    s.Add(std::move(d));
    nodes.push_back(std::to_string(i));
  }
  auto stop = std::make_shared<util::Channel<bool>>(0);
  auto core = NewCoreProcess(s.deps());
  core->Start(stop);

  std::atomic<bool> fed{false};
  std::jthread feeder([&](std::stop_token st) {
    std::mt19937 rng(7);
    auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
    for (int i = 0; i < 2000 && !st.stop_requested(); ++i) {
      const std::string& node = nodes[pick(nodes.size())];
      MessagePtr m;
      switch (pick(6)) {
        case 0:
          m = PingReport(node, "SUCCESS");
          break;
        case 1:
          m = PingReport(node, "FAILED");
          break;
        case 2:
          m = DeviceEvent(node);
          break;
        case 3:
          m = Alarm(node, "alarm_power", pick(2) ? "ac_off" : "ac_on", "activ");
          break;
        case 4:
          m = Alarm(node, "alarm_burglar", "tamper_removed_cover", pick(2) ? "activ" : "deactiv");
          break;
        default:
          m = Scenario::Event("pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:battery/ad:" + node + "_0",
                              "evt.lvl.report", "battery", "int", int64_t(40 + pick(50)));
      }
      if (!s.velm.MessageStream()->Send(m, st).ok()) return;
      // Ten messages per simulated minute, while the loop runs its passes.
      if (i % 10 == 9) {
        util::Duration next = s.clock.Monotonic() + std::chrono::minutes(1);
        while (s.clock.Monotonic() < next && !st.stop_requested()) {
          std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
      }
    }
    fed = true;
  });
  // Meanwhile passes go on (each executed rule pauses 5 s), until all is sent.
  int minutes = 0;
  for (; minutes < 1000 && !fed; ++minutes)
    ASSERT_TRUE(s.clock.RunFor(std::chrono::minutes(1), kCoreThreadsAsleep));
  feeder.join();
  // Let the listener take what is queued, then stop everything.
  ASSERT_TRUE(testsupport::Eventually(
      [&] {
        return s.velm.MessageStream()->Size() == 0 &&
               s.velm.MessageStream()->ReceiversWaiting() != 0;
      },
      std::chrono::seconds(20), "the listener waiting on an empty stream"));
  ASSERT_TRUE(stop->Send(true).ok());
  core->Wait();

  std::multiset<std::string> opened, closed;
  for (const auto& a : s.velm.Alerts()) {
    if (a["state"] == "open") opened.insert(a["event_id"].get<std::string>());
    if (a["state"] == "closed") closed.insert(a["event_cor_id"].get<std::string>());
  }
  ASSERT_FALSE(opened.empty());
  ASSERT_FALSE(closed.empty());
  std::set<std::string> still_open;
  for (const auto& id : opened) {
    EXPECT_EQ(opened.count(id), 1u) << id;
    EXPECT_LE(closed.count(id), 1u) << "closed twice: " << id;
    if (closed.count(id) == 0) still_open.insert(id);
  }
  for (const auto& id : closed) EXPECT_EQ(opened.count(id), 1u) << "never opened: " << id;
  std::set<std::string> recorded;
  db::RecordLock lock(&s.mdb->records_mu());
  for (const auto& d : s.mdb->GetDevices(lock)) {
    for (const auto& [rule, alerts] : Scenario::RecordedAlerts(*d)) {
      for (const auto& a : alerts) recorded.insert(a.ID);
    }
  }
  EXPECT_EQ(recorded, still_open);
  std::cout << minutes << " simulated minutes, " << opened.size() << " alerts opened, "
            << closed.size() << " closed\n";
}

}  // namespace
}  // namespace waryfox::engine
