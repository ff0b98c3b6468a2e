// The smoke-sensor family: silence escalation, power outage and removed
// cover, each closed by the rule that ends its condition.
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Drivers.h"

namespace waryfox::engine::testing {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// Builds one alarm report whose str_map value holds the event and its status. The default address
// 12_0 belongs to device 12, the one the tests here add.
MessagePtr Alarm(const std::string& service, const std::string& event, const std::string& status,
                 const std::string& service_address = "12_0") {
  return Scenario::Event(DeviceTopic(service, service_address), "evt.alarm.report", service,
                         "str_map", {{"event", event}, {"status", status}});
}

// Collects the names of opened alerts in the order they were published. It reads the published
// events, not the device, so an alert that was closed later is still listed; ActiveNames tells
// what is active now.
std::vector<std::string> OpenedNames(Scenario& s) {
  std::vector<std::string> names;
  for (const auto& a : s.velm.Alerts()) {
    if (a["state"] == "open") names.push_back(a["name"].get<std::string>());
  }
  return names;
}

TEST(SmokeSensorRulesTest, NeverHeardSensorEscalatesInOnePassThenGoesOffline) {
  Scenario s;
  db::Device d = s.Device("12", "flir_climax_smoke");
  // A zero last contact makes the silence longer than all four limits at once, so one pass has to
  // open the 60-minute, 3-hour, 12-hour and 24-hour alerts.
  d.LastContact = util::Time();
  auto dev = s.Add(d);
  s.clock.Advance(seconds(1));

  Executed e = Pass(s);

  EXPECT_TRUE(e.errors.empty());
  EXPECT_EQ(AlertLines(s),
            (std::vector<std::string>{
                "open smoke_sensor_lost_60min Device has not reported for more than [1h0m0s] by "
                "onSmokeSensorLost60min",
                "open smoke_sensor_lost_3h The smoke sensor has not reported status for more "
                "than 3h by onSmokeSensorLost3h",
                "open smoke_sensor_lost_12h The smoke sensor has not reported status for more "
                "than 12h by onSmokeSensorLost12h",
                "open contact_lost Device has not reported for more than [24h0m0s] by "
                "onSmokeSensorLost24h"}));
  EXPECT_EQ(dev->Status, "offline");
  EXPECT_EQ(dev->PreviousStatus, "offline");
  // The contact_lost event already shows the sensor offline.
  EXPECT_EQ(s.velm.Alerts()[3]["payload"]["status"], "offline");

  // The clock has not moved and the silence still holds, so what keeps the second pass quiet is
  // the record of the alerts already raised.
  EXPECT_TRUE(Pass(s).rules.empty()) << "each alert once";

  Dispatch(s, Scenario::Event(DeviceTopic("sensor_smoke", "12_0"), "evt.alarm.report",
                              "sensor_smoke", "str_map", {{"event", "test"}}));
  EXPECT_EQ(s.velm.Alerts().size(), 8u);
  ExpectClosingMatchesOpening(s);
  EXPECT_TRUE(ActiveNames(*dev).empty());
  EXPECT_EQ(dev->Status, "online");
}

// Runs each case in a fresh scenario: one device, one stretch of silence, one pass. The limits are
// strict, so a flir_climax_smoke sensor silent for exactly one hour raises nothing, and one second
// more raises the alert. The zigbee and slp cases stay without alerts even after 48 hours.
TEST(SmokeSensorRulesTest, LossThresholdsPerType) {
  struct Case {
    const char* monitoring_type;
    const char* technology;
    int lost60_threshold;
    std::chrono::seconds silence;
    std::vector<std::string> alerts;
  } cases[] = {
      {"ac_climax_smoke", "zw", 60, hours(2), {}},
      {"ac_climax_smoke", "zw", 60, hours(3) + seconds(1), {"smoke_sensor_lost_3h"}},
      {"flir_climax_smoke", "zw", 60, hours(1), {}},
      {"flir_climax_smoke", "zw", 60, hours(1) + seconds(1), {"smoke_sensor_lost_60min"}},
      {"flir_climax_smoke", "zw", 30, minutes(31), {"smoke_sensor_lost_60min"}},
      {"flir_climax_smoke", "zigbee", 60, hours(48), {}},
      {"slp", "zw", 60, hours(48), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.monitoring_type) + " " + c.technology + " " +
                 std::to_string(c.silence.count()) + "s");
    Scenario s;
    // deps() hands out a pointer to settings, so a limit changed after the scenario was built
    // still reaches the rules.
    s.settings.SmokeSensorLost60minThreshold = minutes(c.lost60_threshold);
    db::Device d = s.Device("12", c.monitoring_type);
    d.Technology = c.technology;
    s.Add(d);
    s.clock.Advance(c.silence);
    Pass(s);
    EXPECT_EQ(OpenedNames(s), c.alerts);
    // The text names one hour whatever the setting: the case with a 30-minute limit opens after 31
    // minutes and still says 1h0m0s.
    if (!c.alerts.empty() && c.alerts[0] == "smoke_sensor_lost_60min") {
      EXPECT_EQ(s.velm.Alerts()[0]["text"], "Device has not reported for more than [1h0m0s]");
    }
  }
}

TEST(SmokeSensorRulesTest, PowerOutageNowAndAfterSixtyMinutesClosedByPowerRestored) {
  Scenario s;
  auto dev = s.Add(s.Device("12", "ac_climax_smoke"));
  // The event sets HavePowerOutage and starts the 60 minutes; the alert itself is raised by the
  // next pass.
  Dispatch(s, Alarm("alarm_power", "ac_off", "activ"));
  EXPECT_TRUE(dev->HavePowerOutage);
  Pass(s);
  EXPECT_EQ(OpenedNames(s), std::vector<std::string>{"smoke_sensor_ac_off"});
  s.clock.Advance(minutes(59));
  Pass(s);
  EXPECT_EQ(s.velm.Alerts().size(), 1u);
  s.clock.Advance(minutes(1));
  Pass(s);
  EXPECT_EQ(s.velm.Alerts().size(), 1u) << "exactly 60 minutes is not more than 60";
  s.clock.Advance(seconds(1));
  Pass(s);
  EXPECT_EQ(OpenedNames(s),
            (std::vector<std::string>{"smoke_sensor_ac_off", "smoke_sensor_ac_off_60min"}));
  EXPECT_EQ(s.velm.Alerts()[1]["text"], "The smoke sensor has power outage for more than 60min");

  Dispatch(s, Alarm("alarm_power", "ac_on", "activ"));

  EXPECT_FALSE(dev->HavePowerOutage);
  auto lines = AlertLines(s);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(
      std::set<std::string>(lines.begin() + 2, lines.end()),
      (std::set<std::string>{"closed smoke_sensor_ac_off by onSmokeSensorAcOffNow",
                             "closed smoke_sensor_ac_off_60min by onSmokeSensorAcOffFor60min"}));
  ExpectClosingMatchesOpening(s);
  EXPECT_TRUE(ActiveNames(*dev).empty());
}

TEST(SmokeSensorRulesTest, RepeatedOutageAlarmRestartsTheSixtyMinutes) {
  Scenario s;
  auto dev = s.Add(s.Device("12", "ac_climax_smoke"));
  Dispatch(s, Alarm("alarm_power", "ac_off", "activ"));
  s.clock.Advance(minutes(40));
  // The second alarm moves the start of the outage. After the next 40 minutes, 80 have passed
  // since the first alarm but 40 since this one, so the 60-minute alert stays away; 21 more make
  // 61 and it opens.
  Dispatch(s, Alarm("alarm_power", "ac_off", "activ"));
  s.clock.Advance(minutes(40));
  Pass(s);
  EXPECT_EQ(OpenedNames(s), std::vector<std::string>{"smoke_sensor_ac_off"});
  s.clock.Advance(minutes(21));
  Pass(s);
  EXPECT_EQ(OpenedNames(s),
            (std::vector<std::string>{"smoke_sensor_ac_off", "smoke_sensor_ac_off_60min"}));
  EXPECT_TRUE(dev->HavePowerOutage);
}

TEST(SmokeSensorRulesTest, RemovedCoverAfterSixAndTwelveHoursClosedByCoverBack) {
  Scenario s;
  // 10000 minutes is more than 166 hours, so the battery report interval does not run out within
  // the 12 hours played here.
  s.settings.BatteryReportInterval = minutes(10000);
  auto dev = s.Add(s.Device("12", "flir_climax_smoke"));
  s.Deliver("onTemperActiv", Alarm("alarm_burglar", "tamper_removed_cover", "activ"));
  EXPECT_TRUE(dev->IsCoverRemoved);
  // A pass at the given time after the alarm, the sensor heard from just
  // before, so only the cover rules speak.
  const util::Time removed = s.clock.Now();
  auto opened_at = [&](util::Duration since_removal) {
    // The time is counted from the removal, not from the last call, so calls must come with rising
    // times: going from 6 h to 6 h 1 s moves the clock by one second.
    s.clock.Advance(removed.Add(since_removal).Sub(s.clock.Now()));
    {
      db::RecordLock lock(&s.mdb->records_mu());
      dev->LastContact = s.clock.Now();
    }
    Pass(s);
    return OpenedNames(s).size();
  };
  // The count grows over the calls because earlier openings stay listed. At exactly 6 and 12 hours
  // nothing new opens; one second later it does.
  EXPECT_EQ(opened_at(hours(6)), 0u);
  EXPECT_EQ(opened_at(hours(6) + seconds(1)), 1u);
  EXPECT_EQ(opened_at(hours(12)), 1u);
  EXPECT_EQ(opened_at(hours(12) + seconds(1)), 2u);
  EXPECT_EQ(OpenedNames(s),
            (std::vector<std::string>{"smoke_sensor_tempered_6h", "smoke_sensor_tempered_12h"}));
  EXPECT_EQ(s.velm.Alerts()[0]["text"], "The smoke sensor has removed cover for more than 6h");

  Dispatch(s, Alarm("alarm_burglar", "tamper_removed_cover", "deactiv"));

  EXPECT_FALSE(dev->IsCoverRemoved);
  EXPECT_EQ(s.velm.Alerts().size(), 4u);
  ExpectClosingMatchesOpening(s);
  EXPECT_TRUE(ActiveNames(*dev).empty());
}

// A failed raise leaves nothing recorded, so the next tick raises the
// 12-hour alert again instead of silencing it for good.
TEST(SmokeSensorRulesTest, FailedRaiseIsRetriedAtTheNextTick) {
  Scenario s;
  s.settings.BatteryReportInterval = minutes(10000);
  auto dev = s.Add(s.Device("12", "ac_climax_smoke"));
  s.clock.Advance(hours(3) + seconds(1));
  Pass(s);  // lost_3h
  // 3 h 1 s plus 9 h is 12 h 1 s, just past the 12-hour limit. The 3-hour alert is already
  // recorded and publishes nothing, so the one failing publish hits the 12-hour alert.
  s.clock.Advance(hours(9));
  s.velm.FailPublishes(1);
  Executed e = Pass(s);
  EXPECT_EQ(e.errors, std::vector<std::string>{"onSmokeSensorLost12h: publish failed"});
  EXPECT_FALSE(s.mdb->GetDevices().empty());
  EXPECT_EQ(ActiveNames(*dev), std::vector<std::string>{"onSmokeSensorLost3h"});
  Pass(s);
  EXPECT_EQ(OpenedNames(s),
            (std::vector<std::string>{"smoke_sensor_lost_3h", "smoke_sensor_lost_12h"}));
  EXPECT_EQ(ActiveNames(*dev),
            (std::vector<std::string>{"onSmokeSensorLost12h", "onSmokeSensorLost3h"}));
}

// Unlike with the silence alerts, a failed publish is no error here and the alert is recorded all
// the same, so the next pass finds it active and does not try again.
TEST(SmokeSensorRulesTest, FailedOutageAlertIsRecordedAnyway) {
  Scenario s;
  auto dev = s.Add(s.Device("12", "ac_climax_smoke"));
  Dispatch(s, Alarm("alarm_power", "ac_off", "activ"));
  s.velm.FailPublishes(1);
  EXPECT_TRUE(Pass(s).errors.empty());
  EXPECT_EQ(Scenario::RecordedAlerts(*dev)["onSmokeSensorAcOffNow"].size(), 1u);
  Pass(s);
  EXPECT_TRUE(s.velm.Alerts().empty()) << "not raised again";
}

}  // namespace
}  // namespace waryfox::engine::testing
