// Silence in heard time: the missed wake-up and smoke-sensor loss rules
// across a restart after a long downtime and through a broker outage (the
// whole core on the stepping clock), the blind-time record itself, and
// a dead node's contact_lost kept across a restart whose node list reports
// it "UP".
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Drivers.h"
#include "engine/CoreProcess.h"
#include "engine/actions/LoadZwDevices.h"
#include "engine/actions/NodeList.h"
#include "tests/support/Eventually.h"

namespace waryfox::engine::testing {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// "<address> <alert name> by <trigger rule>" of every alert opened so far.
std::vector<std::string> Opened(Scenario& s) {
  std::vector<std::string> out;
  for (const auto& a : s.velm.Alerts()) {
    if (a.value("state", "") != "open") continue;
    out.push_back(a["payload"].value("device_addr", "?") + " " + a.value("name", "") + " by " +
                  a["payload"].value("trigger_rule", ""));
  }
  return out;
}

class RestartAfterDowntimeTest : public ::testing::TestWithParam<int> {};

// Devices heard just before a long stop, which talk again within their
// interval after the start, raise nothing; a device silent since before the
// stop is lost once it has been silent for its interval of heard time.
TEST_P(RestartAfterDowntimeTest, CountsOnlyHeardTime) {
  Scenario s;
  auto wakes = [&](std::string address, std::string type) {
    db::Device d = s.Device(std::move(address), std::move(type));
    d.WakeupInterval = 3600;
    return d;
  };
  s.Add(wakes("20", "slp"));
  s.Add(s.Device("21", "flir_climax_smoke"));  // the four loss rules
  s.Add(wakes("22", "ac_climax_smoke"));
  s.Add(wakes("23", "slp"));  // stays silent
  s.clock.Advance(minutes(5));
  s.Restart(/*sync=*/true, hours(GetParam()));

  const util::Time start = s.clock.Now();
  auto at = [&](util::Duration since_start) {
    s.clock.Advance(start.Add(since_start).Sub(s.clock.Now()));
    Executed e = Pass(s);
    EXPECT_TRUE(e.errors.empty());
  };
  at(seconds(0));
  EXPECT_TRUE(Opened(s).empty());
  at(minutes(40));
  for (const char* address : {"20", "21", "22"}) Dispatch(s, SignOfLife(address));
  at(minutes(40) + seconds(1));
  // 23: 5 minutes heard before the stop, 55 min 50 s after it: not yet
  // the interval plus a minute.
  at(minutes(55) + seconds(50));
  EXPECT_TRUE(Opened(s).empty()) << ::testing::PrintToString(Opened(s));
  at(minutes(56) + seconds(10));
  const std::vector<std::string> lost = {"zwave:23 contact_lost by onDeviceLostForWakeupInterval"};
  EXPECT_EQ(Opened(s), lost);
  // 59 minutes after their sign of life the others are still heard.
  at(minutes(99));
  EXPECT_EQ(Opened(s), lost);
  EXPECT_EQ(s.Find("21")->Status, "online");
}

INSTANTIATE_TEST_SUITE_P(Hours, RestartAfterDowntimeTest, ::testing::Values(2, 13, 25),
                         [](const auto& info) { return std::to_string(info.param) + "h"; });

// Threads of a started core that sleep on the clock: the checking loop, the
// device report loop and the three inventory sync loops.
constexpr int kCoreSleepers = 5;
const char* const kSilenceRules[] = {"onDeviceLostForWakeupInterval", "onSmokeSensorLost60min",
                                     "onSmokeSensorLost3h", "onSmokeSensorLost12h",
                                     "onSmokeSensorLost24h"};

// Alerts opened by the silence rules so far.
std::vector<std::string> SilenceAlerts(Scenario& s) {
  std::vector<std::string> out;
  for (const std::string& line : Opened(s)) {
    for (const char* rule : kSilenceRules) {
      if (line.ends_with(std::string(" by ") + rule)) out.push_back(line);
    }
  }
  return out;
}

// A broker outage of 30 minutes, 20 minutes after every device was heard,
// with a ping in flight as it begins: devices that talk again after it
// raise nothing; silent ones are lost at their threshold of heard time
// (the outage left out), not at that of wall time, and not much later.
TEST(BrokerOutageTest, SilenceRulesCountOnlyHeardTime) {
  Scenario s;
  auto add = [&](std::string address, std::string type, int32_t wakeup) {
    db::Device d = s.Device(std::move(address), std::move(type));
    d.WakeupInterval = wakeup;
    return s.Add(d);
  };
  add("10", "slp", 1800);                 // talks again at 55 and 75 min
  add("11", "slp", 1800);                 // silent: lost at 20 + 31 min of heard time
  add("12", "flir_climax_smoke", -1);     // silent: lost at 60 min of heard time
  add("13", "flir_climax_smoke", -1);     // talks again at 75 min
  auto pinged = add("14", "flir", 1800);  // pinged just before the outage, as 10
  {
    db::RecordLock lock(&s.mdb->records_mu());
    pinged->LastPing = s.clock.Now().Add(minutes(20) - s.settings.PingInterval - seconds(15));
  }
  auto core = NewCoreProcess(s.deps());
  auto stop = std::make_shared<util::Channel<bool>>(0);
  core->Start(stop);
  const util::Time t0 = s.clock.Now();
  auto run_to = [&](util::Duration since_t0) {
    ASSERT_TRUE(s.clock.RunFor(t0.Add(since_t0).Sub(s.clock.Now()), kCoreSleepers));
  };
  auto talk = [&](const std::string& address) {
    ASSERT_TRUE(s.velm.MessageStream()->Send(SignOfLife(address)).ok());
    DevicePtr device = s.Find(address);
    ASSERT_TRUE(testsupport::Eventually(
        [&] {
          db::RecordLock lock(&s.mdb->records_mu());
          return device->LastContact.Equal(s.clock.Now());
        },
        seconds(10), "node " + address + " heard"));
  };

  run_to(minutes(20));
  EXPECT_EQ(s.velm.OfType("cmd.ping.send").size(), 1u) << "the ping in flight";
  s.velm.SetConnected(false);
  run_to(minutes(50));
  s.velm.SetConnected(true);
  run_to(minutes(55));
  EXPECT_TRUE(SilenceAlerts(s).empty()) << ::testing::PrintToString(SilenceAlerts(s));
  talk("10");
  talk("14");
  run_to(minutes(61));
  EXPECT_TRUE(SilenceAlerts(s).empty()) << ::testing::PrintToString(SilenceAlerts(s));
  run_to(minutes(61) + seconds(30));
  const std::vector<std::string> eleven = {
      "zwave:11 contact_lost by onDeviceLostForWakeupInterval"};
  EXPECT_EQ(SilenceAlerts(s), eleven);
  run_to(minutes(75));
  for (const char* address : {"10", "13", "14"}) talk(address);
  run_to(minutes(90));
  EXPECT_EQ(SilenceAlerts(s), eleven);
  run_to(minutes(90) + seconds(30));
  const std::vector<std::string> both = {
      eleven[0], "zwave:12 smoke_sensor_lost_60min by onSmokeSensorLost60min"};
  EXPECT_EQ(SilenceAlerts(s), both);
  run_to(minutes(100));
  EXPECT_EQ(SilenceAlerts(s), both);

  ASSERT_TRUE(stop->Send(true).ok());
  core->Wait();
  // The stop left the outage in the record for the next start.
  s.Restart(/*sync=*/false, minutes(1));
  EXPECT_EQ(s.blind->HeardSince(t0), minutes(100) - (minutes(30) + seconds(10)));
}

// What the record counts: blind periods after `since`, a loss still going
// on, and the periods kept from one start to the next.
TEST(BlindTimeTest, HeardTimeLeavesOutEveryBlindPeriod) {
  Scenario s;
  BlindTime& blind = *s.blind;
  const util::Time t0 = s.clock.Now();
  blind.NoteBus(true);
  s.clock.Advance(minutes(10));
  blind.NoteBus(true);
  s.clock.Advance(seconds(10));
  blind.NoteBus(false);  // lost at some moment since it was seen connected at t0+10m
  s.clock.Advance(minutes(20) - seconds(10));
  blind.NoteBus(false);
  EXPECT_EQ(blind.HeardSince(t0), minutes(10)) << "a loss going on counts up to now";
  blind.NoteBus(true);  // back at t0+30m
  s.clock.Advance(minutes(30));
  s.Restart(/*sync=*/true, hours(2));  // stopped at t0+60m, started at t0+3h
  s.clock.Advance(minutes(15));
  BlindTime& resumed = *s.blind;

  struct Case {
    util::Duration since;  // after t0
    util::Duration heard;
  };
  const Case cases[] = {
      {minutes(0), minutes(10 + 30 + 15)},   // before both periods
      {minutes(20), minutes(30 + 15)},       // inside the outage
      {minutes(45), minutes(15 + 15)},       // between them
      {minutes(90), minutes(15)},            // inside the downtime
      {hours(3) + minutes(5), minutes(10)},  // after both
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resumed.HeardSince(t0.Add(c.since)), c.heard)
        << "since t0+" << util::FormatDuration(c.since);
  }
  EXPECT_EQ(resumed.HeardSince(util::Time()), util::Duration::max());
  EXPECT_TRUE(resumed.SilentFor(t0, minutes(54)));
  EXPECT_FALSE(resumed.SilentFor(t0, minutes(55)));
}

// However long the service runs through outages, the record stays small
// and the answers for recent contacts stay exact.
TEST(BlindTimeTest, StaysBounded) {
  Scenario s;
  BlindTime& blind = *s.blind;
  const util::Time t0 = s.clock.Now();
  (void)blind.SilentFor(t0, hours(1));  // the longest threshold asked
  for (int i = 0; i < 1000; ++i) {      // 60 s heard, then 30 s off the bus
    s.clock.Advance(minutes(1));
    blind.NoteBus(true);
    blind.NoteBus(false);
    s.clock.Advance(seconds(30));
    blind.NoteBus(true);
  }
  // The periods of the last hour (40), not the 1000.
  EXPECT_LE(blind.Periods().size(), 41u);
  // Contacts within the threshold asked: 30 s blind in every 90 s.
  const util::Time recent = s.clock.Now().Add(-seconds(90 * 20));
  EXPECT_EQ(blind.HeardSince(recent), seconds(60 * 20));
  // An old contact has been heard for longer than any threshold asked.
  EXPECT_TRUE(blind.SilentFor(t0, hours(1)));
}

// A record the service cannot read is reported and the start counts as
// heard; a good one comes back as stored.
TEST(BlindTimeTest, RecordRoundTripAndRefusals) {
  db::BlindRecord record;
  record.last_running = util::Time::FromUnix(1700000000, 5);
  record.periods = {{util::Time::FromUnix(1699990000, 0), util::Time::FromUnix(1699993600, 0)}};
  auto back = db::DecodeBlindRecord(db::EncodeBlindRecord(record));
  ASSERT_TRUE(back.ok()) << back.status().message();
  EXPECT_TRUE(back->last_running.Equal(record.last_running));
  EXPECT_EQ(back->periods, record.periods);

  const std::pair<const char*, const char*> refused[] = {
      {"[]", "not a JSON object"},
      {R"({"last_running":"2024-01-01T00:00:00Z"})", "lacks"},
      {R"({"last_running":5,"blind":[]})", "last_running is not a time text"},
      {R"({"last_running":"2024-01-01T00:00:00Z","blind":[["2024-01-01T00:00:00Z"]]})",
       "blind period 0 is not a pair"},
      {R"({"last_running":"2024-01-01T00:00:00Z","blind":[["2024-01-02T00:00:00Z","2024-01-01T00:00:00Z"]]})",
       "ends before it starts"},
  };
  for (const auto& [bytes, error] : refused) {
    auto decoded = db::DecodeBlindRecord(bytes);
    ASSERT_FALSE(decoded.ok()) << bytes;
    EXPECT_NE(decoded.status().message().find(error), std::string::npos)
        << decoded.status().message();
  }
}

struct AnswerCase {
  const char* name;
  MessagePtr (*sign)(const std::string& address);
};
void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

class DeadNodeAcrossRestartTest : public ::testing::TestWithParam<AnswerCase> {};

// A node lost before a restart stays offline with its alert open when the
// adapter's list reports it "UP" again; its first real answer closes it. A
// loss the adapter itself reported ("DOWN") still ends with its "UP".
TEST_P(DeadNodeAcrossRestartTest, KeepsItsAlertUntilItAnswers) {
  Scenario s;
  db::Device dead = s.Device("7", "slp");
  dead.WakeupInterval = 600;
  s.Add(dead);
  s.Add(s.Device("8", "slp"));  // offline without an alert, the adapter's "DOWN"
  s.Find("8")->Status = s.Find("8")->PreviousStatus = "offline";
  s.Add(s.Device("9", "ac"));  // the adapter reports it down, then up
  auto node = [](const char* address, const char* status, const char* wakeup = "600") {
    return std::string(R"({"address":")") + address +
           R"(","hash":"h","power_source":"battery","status":")" + status + R"(","wakeup_int":")" +
           wakeup + R"("})";
  };
  auto load = [&](const char* status_of_8_and_9) {
    s.velm.AnswerNodes("zwave-ad", "[" + node("7", "UP") + "," +
                                       node("8", status_of_8_and_9, "-1") + "," +
                                       node("9", status_of_8_and_9, "-1") + "]");
    ASSERT_TRUE(actions::LoadZwDevices(s.deps(), {}, actions::NewConnStatusMapping(), true)
                    .ExecuteOn()
                    .ok());
  };
  s.velm.ServeRequests();
  load("DOWN");
  s.clock.Advance(minutes(12));
  Pass(s);
  const std::vector<std::string> lost = {"zwave:7 contact_lost by onDeviceLostForWakeupInterval",
                                         "zwave:9 contact_lost by onDeviceOffline"};
  ASSERT_EQ(Opened(s), lost);
  s.Restart(/*sync=*/true, minutes(30));

  s.velm.ServeRequests();
  load("UP");
  Executed e = Pass(s);
  EXPECT_EQ(e.rules, (std::vector<std::string>{"onDeviceOnline", "onDeviceOnline"}))
      << "for 8 and 9 only";
  EXPECT_EQ(s.Find("7")->Status, "offline");
  EXPECT_EQ(s.Find("8")->Status, "online");
  EXPECT_EQ(s.Find("9")->Status, "online");
  EXPECT_EQ(AlertLines(s).size(), 3u) << "9's closed, 7's open";
  EXPECT_EQ(Scenario::RecordedAlerts(*s.Find("7")).size(), 1u);
  EXPECT_TRUE(Scenario::RecordedAlerts(*s.Find("9")).empty());

  Dispatch(s, GetParam().sign("7"));
  Pass(s);
  EXPECT_EQ(s.Find("7")->Status, "online");
  EXPECT_TRUE(Scenario::RecordedAlerts(*s.Find("7")).empty());
  ASSERT_EQ(AlertLines(s).size(), 4u);
  EXPECT_EQ(AlertLines(s)[3].rfind("closed contact_lost by ", 0), 0u) << AlertLines(s)[3];
  ExpectClosingMatchesOpening(s);
}

INSTANTIATE_TEST_SUITE_P(
    Signs, DeadNodeAcrossRestartTest,
    ::testing::Values(AnswerCase{"PingAnswer",
                                 [](const std::string& a) { return PingReport(a, "SUCCESS"); }},
                      AnswerCase{"DeviceEvent", SignOfLife},
                      AnswerCase{"WakeUp",
                                 [](const std::string& a) {
                                   return Scenario::Event(DeviceTopic("dev_sys", a + "_0"),
                                                          "evt.wakeup.report", "dev_sys", "null",
                                                          nullptr);
                                 }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace waryfox::engine::testing
