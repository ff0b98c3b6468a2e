// The ping cycle: isItTimeForPing, isItPingTimeout, onPingReportSuccess,
// onPingReportError, driven through the checking loop's and the listener's
// rule lists on a fake clock.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Drivers.h"

namespace waryfox::engine::testing {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

// kTick, kTimeout and kNextCycle move the clock and then run a pass. The other three deliver a
// message at the current time without running one.
enum class Step { kTick, kTimeout, kError, kSuccess, kSignOfLife, kNextCycle };

struct PingCase {
  const char* name;
  int max_retries;
  const char* initial_status;
  std::vector<Step> steps;
  // Counts the ping commands of the whole row, including those repeated in answer to a failure
  // report.
  size_t pings;
  const char* final_status;
  // Compared with AlertLines in order of publication, so a row that opens and closes an alert
  // lists both lines.
  std::vector<std::string> alerts;
  // Names left in ActiveRules after the last step, in the container's own iteration order. A row
  // that lists them in another order fails.
  std::vector<std::string> active;
  int ping_attempt = 0;  // an offline device's timeout leaves the count alone
};
void PrintTo(const PingCase& c, std::ostream* os) { *os << c.name; }

class PingCycleTest : public ::testing::TestWithParam<PingCase> {};

// Plays the steps of a row against one device and checks the result only at the end. Whatever the
// path, the device must finish with no cycle running and with Status equal to PreviousStatus.
TEST_P(PingCycleTest, StateTable) {
  const PingCase& c = GetParam();
  Scenario s;
  // The limit counts pings, not repeats. With 3, the tick sends the first ping, two failure
  // reports send the second and third, and the third report takes the node offline. With 0 or 1
  // the first report already does.
  s.settings.MaxPingRetries = c.max_retries;
  s.settings.PingTimeout = seconds(60);  // the alert text still says 30s
  db::Device d = s.Device("12", "ac");
  // Both fields start equal, otherwise the first pass would also execute onDeviceOnline or
  // onDeviceOffline and add to the alerts.
  d.Status = d.PreviousStatus = c.initial_status;
  d.LastPing = util::Time();  // never pinged: due at the first tick
  auto dev = s.Add(d);

  for (Step step : c.steps) {
    switch (step) {
      case Step::kTick:
        s.clock.Advance(seconds(1));
        break;
      case Step::kTimeout:
        // One second more than the PingTimeout of 60 s set above. Change the two together.
        s.clock.Advance(seconds(61));
        break;
      case Step::kNextCycle:
        // Longer than the 180 minutes between pings, so the pass below starts a new cycle.
        s.clock.Advance(minutes(181));
        break;
      case Step::kError:
        EXPECT_TRUE(Dispatch(s, PingReport("12", "FAILED")).errors.empty());
        // This continues the outer loop and so skips the pass after the switch. Pings repeated
        // after a failure therefore come from the report rule itself, not from the checking loop.
        continue;
      case Step::kSuccess:
        EXPECT_TRUE(Dispatch(s, PingReport("12", "SUCCESS")).errors.empty());
        continue;
      case Step::kSignOfLife:
        EXPECT_TRUE(Dispatch(s, SignOfLife("12")).errors.empty());
        continue;
    }
    EXPECT_TRUE(Pass(s).errors.empty());
  }

  EXPECT_EQ(s.velm.OfType("cmd.ping.send").size(), c.pings);
  EXPECT_EQ(dev->Status, c.final_status);
  EXPECT_EQ(dev->PreviousStatus, c.final_status);
  // This holds for the timeout rows too: a timeout ends the cycle even where isItTimeForPing stays
  // in ActiveRules until a report or a sign of life arrives.
  EXPECT_EQ(dev->MonOpStatus, "nop");
  EXPECT_EQ(dev->PingAttempt, c.ping_attempt);
  EXPECT_EQ(AlertLines(s), c.alerts);
  EXPECT_EQ(ActiveNames(*dev), c.active);
  ExpectClosingMatchesOpening(s);
}

const std::string kFailure = "open contact_lost Ping report failure received by onPingReportError";
// Step is a scoped enum, so this constant does not clash with Step::kTimeout. The rows below use
// both.
const std::string kTimeout = "open contact_lost Ping timeout 30s by isItPingTimeout";

INSTANTIATE_TEST_SUITE_P(
    Cases, PingCycleTest,
    ::testing::Values(
        PingCase{"Success", 3, "online", {Step::kTick, Step::kSuccess}, 1, "online", {}, {}},
        PingCase{"FailureWithoutRetries",
                 0,
                 "online",
                 {Step::kTick, Step::kError},
                 1,
                 "offline",
                 {kFailure},
                 {"onPingReportError"}},
        PingCase{"FailureWithOneTry",
                 1,
                 "online",
                 {Step::kTick, Step::kError},
                 1,
                 "offline",
                 {kFailure},
                 {"onPingReportError"}},
        PingCase{"FailureAfterThreePings",
                 3,
                 "online",
                 {Step::kTick, Step::kError, Step::kError, Step::kError},
                 3,
                 "offline",
                 {kFailure},
                 {"onPingReportError"}},
        PingCase{"FailureOfAnOfflineDeviceRaisesNothing",
                 0,
                 "offline",
                 {Step::kTick, Step::kError},
                 1,
                 "offline",
                 {},
                 {}},
        PingCase{"AnswerAfterFailureClosesTheAlert",
                 0,
                 "online",
                 {Step::kTick, Step::kError, Step::kSuccess},
                 1,
                 "online",
                 {kFailure, "closed contact_lost by onPingReportError"},
                 {}},
        PingCase{"TimeoutWhileOnline",
                 3,
                 "online",
                 {Step::kTick, Step::kTimeout},
                 1,
                 "offline",
                 {kTimeout},
                 {"isItPingTimeout", "isItTimeForPing"}},
        PingCase{"TimeoutWhileOffline",
                 3,
                 "offline",
                 {Step::kTick, Step::kTimeout},
                 1,
                 "offline",
                 {},
                 {"isItTimeForPing"},
                 1},
        // The late report ends the cycle; the timeout's alert stays recorded.
        PingCase{"LateErrorReport",
                 3,
                 "online",
                 {Step::kTick, Step::kTimeout, Step::kError},
                 1,
                 "offline",
                 {kTimeout},
                 {"isItPingTimeout"}},
        PingCase{"LateErrorReportThenSignOfLife",
                 3,
                 "online",
                 {Step::kTick, Step::kTimeout, Step::kError, Step::kSignOfLife},
                 1,
                 "online",
                 {kTimeout, "closed contact_lost by isItPingTimeout"},
                 {}},
        // An alert opened by a first timeout is closed by the sign of life
        // that follows a second one.
        PingCase{"SecondTimeoutKeepsTheFirstAlert",
                 3,
                 "online",
                 {Step::kTick, Step::kTimeout, Step::kNextCycle, Step::kTimeout, Step::kSignOfLife},
                 2,
                 "online",
                 {kTimeout, "closed contact_lost by isItPingTimeout"},
                 {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Follows one ping from the due time to the in-flight state. The interval is exclusive: nothing
// happens at 180 min 0 s, and the ping leaves at 180 min 1 s.
TEST(PingRulesTest, PingGoesToTheAdapterAndMarksTheCycle) {
  Scenario s;
  auto dev = s.Add(s.Device("12", "flir"));
  s.clock.Advance(minutes(180));
  EXPECT_TRUE(Pass(s).rules.empty()) << "not yet due at exactly the interval";
  s.clock.Advance(seconds(1));
  EXPECT_EQ(Pass(s).rules, std::vector<std::string>{"isItTimeForPing"});
  auto pings = s.velm.OfType("cmd.ping.send");
  ASSERT_EQ(pings.size(), 1u);
  // The command is addressed to the adapter and not to the node, so the topic carries no node
  // address. The node is named by the message value checked next.
  EXPECT_EQ(pings[0].topic, "pt:j1/mt:cmd/rt:ad/rn:zw/ad:1");
  EXPECT_EQ(std::get<std::string>(pings[0].msg.Value), "12");
  // This is the state that keeps further pings back until a report or a timeout ends the cycle.
  EXPECT_EQ(dev->MonOpStatus, "pip");
  EXPECT_EQ(dev->PingAttempt, 1);
  EXPECT_EQ(ActiveNames(*dev), std::vector<std::string>{"isItTimeForPing"});
  // In flight: the next pass starts nothing and the timeout is not yet due.
  s.clock.Advance(seconds(30));
  EXPECT_TRUE(Pass(s).rules.empty());
}

// Monitoring types ac and flir are pinged, while slp and ac_climax_smoke are not. An op status of
// wfc does not stand in the way, but pip does.
TEST(PingRulesTest, OnlyAlwaysListeningZWaveNodesArePinged) {
  struct Case {
    const char* address;
    const char* technology;
    const char* monitoring_type;
    const char* op_status;
    bool pinged;
  } cases[] = {
      {"12", "zw", "ac", "nop", true},   {"13", "zw", "flir", "wfc", true},
      {"1", "zw", "ac", "nop", false},   {"14", "zigbee", "ac", "nop", false},
      {"15", "zw", "slp", "nop", false}, {"16", "zw", "ac_climax_smoke", "nop", false},
      {"17", "zw", "ac", "pip", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    // A fresh scenario per row is needed because a ping still in flight from an earlier row would
    // suppress the next one.
    Scenario s;
    db::Device d = s.Device(c.address, c.monitoring_type);
    d.Technology = c.technology;
    d.MonOpStatus = c.op_status;
    // Makes each device overdue, so a ping that is not sent is due to the field under test and not
    // to the interval.
    d.LastPing = util::Time();
    s.Add(d);
    s.clock.Advance(seconds(1));
    Pass(s);
    EXPECT_EQ(s.velm.OfType("cmd.ping.send").size(), c.pinged ? 1u : 0u);
  }
}

// Both nodes are due at once, but the pass reaches node 12 first and its ping blocks node 13. Only
// the answer of node 12 lets a later pass go on to node 13.
TEST(PingRulesTest, OnePingInFlightAcrossTheHub) {
  Scenario s;
  for (const char* a : {"12", "13"}) {
    db::Device d = s.Device(a, "ac");
    d.LastPing = util::Time();
    s.Add(d);
  }
  s.clock.Advance(seconds(1));
  Pass(s);
  EXPECT_EQ(s.velm.OfType("cmd.ping.send").size(), 1u);
  Pass(s);
  EXPECT_EQ(s.velm.OfType("cmd.ping.send").size(), 1u) << "skip flag while node 12 is in flight";
  // The answer ends the cycle of node 12. Its LastPing is now recent, so the following pass finds
  // only node 13 due.
  Dispatch(s, PingReport("12", "SUCCESS"));
  Pass(s);
  ASSERT_EQ(s.velm.OfType("cmd.ping.send").size(), 2u);
  EXPECT_EQ(std::get<std::string>(s.velm.OfType("cmd.ping.send")[1].msg.Value), "13");
}

TEST(PingRulesTest, ReportStatusMustBeExactlySuccess) {
  for (const char* status : {"success", "", "FAILED"}) {
    SCOPED_TRACE(status);
    Scenario s;
    s.Add(s.Device("12", "ac"));
    nlohmann::json value = {{"address", "12"}};
    // The key is added only for a status with text, so a report without any status has to end up
    // in the error rule as well.
    if (*status) value["status"] = status;
    auto msg = Scenario::Event(kAdapterEvents, "evt.ping.report", "zwave-ad", "object", value);
    // Comparing the whole list also proves that a report on the adapter topic does not count as a
    // sign of life of the node.
    EXPECT_EQ(Dispatch(s, msg).rules, std::vector<std::string>{"onPingReportError"});
  }
}

// Without a preceding pass no cycle is running, so the report must neither take the node offline
// nor send a ping. The rule still counts as executed and returns no error.
TEST(PingRulesTest, ErrorReportWithoutRunningCycleOnlyLogs) {
  Scenario s;
  auto dev = s.Add(s.Device("12", "ac"));
  Executed e = Dispatch(s, PingReport("12", "FAILED"));
  EXPECT_EQ(e.rules, std::vector<std::string>{"onPingReportError"});
  EXPECT_TRUE(e.errors.empty());
  EXPECT_EQ(dev->Status, "online");
  EXPECT_TRUE(s.velm.All().empty());
}

// Both reports carry SUCCESS and so reach the same rule. One names an address that is not stored
// and the other names none, and each gets its own error text.
TEST(PingRulesTest, ReportsForUnknownDevicesFailAndChangeNothing) {
  Scenario s;
  s.Add(s.Device("12", "ac"));
  Executed e = Dispatch(s, PingReport("99", "SUCCESS"));
  // Guards e.errors[0], which would be out of range if the rule had not failed.
  ASSERT_EQ(e.errors.size(), 1u);
  EXPECT_EQ(e.errors[0], "onPingReportSuccess: device with address 99 could not be found in db ");
  e = Dispatch(s, Scenario::Event(kAdapterEvents, "evt.ping.report", "zwave-ad", "object",
                                  {{"status", "SUCCESS"}}));
  ASSERT_EQ(e.errors.size(), 1u);
  EXPECT_EQ(e.errors[0], "onPingReportSuccess: message do not contain device address ");
  EXPECT_TRUE(s.velm.All().empty());
}

// Puts two open alerts from different rules on one device and expects a single answer to close
// both.
TEST(PingRulesTest, AnswerOfAnOfflineDeviceClosesEveryLostContactAlert) {
  Scenario s;
  // With no retries, one failure report is enough to take the node offline and open the first
  // alert.
  s.settings.MaxPingRetries = 0;
  db::Device d = s.Device("12", "ac");
  d.LastPing = util::Time();
  auto dev = s.Add(d);
  s.clock.Advance(seconds(1));
  Pass(s);
  Dispatch(s, PingReport("12", "FAILED"));  // offline, onPingReportError's alert
  dev->Status = "sleep";                    // changed elsewhere, and back to offline:
  // No pass runs between these assignments. The next one sees Status offline beside PreviousStatus
  // online, and that difference is what makes onDeviceOffline execute.
  dev->PreviousStatus = "online";           // onDeviceOffline adds its alert
  dev->Status = "offline";
  Pass(s);
  ASSERT_EQ(s.velm.Alerts().size(), 2u);
  // The answer gets a time of its own, so the two timestamps below can only match if the answer
  // wrote them.
  s.clock.Advance(seconds(5));
  util::Time answered = s.clock.Now();
  Dispatch(s, PingReport("12", "SUCCESS"));
  EXPECT_EQ(dev->Status, "online");
  EXPECT_TRUE(dev->LastRecovery.Equal(answered));
  EXPECT_TRUE(dev->LastPingResponse.Equal(answered));
  // Two opening events and one closing event for each of them.
  EXPECT_EQ(s.velm.Alerts().size(), 4u);
  EXPECT_TRUE(ActiveNames(*dev).empty());
  ExpectClosingMatchesOpening(s);
}

// The checking loop works on the records of GetDevices, which no look-up
// marks: the rules mark what they change, so the next sync writes it, and an
// alert opened before a restart is closed after it with its own id.
TEST(PingRulesTest, TimeoutAlertSurvivesARestartAndIsClosedAfterIt) {
  Scenario s;
  db::Device d = s.Device("12", "ac");
  d.LastPing = util::Time();
  s.Add(d);
  s.mdb->SyncMemoryToDisk();  // the record starts clean
  s.clock.Advance(seconds(1));
  Pass(s);
  // The timeout is exclusive as well. After exactly 30 s a cycle is still open, as the test of the
  // in-flight ping shows, so 31 s is the first whole second that ends it.
  s.clock.Advance(seconds(31));
  Pass(s);
  ASSERT_EQ(s.velm.Alerts().size(), 1u);
  std::string id = s.velm.Alerts()[0]["event_id"];

  s.Restart();

  // The device is looked up again instead of keeping the pointer from Add, because the checks have
  // to read the record restored after the restart.
  auto dev = s.Find("12");
  ASSERT_NE(dev, nullptr);
  EXPECT_EQ(dev->Status, "offline");
  EXPECT_EQ(dev->MonOpStatus, "nop");
  ASSERT_EQ(Scenario::RecordedAlerts(*dev)["isItPingTimeout"].size(), 1u);
  // The recorded ID is the link across the restart. If it were lost or replaced, the closing event
  // could not refer to its opening event.
  EXPECT_EQ(Scenario::RecordedAlerts(*dev)["isItPingTimeout"][0].ID, id);
  Dispatch(s, SignOfLife("12"));
  auto alerts = s.velm.Alerts();
  ASSERT_EQ(alerts.size(), 2u);
  EXPECT_EQ(alerts[1]["state"], "closed");
  // The correlation id repeats the event_id of the opening event, while the closing event has an
  // id of its own.
  EXPECT_EQ(alerts[1]["event_cor_id"], id);
  EXPECT_EQ(alerts[1]["event_id"], "zwave:12_closed");
}

}  // namespace
}  // namespace waryfox::engine::testing
