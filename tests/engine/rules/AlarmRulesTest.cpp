// Power-outage and cover alarms: onPowerOutageActiv, onPowerOutageDeactiv,
// onTemperActiv, onTemperDeactiv.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Drivers.h"

namespace waryfox::engine::testing {
namespace {

// Runs the four alarm rules against a scenario holding one device, "12", and checks the condition
// each event leaves on it. The table test offers every event to each rule by name and compares
// which rules executed, the first error, the device's flags and times, and its active rules. The
// two tests after it cover a sequence, where both conditions are set and then end one by one, and
// a value that is no map. Each test builds its own Scenario, so no state passes between them.
struct AlarmCase {
  const char* name;
  const char* service;
  const char* service_address;
  const char* event;
  const char* status;
  // In the order the rules are offered; empty means that no rule took the event.
  std::vector<std::string> executed;  // of the four alarm rules
  // Empty when no error is expected. For unknown address 99 the activating rule does not execute
  // and gives no error, while onTemperDeactiv executes and then reports the missing device.
  std::string error;                  // of a deactivating rule
  bool outage;
  bool cover_removed;
};
// GoogleTest finds this by argument type and prints the case name in failure messages.
void PrintTo(const AlarmCase& c, std::ostream* os) { *os << c.name; }

class AlarmTest : public ::testing::TestWithParam<AlarmCase> {};

TEST_P(AlarmTest, SetsTheConditionOfTheNamedDevice) {
  const AlarmCase& c = GetParam();
  Scenario s;
  auto dev = s.Add(s.Device("12", "ac"));
  // Moves the clock off the time at which the device was added, so a time set back then cannot
  // equal the Now() compared below.
  s.clock.Advance(std::chrono::seconds(7));
  Executed e;
  // All four rules get the event, so one that executes wrongly shows up as an extra name in
  // e.rules. For "ac_off" with "activ", only onPowerOutageActiv may appear.
  for (const char* rule :
       {"onPowerOutageActiv", "onPowerOutageDeactiv", "onTemperActiv", "onTemperDeactiv"}) {
    OfferTo(s, rule,
            Scenario::Event(DeviceTopic(c.service, c.service_address), "evt.alarm.report",
                            c.service, "object", {{"event", c.event}, {"status", c.status}}),
            e);
  }
  EXPECT_EQ(e.rules, c.executed);
  EXPECT_EQ(e.errors.empty() ? "" : e.errors[0], c.error);
  EXPECT_EQ(dev->HavePowerOutage, c.outage);
  // Works both ways: with an outage the time must be exactly now, without one it must differ from
  // now.
  EXPECT_EQ(dev->LastPowerOutage.Equal(s.clock.Now()), c.outage);
  EXPECT_EQ(dev->IsCoverRemoved, c.cover_removed);
  EXPECT_EQ(dev->LastTemperActive.Equal(s.clock.Now()), c.cover_removed);
  EXPECT_EQ(s.Find("12")->ActiveRules->IsRuleActive("onPowerOutageActiv"), c.outage);
  EXPECT_EQ(s.Find("12")->ActiveRules->IsRuleActive("onTemperActiv"), c.cover_removed);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, AlarmTest,
    ::testing::Values(
        // name, service, service address, event, status, rules executed, error, outage, cover removed
        AlarmCase{"PowerOff",                    "alarm_power",   "12_0", "ac_off",               "activ",   {"onPowerOutageActiv"},   "",                                                            true,  false},
        AlarmCase{"PowerOffWithoutSuffix",       "alarm_power",   "12",   "ac_off",               "activ",   {"onPowerOutageActiv"},   "",                                                            true,  false},
        AlarmCase{"PowerOffDeactiv",             "alarm_power",   "12_0", "ac_off",               "deactiv", {},                       "",                                                            false, false},
        AlarmCase{"PowerOnDeactiv",              "alarm_power",   "12_0", "ac_on",                "deactiv", {},                       "",                                                            false, false},
        AlarmCase{"PowerOnWithoutOutage",        "alarm_power",   "12_0", "ac_on",                "activ",   {"onPowerOutageDeactiv"}, "",                                                            false, false},
        AlarmCase{"CoverRemoved",                "alarm_burglar", "12_0", "tamper_removed_cover", "activ",   {"onTemperActiv"},        "",                                                            false, true},
        AlarmCase{"TamperEventOnPowerService",   "alarm_power",   "12_0", "tamper_removed_cover", "activ",   {},                       "",                                                            false, false},
        AlarmCase{"OtherEndpointIsAnotherDevice","alarm_power",   "12_1", "ac_off",               "activ",   {},                       "",                                                            false, false},
        AlarmCase{"UnknownDevice",               "alarm_power",   "99_0", "ac_off",               "activ",   {},                       "",                                                            false, false},
        AlarmCase{"UnknownDeviceDeactiv",        "alarm_burglar", "99_0", "tamper_removed_cover", "deactiv", {"onTemperDeactiv"},      "onTemperDeactiv: device with address 99 could not be found ", false, false}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

TEST(AlarmRulesTest, ConditionEndsWithItsAlarm) {
  Scenario s;
  auto dev = s.Add(s.Device("12", "ac"));
  // Goes through Dispatch without naming a rule, and sends a "str_map" where the table sends an
  // "object".
  auto alarm = [&](const char* service, const char* event, const char* status) {
    return Dispatch(s, Scenario::Event(DeviceTopic(service, "12_0"), "evt.alarm.report", service,
                                       "str_map", {{"event", event}, {"status", status}}));
  };
  alarm("alarm_power", "ac_off", "activ");
  alarm("alarm_burglar", "tamper_removed_cover", "activ");
  // Both conditions must hold first, or the checks for their end would pass without showing
  // anything.
  ASSERT_TRUE(dev->HavePowerOutage && dev->IsCoverRemoved);
  // An outage ends with another event, "ac_on", still with status "activ"; the cover alarm below
  // ends with the same event and status "deactiv".
  alarm("alarm_power", "ac_on", "activ");
  EXPECT_FALSE(dev->HavePowerOutage);
  EXPECT_TRUE(dev->IsCoverRemoved);
  // Ending the outage must leave the cover rule active, so exactly one name remains.
  EXPECT_EQ(ActiveNames(*dev), std::vector<std::string>{"onTemperActiv"});
  alarm("alarm_burglar", "tamper_removed_cover", "deactiv");
  EXPECT_FALSE(dev->IsCoverRemoved);
  EXPECT_TRUE(ActiveNames(*dev).empty());
  EXPECT_TRUE(s.velm.Alerts().empty());
}

TEST(AlarmRulesTest, UnreadableValueIsIgnored) {
  Scenario s;
  auto dev = s.Add(s.Device("12", "ac"));
  Executed e;
  // The text is the right event name, but as a plain string it has no "event" or "status" field to
  // match, so the rule must not execute.
  OfferTo(s, "onPowerOutageActiv",
          Scenario::Event(DeviceTopic("alarm_power", "12_0"), "evt.alarm.report", "alarm_power",
                          "string", "ac_off"),
          e);
  EXPECT_TRUE(e.rules.empty());
  EXPECT_FALSE(dev->HavePowerOutage);
}

}  // namespace
}  // namespace waryfox::engine::testing
