// The alert stream through a crash: the store file holds an alert's opening
// before its event leaves and has forgotten it before its closing leaves, so
// a daemon killed at any moment (no write at the end) comes back with
// exactly the alerts the bus saw open, closes each once with its own id when
// its condition ends, and shows them in its availability messages.
#include <atomic>
#include <chrono>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Drivers.h"
#include "tests/support/Eventually.h"

namespace waryfox::engine::testing {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;
using testsupport::FakeBus;

// Watches every alert event of one device as it leaves: the store file (a
// copy, what a crash at that moment would leave) must hold exactly the
// alerts the bus has seen open and not closed, this one included.
class StoreWatch {
 public:
  explicit StoreWatch(Scenario& s, std::string address = "12")
      : s_(s), address_(std::move(address)) {
    s_.velm.OnPublish([this](const FakeBus::Published& p) {
      if (p.msg.Type != "evt.alert.sys_report") return;
      if (p.value["state"] == "open") {
        open_.insert(p.value["event_id"].get<std::string>());
      } else {
        open_.erase(p.value["event_cor_id"].get<std::string>());
      }
      std::set<std::string> stored;
      for (const auto& [rule, alerts] : s_.StoredAlerts(address_)) {
        for (const auto& a : alerts) stored.insert(a.ID);
      }
      EXPECT_EQ(stored, open_) << "store file at the departure of " << p.value.dump();
      ++checked_;
    });
  }
  ~StoreWatch() { s_.velm.OnPublish(nullptr); }
  int checked() const { return checked_; }

 private:
  Scenario& s_;
  std::string address_;
  std::set<std::string> open_;  // the bus's view
  int checked_ = 0;
};

MessagePtr PowerAlarm(const std::string& event) {
  return Scenario::Event(DeviceTopic("alarm_power", "12_0"), "evt.alarm.report", "alarm_power",
                         "str_map", {{"event", event}, {"status", "activ"}});
}

struct Lifecycle {
  const char* name;
  const char* monitoring_type;
  // Opens the device's alerts; `close` ends their condition.
  void (*open)(Scenario&, const DevicePtr&);
  void (*close)(Scenario&);
  size_t alerts;  // opened by `open`
};

const Lifecycle kLifecycles[] = {
    {"ping time-out, closed by a sign of life", "ac",
     [](Scenario& s, const DevicePtr&) {
       s.clock.Advance(seconds(1));
       Pass(s);  // ping
       s.clock.Advance(seconds(31));
       Pass(s);  // time-out
     },
     [](Scenario& s) { Dispatch(s, SignOfLife("12")); }, 1},
    {"ping failure and offline, both closed by one answer", "ac",
     [](Scenario& s, const DevicePtr& dev) {
       s.settings.MaxPingRetries = 0;
       s.clock.Advance(seconds(1));
       Pass(s);
       Dispatch(s, PingReport("12", "FAILED"));
       {
         db::RecordLock lock(&s.mdb->records_mu());
         dev->PreviousStatus = "online";  // onDeviceOffline adds its own alert
       }
       Pass(s);
     },
     [](Scenario& s) { Dispatch(s, PingReport("12", "SUCCESS")); }, 2},
    {"power outage now and for 60 minutes, closed by power restored", "ac_climax_smoke",
     [](Scenario& s, const DevicePtr&) {
       Dispatch(s, PowerAlarm("ac_off"));
       Pass(s);
       s.clock.Advance(minutes(61));
       Pass(s);
     },
     [](Scenario& s) { Dispatch(s, PowerAlarm("ac_on")); }, 2},
};

void PrintTo(const Lifecycle& c, std::ostream* os) { *os << c.name; }

// Device 12 of the lifecycle's monitoring type, due for a ping, stored.
DevicePtr AddDevice(Scenario& s, const char* monitoring_type) {
  db::Device d = s.Device("12", monitoring_type);
  d.LastPing = util::Time();
  DevicePtr dev = s.Add(d);
  s.mdb->SyncMemoryToDisk();
  return dev;
}

class CrashSafetyTest : public ::testing::TestWithParam<Lifecycle> {};

TEST_P(CrashSafetyTest, StoreHoldsWhatTheBusSawAtEveryEvent) {
  const Lifecycle& c = GetParam();
  Scenario s;
  DevicePtr dev = AddDevice(s, c.monitoring_type);
  StoreWatch watch(s);
  c.open(s, dev);
  c.close(s);
  EXPECT_EQ(watch.checked(), static_cast<int>(2 * c.alerts));
  EXPECT_EQ(s.velm.Alerts().size(), 2 * c.alerts);
  ExpectClosingMatchesOpening(s);
}

// Killed right after the openings (nothing written but the alert changes):
// the restarted daemon closes each alert once, with its own id, when the
// condition ends; killed again right after the closings, it closes nothing
// again at the next sign of life.
TEST_P(CrashSafetyTest, AlertsOpenAtACrashAreClosedOnceAfterTheRestart) {
  const Lifecycle& c = GetParam();
  Scenario s;
  DevicePtr dev = AddDevice(s, c.monitoring_type);
  c.open(s, dev);
  std::set<std::string> opened;
  for (const auto& a : s.velm.Alerts()) opened.insert(a["event_id"].get<std::string>());
  ASSERT_EQ(opened.size(), c.alerts);

  s.Restart(/*sync=*/false);
  s.velm.Clear();
  dev = s.Find("12");
  ASSERT_NE(dev, nullptr);
  std::set<std::string> recorded;
  {
    db::RecordLock lock(&s.mdb->records_mu());
    for (const auto& [rule, alerts] : Scenario::RecordedAlerts(*dev)) {
      for (const auto& a : alerts) recorded.insert(a.ID);
    }
  }
  EXPECT_EQ(recorded, opened);

  c.close(s);
  std::set<std::string> closed;
  for (const auto& a : s.velm.Alerts()) {
    EXPECT_EQ(a["state"], "closed");
    EXPECT_TRUE(closed.insert(a["event_cor_id"].get<std::string>()).second) << a.dump();
  }
  EXPECT_EQ(closed, opened);

  s.Restart(/*sync=*/false);
  s.velm.Clear();
  c.close(s);
  Dispatch(s, PingReport("12", "SUCCESS"));
  EXPECT_TRUE(s.velm.Alerts().empty()) << s.velm.Alerts().front().dump();
}

// The alert events published so far, as the bytes that left.
std::vector<std::string> AlertEventBytes(Scenario& s) {
  std::vector<std::string> out;
  for (const auto& p : s.velm.All()) {
    if (p.msg.Type == "evt.alert.sys_report") out.push_back(p.json);
  }
  return out;
}

// The alert events the store still holds.
size_t StoredEventCount(Scenario& s) {
  auto stored = s.mdb->StoredEvents();
  EXPECT_TRUE(stored.ok()) << stored.status().message();
  return stored.ok() ? stored->size() : 0;
}

// Killed after the events were handed to the bus but before the broker
// acknowledged them: the restarted daemon publishes each again, once, byte
// for byte and in order; killed after the acknowledgement, nothing again.
// The same for the closings.
TEST_P(CrashSafetyTest, EventsTheBrokerHadNotAcknowledgedGoOutAgainOnce) {
  using namespace std::chrono_literals;
  const Lifecycle& c = GetParam();
  Scenario s;
  DevicePtr dev = AddDevice(s, c.monitoring_type);
  s.velm.HoldAcknowledgements();
  for (int phase = 0; phase < 2; ++phase) {
    SCOPED_TRACE(phase == 0 ? "openings" : "closings");
    if (phase == 0) {
      c.open(s, dev);
    } else {
      c.close(s);
    }
    const std::vector<std::string> sent = AlertEventBytes(s);
    ASSERT_EQ(sent.size(), c.alerts);
    EXPECT_EQ(StoredEventCount(s), c.alerts);
    EXPECT_EQ(s.velm.ForgetHeldAcknowledgements(), c.alerts);  // the kill came first

    s.velm.Clear();
    s.Restart(/*sync=*/false);
    EXPECT_EQ(AlertEventBytes(s), sent);
    s.velm.Clear();
    EXPECT_EQ(s.velm.AcknowledgeHeld(), c.alerts);
    ASSERT_TRUE(testsupport::Eventually([&] { return StoredEventCount(s) == 0; }, 10s,
                                        "the acknowledged events leave the store"));

    s.Restart(/*sync=*/false);
    EXPECT_TRUE(AlertEventBytes(s).empty());
    dev = s.Find("12");
    ASSERT_NE(dev, nullptr);
  }
  // Every alert closed, none still recorded.
  db::RecordLock lock(&s.mdb->records_mu());
  EXPECT_TRUE(Scenario::RecordedAlerts(*dev).empty());
}

INSTANTIATE_TEST_SUITE_P(Alerts, CrashSafetyTest, ::testing::ValuesIn(kLifecycles),
                         [](const auto& info) { return "Case" + std::to_string(info.index); });

// A clean stop waits for the broker's acknowledgements of the events
// published so far: it ends as they come, at its limit or at the stop,
// whatever the clock does. A publish that fails never left: the store
// keeps no event for it, and the alert stays open.
TEST(AlertEventsTest, CleanStopWaitsForAcknowledgementsAndAFailedPublishKeepsNoEvent) {
  using namespace std::chrono_literals;
  const Lifecycle& c = kLifecycles[2];
  Scenario s;
  DevicePtr dev = AddDevice(s, c.monitoring_type);
  s.velm.HoldAcknowledgements();
  c.open(s, dev);
  ASSERT_EQ(StoredEventCount(s), c.alerts);
  EXPECT_FALSE(s.alert_events->AwaitAcknowledgements(0s));
  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_FALSE(s.alert_events->AwaitAcknowledgements(std::chrono::hours(1), stopped.get_token()));
  std::atomic<bool> acknowledged{false};
  std::jthread waiter(
      [&] { acknowledged = s.alert_events->AwaitAcknowledgements(std::chrono::hours(1)); });
  EXPECT_EQ(s.velm.AcknowledgeHeld(), c.alerts);
  waiter.join();
  EXPECT_TRUE(acknowledged.load());
  ASSERT_TRUE(testsupport::Eventually([&] { return StoredEventCount(s) == 0; }, 10s,
                                      "the acknowledged events leave the store"));

  s.velm.FailPublishes(-1);
  c.close(s);
  s.velm.FailPublishes(0);
  EXPECT_GT(s.velm.FailedCount(), 0);
  EXPECT_EQ(StoredEventCount(s), 0u);
  db::RecordLock lock(&s.mdb->records_mu());
  EXPECT_FALSE(Scenario::RecordedAlerts(*dev).empty());
}

// The availability message of a device restarted with an alert open lists
// it (from the record the alert path stored), and no longer once it closed.
TEST(CrashSafetyAvailabilityTest, RestartedDeviceListsItsStoredAlertUntilItCloses) {
  using namespace std::chrono_literals;
  Scenario s;
  kLifecycles[0].open(s, AddDevice(s, "ac"));
  ASSERT_EQ(s.velm.Alerts().size(), 1u);

  s.Restart(/*sync=*/false);
  s.EnableAvailability("hub/avail").Start(*s.mdb);
  auto last = [&] {
    nlohmann::json out;
    for (const auto& r : s.velm.RetainedPublishes()) {
      if (r.topic == "hub/avail/zw/12") out = nlohmann::json::parse(r.payload);
    }
    return out;
  };
  ASSERT_TRUE(testsupport::Eventually([&] { return !last().is_null(); }, 10s, "first message"));
  EXPECT_EQ(last()["alerts"], nlohmann::json::array({"contact_lost"}));
  kLifecycles[0].close(s);
  ASSERT_TRUE(testsupport::Eventually(
      [&] {
        s.clock.Advance(AvailabilityPublisher::kMinInterval);
        return last()["alerts"] == nlohmann::json::array();
      },
      10s, "the closed alert leaves the availability message"));
}

}  // namespace
}  // namespace waryfox::engine::testing
