// Presence: signs of life (onValidDeviceEvent), status changes made
// elsewhere (onDeviceOnline, onDeviceOffline), loss after the wake-up
// interval (onDeviceLostForWakeupInterval) and removal (onDeviceRemoved).
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Drivers.h"
#include "tests/support/LogCapture.h"

namespace waryfox::engine::testing {
namespace {

using std::chrono::hours;
using std::chrono::seconds;

// One message and whether it proves that the node is alive. The topic is a std::string because
// most rows build it with DeviceTopic.
struct SignCase {
  const char* name;
  std::string topic;
  const char* type;
  const char* service;
  const char* value_type;
  nlohmann::json value;
  bool sign_of_life;
};
void PrintTo(const SignCase& c, std::ostream* os) { *os << c.name; }

class SignOfLifeTest : public ::testing::TestWithParam<SignCase> {};

// Status and three timestamps must move together: a sign of life writes all four, and any other
// message leaves all four as they were.
TEST_P(SignOfLifeTest, MarksTheNodeOnline) {
  const SignCase& c = GetParam();
  Scenario s;
  db::Device d = s.Device("12", "slp");
  d.Status = d.PreviousStatus = "offline";
  // Cleared so that LastWakeup can equal the current time only if the rule wrote it.
  d.LastWakeup = util::Time();
  auto dev = s.Add(d);
  // Moves the current time away from the stamps the device was created with. Otherwise the Equal
  // checks could hold without a write.
  s.clock.Advance(seconds(10));
  testsupport::LogCapture log(log::Logger::Get());

  Executed e = Dispatch(s, Scenario::Event(c.topic, c.type, c.service, c.value_type, c.value));

  EXPECT_TRUE(e.errors.empty());
  bool executed = std::find(e.rules.begin(), e.rules.end(), "onValidDeviceEvent") != e.rules.end();
  EXPECT_EQ(executed, c.sign_of_life);
  EXPECT_EQ(dev->Status, c.sign_of_life ? "online" : "offline");
  EXPECT_EQ(dev->LastWakeup.Equal(s.clock.Now()), c.sign_of_life);
  EXPECT_EQ(dev->LastRecovery.Equal(s.clock.Now()), c.sign_of_life);
  EXPECT_EQ(dev->LastContact.Equal(s.clock.Now()), c.sign_of_life);
  // Only StateNotText carries a number. Its value 12 cannot be read as text, which is logged once,
  // returned as no error and not taken as a sign of life.
  EXPECT_EQ(log.Count("Failed to cast value [] to string "), c.value.is_number() ? 1 : 0);
}

// The state rows reuse this topic with different messages, so their outcome depends on the message
// and not on the service named in the topic.
const std::string kPresence = DeviceTopic("sensor_presence", "12_0");

INSTANTIATE_TEST_SUITE_P(
    Cases, SignOfLifeTest,
    ::testing::Values(
        SignCase{"AnyEvent", kPresence, "evt.presence.report", "sensor_presence", "bool", true,
                 true},
        SignCase{"StateUp", kPresence, "evt.state.report", "dev_sys", "string", "UP", true},
        SignCase{"StateDown", kPresence, "evt.state.report", "dev_sys", "string", "DOWN", false},
        SignCase{"StateUnknown", kPresence, "evt.state.report", "dev_sys", "string", "UNKNOWN",
                 false},
        SignCase{"StateNotText", kPresence, "evt.state.report", "dev_sys", "int", 12, false},
        SignCase{"ErrorOfDevSys", DeviceTopic("dev_sys", "12_0"), "evt.error.report", "dev_sys",
                 "string", "x", false},
        SignCase{"ErrorOfOtherService", DeviceTopic("sensor_temp", "12_1"), "evt.error.report",
                 "sensor_temp", "string", "x", true},
        SignCase{"CommandTopic", DeviceTopic("out_bin_switch", "12_0", "cmd"), "cmd.binary.set",
                 "out_bin_switch", "bool", true, false},
        SignCase{"AdapterTopic",
                 "pt:j1/mt:evt/rt:ad/rn:zw/ad:1",
                 "evt.network.report",
                 "zwave-ad",
                 "object",
                 {{"address", "12"}},
                 false}),
    [](const auto& info) { return std::string(info.param.name); });

// The rows fail at three successive stages: a well-formed address that is not stored, a service
// address with nothing before the underscore, and a topic with no service address at all.
TEST(PresenceRulesTest, SignOfLifeForUnknownTopicsFails) {
  Scenario s;
  s.Add(s.Device("12", "slp"));
  struct Case {
    std::string topic;
    std::string error;
  } cases[] = {
      {DeviceTopic("sensor_presence", "99_0"),
       "onValidDeviceEvent: device with address 99 could not be found "},
      {DeviceTopic("sensor_presence", "_0"),
       "onValidDeviceEvent: message do not contain device address "},
      {"pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:sensor_presence",
       "onValidDeviceEvent: can not detect device address from topic address "
       "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:sensor_presence"},
  };
  for (const Case& c : cases) {
    Executed e = Dispatch(
        s, Scenario::Event(c.topic, "evt.presence.report", "sensor_presence", "bool", true));
    // The list is compared as a whole, so the test also shows that no other rule adds an error for
    // these messages. The trailing spaces belong to the texts.
    EXPECT_EQ(e.errors, std::vector<std::string>{c.error});
  }
}

// Two conditions are active on one device, and only the one about lost contact may end when the
// node reports again.
TEST(PresenceRulesTest, SignOfLifeClosesTheLostContactAlertsOnly) {
  Scenario s;
  db::Device d = s.Device("12", "slp");
  d.WakeupInterval = 3600;
  auto dev = s.Add(d);
  // The limit is the wake-up interval plus one minute, 3600 + 60 = 3660 s, and it must be
  // exceeded. 3661 s is therefore the first whole second that counts as lost.
  s.clock.Advance(seconds(3661));
  Pass(s);  // lost: offline, contact_lost
  // The outage alone (the alarm itself would be a sign of life too).
  s.Deliver("onPowerOutageActiv",
            Scenario::Event(DeviceTopic("alarm_power", "12_0"), "evt.alarm.report", "alarm_power",
                            "str_map", {{"event", "ac_off"}, {"status", "activ"}}));
  ASSERT_EQ(ActiveNames(*dev),
            (std::vector<std::string>{"onDeviceLostForWakeupInterval", "onPowerOutageActiv"}));

  Dispatch(s, SignOfLife("12"));

  // The outage adds no line here because its rule publishes no alert event. Its entry in
  // ActiveRules, checked below, is the only trace that it is still running.
  EXPECT_EQ(AlertLines(s),
            (std::vector<std::string>{
                "open contact_lost Device has not reported for more than [1h0m0s] by "
                "onDeviceLostForWakeupInterval",
                "closed contact_lost by onDeviceLostForWakeupInterval"}));
  ExpectClosingMatchesOpening(s);
  EXPECT_EQ(ActiveNames(*dev), std::vector<std::string>{"onPowerOutageActiv"});
  EXPECT_EQ(dev->Status, "online");
}

struct LostCase {
  const char* name;
  const char* technology;
  const char* monitoring_type;
  int wakeup_interval;
  int silence_seconds;
  bool lost;
};
void PrintTo(const LostCase& c, std::ostream* os) { *os << c.name; }

class LostForWakeupIntervalTest : public ::testing::TestWithParam<LostCase> {};

// Covers both sides of the limit and the devices the rule leaves alone. A lost device must also
// stay lost without a second alert.
TEST_P(LostForWakeupIntervalTest, AfterTheIntervalPlusAMinute) {
  const LostCase& c = GetParam();
  Scenario s;
  db::Device d = s.Device("12", c.monitoring_type);
  d.Technology = c.technology;
  d.WakeupInterval = c.wakeup_interval;
  auto dev = s.Add(d);
  s.clock.Advance(seconds(c.silence_seconds));

  Executed e = Pass(s);
  EXPECT_TRUE(e.errors.empty());
  bool lost =
      std::find(e.rules.begin(), e.rules.end(), "onDeviceLostForWakeupInterval") != e.rules.end();
  EXPECT_EQ(lost, c.lost);
  EXPECT_EQ(dev->Status, c.lost ? "offline" : "online");
  if (c.lost) {
    auto alerts = s.velm.Alerts();
    ASSERT_EQ(alerts.size(), 1u);
    // The duration comes from the wake-up interval, so every row expected to be lost has to use
    // 3600 s to match this text.
    EXPECT_EQ(alerts[0]["text"], "Device has not reported for more than [1h0m0s]");
    // The device must remember the published id, since the later closing event refers to it.
    EXPECT_EQ(Scenario::RecordedAlerts(*dev)["onDeviceLostForWakeupInterval"].at(0).ID,
              alerts[0]["event_id"]);
    s.clock.Advance(std::chrono::minutes(30));
    Pass(s);
    EXPECT_EQ(s.velm.Alerts().size(), 1u) << "raised once while the condition lasts";
  }
}

// An interval of 0 switches the check off, even after 30 days of silence. The rows use monitoring
// types that are not pinged, which keeps ping alerts out of the count.
INSTANTIATE_TEST_SUITE_P(
    Cases, LostForWakeupIntervalTest,
    ::testing::Values(LostCase{"NotYet", "zw", "slp", 3600, 3660, false},
                      LostCase{"Lost", "zw", "slp", 3600, 3661, true},
                      LostCase{"NoInterval", "zw", "slp", 0, 30 * 86400, false},
                      LostCase{"FlirSmokeSensorHasItsOwnRules", "zw", "flir_climax_smoke", 3600,
                               3661, false},
                      LostCase{"AcSmokeSensor", "zw", "ac_climax_smoke", 3600, 3661, true},
                      LostCase{"OtherTechnology", "zigbee", "slp", 3600, 3661, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The order matters here: the ping failure alert is closed before the loss alert opens, so the
// device is left with one open contact_lost instead of two.
TEST(PresenceRulesTest, LossEndsThePingConditionsFirst) {
  Scenario s;
  s.settings.MaxPingRetries = 0;
  db::Device d = s.Device("12", "flir");
  d.WakeupInterval = 600;
  d.LastPing = util::Time();
  auto dev = s.Add(d);
  s.clock.Advance(seconds(1));
  Pass(s);
  Dispatch(s, PingReport("12", "FAILED"));  // onPingReportError's contact_lost
  // Puts the node back online without a sign of life, which would have closed the ping alert.
  // Setting both fields keeps onDeviceOnline from doing the same.
  dev->Status = dev->PreviousStatus = "online";
  // 600 s of interval plus the extra minute gives 660 s, exceeded by one. This is far below the
  // ping interval, so no new ping disturbs the alerts.
  s.clock.Advance(seconds(661));
  Pass(s);
  EXPECT_EQ(AlertLines(s),
            (std::vector<std::string>{
                "open contact_lost Ping report failure received by onPingReportError",
                "closed contact_lost by onPingReportError",
                "open contact_lost Device has not reported for more than [10m0s] by "
                "onDeviceLostForWakeupInterval"}));
  ExpectClosingMatchesOpening(s);
}

// The flag alone triggers the removal. The lookup after Pass covers memory and the one after
// Restart covers the disk, while node 13 proves that the reload brought records back.
TEST(PresenceRulesTest, RemovedDeviceIsGoneAfterTheNextTick) {
  Scenario s;
  db::Device d = s.Device("12", "ac");
  d.DeleteDevice = true;
  s.Add(d);
  s.Add(s.Device("13", "ac"));
  EXPECT_EQ(Pass(s).rules, std::vector<std::string>{"onDeviceRemoved"});
  EXPECT_EQ(s.Find("12"), nullptr);
  s.Restart();
  EXPECT_EQ(s.Find("12"), nullptr);
  EXPECT_NE(s.Find("13"), nullptr);
}

TEST(PresenceRulesTest, StatusChangesMadeElsewhere) {
  Scenario s;
  auto dev = s.Add(s.Device("12", "slp"));
  {
    // The lock is held only for the write and released at the end of the block, before Pass works
    // on the same records.
    db::RecordLock lock(&s.mdb->records_mu());
    dev->Status = "offline";  // as an inventory load does
  }
  EXPECT_EQ(Pass(s).rules, std::vector<std::string>{"onDeviceOffline"});
  // The rule copies the new status into PreviousStatus. Without that, the next pass would see the
  // same change again and raise a second alert.
  EXPECT_EQ(dev->PreviousStatus, "offline");
  EXPECT_TRUE(Pass(s).rules.empty()) << "one alert per change";
  {
    db::RecordLock lock(&s.mdb->records_mu());
    dev->Status = "online";
  }
  EXPECT_EQ(Pass(s).rules, std::vector<std::string>{"onDeviceOnline"});
  EXPECT_EQ(dev->PreviousStatus, "online");
  EXPECT_EQ(AlertLines(s),
            (std::vector<std::string>{
                "open contact_lost Device changed its state to offline by onDeviceOffline",
                "closed contact_lost by onDeviceOffline"}));
  ExpectClosingMatchesOpening(s);
  EXPECT_TRUE(ActiveNames(*dev).empty());
}

// A closing event that could not be published leaves the alert recorded; a
// later change to offline adds its own alert to it instead of dropping it,
// and the next sign of life closes both.
TEST(PresenceRulesTest, RepeatedOfflineChangeKeepsTheOpenAlerts) {
  Scenario s;
  auto dev = s.Add(s.Device("12", "slp"));
  dev->Status = "offline";
  Pass(s);
  // The next publish is the closing event of the sign of life below, so that is the one that
  // fails.
  s.velm.FailPublishes(1);
  Dispatch(s, SignOfLife("12"));
  // The failed publish does not hold back the status change. Only the alert stays recorded, so
  // that it can be closed later.
  ASSERT_EQ(dev->Status, "online");
  ASSERT_EQ(Scenario::RecordedAlerts(*dev)["onDeviceOffline"].size(), 1u);
  // This is a new change because the sign of life left the node online. The second alert has to
  // join the first in the same rule's list.
  dev->Status = "offline";
  Pass(s);
  EXPECT_EQ(Scenario::RecordedAlerts(*dev)["onDeviceOffline"].size(), 2u);
  Dispatch(s, SignOfLife("12"));
  auto lines = AlertLines(s);
  // Both closings produce the same line, so the count tells them apart from one. The helper below
  // checks that they refer to different opening events.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "closed contact_lost by onDeviceOffline"), 2);
  ExpectClosingMatchesOpening(s);
  EXPECT_TRUE(ActiveNames(*dev).empty());
}

}  // namespace
}  // namespace waryfox::engine::testing
