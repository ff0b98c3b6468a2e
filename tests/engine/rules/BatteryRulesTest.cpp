// Battery requests (isItTimeForBattery) and level reports (onBatteryReport).
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Drivers.h"

namespace waryfox::engine::testing {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

// Each row differs from an accepted one in a single respect, so a missing request can be put down
// to that field: the monitoring type, the technology, the address or the ping in flight.
TEST(BatteryRulesTest, OnlyZWaveSmokeSensorsAreAskedAndNotWhileAPingIsInFlight) {
  struct Case {
    const char* address;
    const char* technology;
    const char* monitoring_type;
    bool ping_in_flight;
    bool asked;
  } cases[] = {
      {"12", "zw", "flir_climax_smoke", false, true},
      {"12", "zw", "ac_climax_smoke", false, true},
      {"12", "zw", "slp", false, false},
      {"12", "zw", "ac", false, false},
      {"12", "zigbee", "flir_climax_smoke", false, false},
      {"1", "zw", "flir_climax_smoke", false, false},
      {"12", "zw", "flir_climax_smoke", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.technology) + " " + c.address + " " + c.monitoring_type);
    Scenario s;
    db::Device d = s.Device(c.address, c.monitoring_type);
    d.Technology = c.technology;
    // A default time lies far in the past, which makes the request overdue on the first pass.
    // Without it a refused row could pass merely because the interval had not run out.
    d.LastBatteryRequest = util::Time();
    auto dev = s.Add(d);
    if (c.ping_in_flight) {
      // The ping belongs to node 20, not to the node under test, so the last row shows that one
      // node's running cycle holds back battery requests to another.
      db::Device other = s.Device("20", "ac");
      other.MonOpStatus = "pip";
      other.LastPing = s.clock.Now().Add(std::chrono::hours(1));  // no timeout in this pass
      s.Add(other);
    }
    s.clock.Advance(seconds(1));
    Pass(s);
    auto requests = s.velm.OfType("cmd.lvl.get_report");
    // This has to be an ASSERT, because requests[0] below would be read out of range if the
    // command had not been sent.
    ASSERT_EQ(requests.size(), c.asked ? 1u : 0u);
    if (c.asked) {
      EXPECT_EQ(requests[0].topic, "pt:j1/mt:cmd/rt:dev/rn:zw/ad:1/sv:battery/ad:12_0");
      EXPECT_EQ(ActiveNames(*dev), std::vector<std::string>{"isItTimeForBattery"});
    }
  }
}

// The first request goes out at 60 min 1 s and the second 61 minutes later. The rule's entry in
// ActiveRules does not block the repeat, unlike onDeviceLostForWakeupInterval, which is skipped
// while it is active.
TEST(BatteryRulesTest, RequestIsRepeatedEveryIntervalUntilALevelArrives) {
  Scenario s;
  s.settings.BatteryReportInterval = minutes(60);
  db::Device d = s.Device("12", "ac_climax_smoke");
  // Starting offline makes the return to online and the LastRecovery stamp visible when the level
  // arrives. Both fields are set so that the passes see no status change to report.
  d.Status = d.PreviousStatus = "offline";
  auto dev = s.Add(d);
  s.clock.Advance(minutes(60));
  Pass(s);
  EXPECT_EQ(s.velm.OfType("cmd.lvl.get_report").size(), 0u) << "exactly the interval";
  s.clock.Advance(seconds(1));
  Pass(s);
  s.clock.Advance(minutes(61));
  Pass(s);
  EXPECT_EQ(s.velm.OfType("cmd.lvl.get_report").size(), 2u);
  EXPECT_EQ(dev->BatteryReportAttempt, 2);

  // Moving the clock separates the time of the answer from that of the last request, so the two
  // timestamp checks below cannot match by accident.
  s.clock.Advance(seconds(3));
  Executed e = Dispatch(
      s, Scenario::Event(DeviceTopic("battery", "12_0"), "evt.lvl.report", "battery", "int", 87));
  EXPECT_TRUE(e.errors.empty());
  EXPECT_EQ(dev->BatteryLevel, 87);
  EXPECT_TRUE(dev->LastBatteryResponse.Equal(s.clock.Now()));
  EXPECT_TRUE(dev->LastRecovery.Equal(s.clock.Now()));
  EXPECT_EQ(dev->Status, "online");
  EXPECT_EQ(dev->BatteryReportAttempt, 2) << "never reset";
  // The answer removes the isItTimeForBattery entry that the requests left behind.
  EXPECT_TRUE(ActiveNames(*dev).empty());
}

struct LevelCase {
  const char* name;
  const char* service;
  const char* value_type;
  nlohmann::json value;
  int64_t stored_level;  // 5 when nothing is recorded
};
// GoogleTest finds this overload by argument-dependent lookup and prints the case name instead of
// the raw bytes of the struct.
void PrintTo(const LevelCase& c, std::ostream* os) { *os << c.name; }

class BatteryLevelTest : public ::testing::TestWithParam<LevelCase> {};

TEST_P(BatteryLevelTest, OnlyPositiveIntegerLevelsOfTheBatteryService) {
  const LevelCase& c = GetParam();
  Scenario s;
  db::Device d = s.Device("12", "flir_climax_smoke");
  // The value 5 marks an untouched level, so no row may report 5 itself: the check below derives
  // "recorded" from stored_level != 5. Positive ends at 87 and counts as recorded, Zero stays at 5
  // and does not.
  d.BatteryLevel = 5;
  auto dev = s.Add(d);
  Executed e = Dispatch(s, Scenario::Event(DeviceTopic(c.service, "12_0"), "evt.lvl.report",
                                           c.service, c.value_type, c.value));
  // A refused level is not a failure. The rule simply does not execute, so nothing reaches errors.
  EXPECT_TRUE(e.errors.empty());
  bool recorded = std::find(e.rules.begin(), e.rules.end(), "onBatteryReport") != e.rules.end();
  EXPECT_EQ(recorded, c.stored_level != 5);
  EXPECT_EQ(dev->BatteryLevel, c.stored_level);
  // Whatever it carries, a level report is a sign of life of the node.
  EXPECT_EQ(e.rules.front(), "onValidDeviceEvent");
}

INSTANTIATE_TEST_SUITE_P(Cases, BatteryLevelTest,
                         ::testing::Values(LevelCase{"Positive", "battery", "int", 87, 87},
                                           LevelCase{"Zero", "battery", "int", 0, 5},
                                           LevelCase{"Negative", "battery", "int", -3, 5},
                                           LevelCase{"Float", "battery", "float", 87.5, 5},
                                           LevelCase{"Text", "battery", "string", "87", 5},
                                           LevelCase{"DimmerLevel", "out_lvl_switch", "int", 40,
                                                     5}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BatteryRulesTest, LevelOfAnUnknownDeviceFailsAndChangesNothing) {
  Scenario s;
  // The message goes to this one rule through OfferTo. Dispatch would also offer it to
  // onValidDeviceEvent, which reports its own error for an unknown address.
  Executed e;
  OfferTo(s, "onBatteryReport",
          Scenario::Event(DeviceTopic("battery", "77_0"), "evt.lvl.report", "battery", "int", 50),
          e);
  EXPECT_EQ(e.errors, std::vector<std::string>{
                          "onBatteryReport: device with address 77 could not be found "});
}

}  // namespace
}  // namespace waryfox::engine::testing
