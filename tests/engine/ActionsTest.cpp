// The actions: the alert event (checked as bytes against fixtures), the
// alert actions' errors, the probes and the marking actions, and the
// coalescing of flooded report requests.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "Scenario.h"
#include "db/RecordMutex.h"
#include "engine/actions/AlertAction.h"
#include "engine/actions/AlertEvent.h"
#include "engine/actions/MarkAction.h"
#include "engine/actions/ProbeAction.h"
#include "engine/actions/ReportCoalescer.h"
#include "tests/support/Eventually.h"
#include "util/FakeClock.h"

namespace waryfox::engine::actions {
namespace {

using testing::Scenario;

// Reads the expected bytes, dropping newlines at the end so that a fixture may end in one although
// the sent text has none. A file that can't be opened gives "", so the comparison fails there and
// not here.
std::string Fixture(const std::string& name) {
  std::ifstream in(std::string(WARYFOX_SOURCE_DIR) + "/tests/engine/fixtures/" + name,
                   std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// The envelope text with its random "uid" replaced by a fixed one.
std::string WithFixedUid(const std::string& json) {
  // Only 36 characters of lowercase hex and hyphens match. A uid of another form stays as it is
  // and the byte comparison fails. The fixture itself isn't passed through here, so it must
  // already hold "UID".
  return std::regex_replace(json, std::regex("\"uid\":\"[0-9a-f-]{36}\""), "\"uid\":\"UID\"");
}

// Z-Wave node 12 as in the fixtures: two times set (one in a fixed zone,
// one with a fraction that is cut), the other four never set.
db::Device FixtureDevice(Scenario& s) {
  db::Device d = s.Device("12");
  d.Status = "offline";
  d.MonOpStatus = "pip";
  d.PowerSource = "ac";
  d.ProductHash = "zw_0086_0002_0064";
  d.MonitoringType = "ac";
  d.LastContact = util::Time::FromCivil(2024, 1, 1, 10, 20, 30, 500000000, 3600, false);
  d.LastPing = util::Time::FromCivil(2024, 1, 1, 9, 0, 5, 0, 0, true);
  d.LastPingResponse = d.LastWakeup = d.LastPowerOutage = d.LastTemperActive = util::Time();
  return d;
}

TEST(AlertEventTest, OpenAndClosedEventsAsBytes) {
  Scenario s;
  DevicePtr d = s.Add(FixtureDevice(s));
  // Both option sets carry the same id. The second slot names the rule that raises the alert, the
  // third the one that closes it.
  AlertOptions open{"0b9f5d3e-2c4a-4e8b-9f1d-7a6c5b4e3d2f", "isItPingTimeout", "", ""};
  AlertOptions close{"0b9f5d3e-2c4a-4e8b-9f1d-7a6c5b4e3d2f", "", "onPingReportSuccess", ""};
  ASSERT_TRUE(
      RiseAlert(&s.velm, "contact_lost", "Ping timeout 30s", &s.clock).ExecuteOn(*d, open).ok());
  ASSERT_TRUE(CancelAlert(&s.velm, "contact_lost", &s.clock).ExecuteOn(*d, close).ok());
  auto sent = s.velm.All();
  // An assertion that ends the test, because sent[0] and sent[1] are read below. They stand in
  // publish order: the raise, then the cancel.
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& p : sent) EXPECT_EQ(p.topic, "pt:j1/mt:evt/rt:app/rn:wary_fox/ad:1");
  EXPECT_EQ(WithFixedUid(sent[0].json), Fixture("alert_open.json"));
  EXPECT_EQ(WithFixedUid(sent[1].json), Fixture("alert_closed.json"));
}

// Only "zw" is rewritten, to "zwave"; other technologies go in front of the colon as they are, so
// an empty one gives ":7". The payload keeps the device's own spelling: for "zw" and "12" the
// event id is "zwave:12_closed" while the technology stays "zw".
TEST(AlertEventTest, AlertAddressByTechnology) {
  struct Case {
    std::string technology, address, want;
  };
  for (const auto& c : std::vector<Case>{{"zw", "12", "zwave:12"},
                                         {"zigbee", "5", "zigbee:5"},
                                         {"", "7", ":7"},
                                         {"zwave", "3", "zwave:3"}}) {
    db::Device d;
    d.Technology = c.technology;
    d.Address = c.address;
    EXPECT_EQ(AlertAddress(d), c.want);
    nlohmann::json closed = AlertEventValue(d, false, "contact_lost", "", {"id", "", "r", ""});
    EXPECT_EQ(closed["event_id"], c.want + "_closed");
    EXPECT_EQ(closed["payload"]["device_addr"], c.want);
    EXPECT_EQ(closed["payload"]["technology"], c.technology);
  }
}

TEST(AlertActionTest, FailedRaiseStillStampsLastNotify) {
  Scenario s;
  DevicePtr d = s.Add(s.Device("12"));
  // Moves the time away from the set-up, so a LastNotify equal to now can only come from the
  // raise.
  s.clock.Advance(std::chrono::minutes(5));
  s.velm.FailPublishes(1);
  util::Status st = RiseAlert(&s.velm, "contact_lost", "t", &s.clock)
                        .ExecuteOn(*d, AlertOptions{"id", "r", "", ""});
  EXPECT_EQ(st.message(), "publish failed");
  // The stamp doesn't depend on the publish: an alert the bus refused still counts as notified at
  // this time.
  EXPECT_TRUE(d->LastNotify.Equal(s.clock.Now()));
  EXPECT_EQ(RiseAlert(&s.velm, "contact_lost", "t", &s.clock).Name(),
            "rise alert ( contact_lost )");
  EXPECT_EQ(CancelAlert(&s.velm, "contact_lost", &s.clock).Name(), "cancel alert ( contact_lost )");
}

TEST(ProbeActionTest, PingAndBatteryCommands) {
  struct Case {
    std::string name;
    bool battery;
    bool publish_fails;
  };
  for (const auto& c : std::vector<Case>{{"ping", false, false},
                                         {"ping, publish fails", false, true},
                                         {"battery", true, false},
                                         {"battery, publish fails", true, true}}) {
    SCOPED_TRACE(c.name);
    Scenario s;
    db::Device dev = s.Device("7");
    // The two counters start at different values above zero, so 2 to 3 or 4 to 5 shows an
    // increment of the right one, not a reset or a mix-up.
    dev.PingAttempt = 2;
    dev.BatteryReportAttempt = 4;
    DevicePtr d = s.Add(std::move(dev));
    // The sync and the cleared record flag give a clean start, so both dirty flags checked below
    // must have been set by the probe.
    s.mdb->SyncMemoryToDisk();
    d->IsDirty = false;
    s.clock.Advance(std::chrono::minutes(1));
    if (c.publish_fails) s.velm.FailPublishes(1);
    util::Status st;
    if (c.battery) {
      st = Battery(s.deps()).ExecuteOn(*d);
    } else {
      st = Ping(s.deps()).ExecuteOn(*d);
    }
    EXPECT_EQ(st.ok(), !c.publish_fails);
    // The record changes stay even when the command could not be sent.
    EXPECT_TRUE(d->IsDirty);
    EXPECT_TRUE(s.mdb->IsDirty());
    if (c.battery) {
      EXPECT_EQ(d->BatteryReportAttempt, 5);
      EXPECT_TRUE(d->LastBatteryRequest.Equal(s.clock.Now()));
      EXPECT_EQ(d->PingAttempt, 2);
      // A battery request leaves the ping state alone; only a ping moves MonOpStatus to "pip".
      EXPECT_EQ(d->MonOpStatus, "nop");
    } else {
      EXPECT_EQ(d->PingAttempt, 3);
      EXPECT_TRUE(d->LastPing.Equal(s.clock.Now()));
      EXPECT_EQ(d->MonOpStatus, "pip");
      EXPECT_EQ(d->BatteryReportAttempt, 4);
    }
    if (c.publish_fails) {
      EXPECT_EQ(s.velm.Count(), 0u);
      continue;
    }
    auto sent = s.velm.All();
    ASSERT_EQ(sent.size(), 1u);
    if (c.battery) {
      // The battery command goes to the device's own service topic, with address 7 inside the
      // topic as "7_0" and an empty value.
      EXPECT_EQ(sent[0].topic, "pt:j1/mt:cmd/rt:dev/rn:zw/ad:1/sv:battery/ad:7_0");
      EXPECT_EQ(sent[0].msg.Type, "cmd.lvl.get_report");
      EXPECT_EQ(sent[0].msg.Service, "battery");
      EXPECT_EQ(sent[0].value, "");
    } else {
      // A ping goes to the adapter's topic instead, which names no device, so the address travels
      // as the value.
      EXPECT_EQ(sent[0].topic, "pt:j1/mt:cmd/rt:ad/rn:zw/ad:1");
      EXPECT_EQ(sent[0].msg.Type, "cmd.ping.send");
      EXPECT_EQ(sent[0].msg.Service, "zwave-ad");
      EXPECT_EQ(sent[0].value, "7");
    }
    EXPECT_EQ(sent[0].msg.ValueType, "string");
  }
}

TEST(ProbeActionTest, RefusedAddressIsNeitherProbedNorChanged) {
  for (bool battery : {false, true}) {
    SCOPED_TRACE(battery ? "battery" : "ping");
    Scenario s;
    DevicePtr d = s.Add(s.Device("7"));
    s.mdb->SyncMemoryToDisk();
    // Records are changed in place; the probes check the address themselves.
    d->Address = "9/sv:battery/ad:12";
    d->IsDirty = false;
    util::Status st = battery ? Battery(s.deps()).ExecuteOn(*d)
                              : Ping(s.deps()).ExecuteOn(*d);
    // The battery probe needs the address for its topic, so its error has the topic prefix in
    // front; the ping reports the address error alone.
    EXPECT_EQ(st.message(), std::string(battery ? "no topic for the device: " : "") +
                                R"(device address "9/sv:battery/ad:12" refused: it holds '/')");
    EXPECT_EQ(s.velm.Count(), 0u);
    // The address is refused before the record is touched. A failed publish differs: there the
    // raised counter and the new stamp stay.
    EXPECT_EQ(d->PingAttempt, 0);
    EXPECT_EQ(d->BatteryReportAttempt, 0);
    EXPECT_EQ(d->MonOpStatus, "nop");
    EXPECT_FALSE(d->IsDirty);
  }
}

TEST(MarkActionTest, EachMarkChangesItsFieldsOnly) {
  Scenario s;
  db::Device base = s.Device("12");
  // The starting values differ from what the marks write, so a field changed by the wrong mark, or
  // not changed at all, shows up in the comparison.
  base.Status = base.PreviousStatus = "sleep";
  base.MonOpStatus = "pip";
  base.PingAttempt = 3;
  base.BatteryReportAttempt = 2;
  base.BatteryLevel = 10;
  struct Case {
    std::string name;
    std::function<void(db::Device&)> run;
    std::function<void(db::Device&, util::Time)> expect;  // applies the expected changes
  };
  std::vector<Case> cases = {
      {"online",
       [&](db::Device& d) { MarkDeviceOnline(s.deps()).ExecuteOn(d); },
       [](db::Device& d, util::Time now) {
         d.LastContact = now;
         d.MonOpStatus = "nop";
         // PreviousStatus takes the new status too, not the "sleep" the record had before.
         d.Status = d.PreviousStatus = "online";
         d.PingAttempt = 0;
       }},
      {"offline",
       [&](db::Device& d) { MarkDeviceOffline(s.deps()).ExecuteOn(d); },
       [](db::Device& d, util::Time now) {
         // Going offline stamps LastFailure and leaves LastContact as it was.
         d.LastFailure = now;
         d.MonOpStatus = "nop";
         d.Status = d.PreviousStatus = "offline";
         d.PingAttempt = 0;
       }},
      {"ping response",
       [&](db::Device& d) { MarkPingResponse(s.deps()).ExecuteOn(d); },
       [](db::Device& d, util::Time now) { d.LastPingResponse = now; }},
      {"battery level",
       [&](db::Device& d) {
         MarkBatteryReportResponse(s.deps()).ExecuteOn(d, 87);
       },
       [](db::Device& d, util::Time now) {
         d.LastBatteryResponse = now;
         // BatteryReportAttempt isn't reset by the response: it is expected to stay at 2.
         d.BatteryLevel = 87;
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db::Device start = base;
    // All cases share one database, so each gets an address of its own, 100 to 103.
    start.Address = std::to_string(100 + n++);
    DevicePtr d = s.Add(start);
    s.mdb->SyncMemoryToDisk();
    d->IsDirty = false;
    s.clock.Advance(std::chrono::minutes(1));
    // Copied before the action runs, then given the expected changes, so comparing whole records
    // also catches a change nobody listed.
    db::Device want = *d;
    c.expect(want, s.clock.Now());
    want.IsDirty = true;
    c.run(*d);
    EXPECT_EQ(*d, want);
    EXPECT_TRUE(s.mdb->IsDirty());
  }
  EXPECT_EQ(s.velm.Count(), 0u);
}

// A change made through an action on a record taken from the device list
// (not looked up, so its own flag was clear) reaches the store file.
TEST(MarkActionTest, ChangedRecordReachesTheFile) {
  Scenario s;
  s.Add(s.Device("12"));
  s.Restart();
  s.mdb->SyncMemoryToDisk();  // clears the flags the load left set
  DevicePtr d = s.mdb->GetDevices().at(0);
  ASSERT_FALSE(d->IsDirty);
  s.clock.Advance(std::chrono::minutes(1));
  MarkDeviceOffline(s.deps()).ExecuteOn(*d);
  ASSERT_TRUE(SyncMemDbToFs(s.mdb.get()).ExecuteOn().ok());
  // Restarts without a sync, so the offline status can only come from what SyncMemDbToFs wrote.
  s.Restart(/*sync=*/false);
  DevicePtr again = s.mdb->GetDevices().at(0);
  EXPECT_EQ(again->Status, "offline");
  EXPECT_TRUE(again->LastFailure.Equal(s.clock.Now()));
}

// Requests made while a run is being built join it: once it has ended no
// further run waits for its turn, and a later request gets the usual gap.
TEST(ReportCoalescerTest, RequestsWhileARunIsBuiltJoinIt) {
  using namespace std::chrono_literals;
  util::FakeClock clock;
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  bool release = false;
  ReportCoalescer reports(&clock, 10s, [&] {
    // The run holds itself open here until released. The wait gives up the mutex, so the test can
    // take it to read started and set release.
    std::unique_lock lock(mu);
    ++started;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  });
  auto await_finished = [&](uint64_t n) {
    // Waits for at least n runs, then insists on exactly n, so a surplus run fails too.
    return testsupport::Eventually([&] { return reports.finished() >= n; }, 10s) &&
           reports.finished() == n;
  };

  reports.Request();
  {
    std::unique_lock lock(mu);
    // The next two requests must arrive while the run is under way, so wait until the callback has
    // begun.
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return started == 1; }));
  }
  reports.Request();
  reports.Request();
  {
    std::lock_guard lock(mu);
    // Stays true from here on, so the second run passes through without stopping.
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(await_finished(1));
  // A run still asked for would now wait on the clock for its turn.
  for (int i = 0; i < 40; ++i) {
    // Polled for about 200 ms of real time, since a leftover run might take a moment to reach the
    // clock.
    ASSERT_EQ(clock.Waiters(), 0);
    std::this_thread::sleep_for(5ms);
  }
  reports.Request();
  // The fake clock may move only once the coalescer sleeps on it; otherwise the steps below
  // wouldn't measure its wait.
  clock.BlockUntilWaiters(1);
  // The gap is 10 s: after 9 s the second run is still held back, and one more second lets it go.
  clock.Advance(9s);
  EXPECT_EQ(reports.finished(), 1u);
  clock.Advance(1s);
  ASSERT_TRUE(await_finished(2));
  std::lock_guard lock(mu);
  // Four requests made two runs: the first alone, the two during it absorbed, and the last after
  // the gap.
  EXPECT_EQ(started, 2);
}

}  // namespace
}  // namespace waryfox::engine::actions
