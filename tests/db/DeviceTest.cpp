/*
 * Pins down the device record as other code sees it: its JSON text, its set of active rules, the
 * choice of monitoring type and the minutes since last contact. The JSON tests compare whole
 * strings, so key order and the difference between null and empty are part of the contract. The
 * rule tests follow one rule set through adding, re-adding and deleting. The remaining tests run
 * tables of device fields against the expected type, and set times against a given or hand-driven
 * clock.
 */
#include "db/Device.h"
#include "util/FakeClock.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace waryfox::db {
namespace {

using util::Time;

using Policy = ProductMonitoringPolicy;

// Hands its argument back; it gives a braced list the vector type and makes the calls below
// readable.
std::vector<Policy> WithPolicies(std::vector<Policy> policies) { return policies; }

TEST(DeviceJSONTest, NewDeviceHasKeysInFieldOrderAndNoPreviousStatus) {
  Device d;
  d.ID = 7;
  d.Technology = "zw";
  d.Address = "12";
  // Set to a value unlike Status, so that it would show in the text if it were written out. The
  // expected string has no key for it.
  d.PreviousStatus = "offline";
  d.Status = "online";
  // A present but empty rule set prints as {"rules":{}}, while NumParams and StrParams, left unset
  // here, print as null.
  d.ActiveRules = NewActiveRules();
  std::string text = DeviceToJSONText(d);
  EXPECT_EQ(text,
            R"({"id":7,"name":"","device_type":"","nex_dev_id":"","tech":"zw","dev_address":"12",)"
            R"("desc":"","power_source":"","prod_hash":"","wakeup_int":0,"status":"online",)"
            R"("mon_op_status":"","mon_type":"","time_since_last_contact":0,)"
            R"("last_contact":"0001-01-01T00:00:00Z","last_wakeup":"0001-01-01T00:00:00Z",)"
            R"("last_failure":"0001-01-01T00:00:00Z","last_recovery":"0001-01-01T00:00:00Z",)"
            R"("last_ping":"0001-01-01T00:00:00Z","last_ping_response":"0001-01-01T00:00:00Z",)"
            R"("last_battery_request":"0001-01-01T00:00:00Z",)"
            R"("last_battery_response":"0001-01-01T00:00:00Z","battery_level":0,)"
            R"("last_notify":"0001-01-01T00:00:00Z","is_cover_removed":false,)"
            R"("last_temper_activ":"0001-01-01T00:00:00Z","have_power_outage":false,)"
            R"("last_power_outage":"0001-01-01T00:00:00Z","rules:active":{"rules":{}},)"
            R"("delete_device":false,"ping_attempt":0,"battery_report_attempt":0,)"
            R"("health_index":0,"is_dirty":false,"NumParams":null,"StrParams":null})");
}

TEST(DeviceJSONTest, NullVersusEmptyAndSortedMaps) {
  Device d;
  // No ActiveRules at all.
  EXPECT_TRUE(DeviceToJSON(d)["rules:active"].is_null());

  d.ActiveRules = ActiveRules{};  // present, map absent
  EXPECT_EQ(DeviceToJSON(d)["rules:active"].dump(), R"({"rules":null})");

  d.ActiveRules = NewActiveRules();
  // The three entries cover the three forms of an alert list: a stored rule without one prints
  // null, a rule added without alerts prints [], and an alert creates both the rule and a list of
  // one.
  d.ActiveRules->Rules->emplace("stored", ActiveRule{"stored", std::nullopt});
  d.ActiveRules->AddActiveRule("fresh");
  d.ActiveRules->AddActiveAlert("alerting", {"c0ffee", "contact_lost"});
  EXPECT_EQ(
      DeviceToJSON(d)["rules:active"].dump(),
      R"({"rules":{"alerting":{"name":"alerting","alerts":[{"id":"c0ffee","name":"contact_lost"}]},)"
      R"("fresh":{"name":"fresh","alerts":[]},"stored":{"name":"stored","alerts":null}}})");

  // emplace() makes the map present without entries, which must print as {} and not as null.
  d.NumParams.emplace();
  // std::map orders its keys by byte value, so "B" comes before "a" and "a" before "z", whatever
  // the order here.
  d.StrParams = std::map<std::string, std::string>{{"z", "1"}, {"B", "2"}, {"a", ""}};
  auto j = DeviceToJSON(d);
  EXPECT_EQ(j["NumParams"].dump(), "{}");
  EXPECT_EQ(j["StrParams"].dump(), R"({"B":"2","a":"","z":"1"})");
}

TEST(DeviceJSONTest, TimesKeepTheirZoneAndDropTrailingZeros) {
  Device d;
  // 120000000 nanoseconds are 0.12 s, printed as .12 without the trailing zeros, and an offset of
  // 3600 s becomes +01:00.
  d.LastContact = Time::FromCivil(2021, 11, 3, 14, 5, 6, 120000000, 3600, false);
  d.LastPing = Time::FromCivil(2021, 1, 1, 0, 0, 0, 0, 0, true);
  // The offset is -18000 - 1800 = -19800 s, which is -05:30. All nine digits of the fraction are
  // significant and stay.
  d.LastWakeup = Time::FromCivil(2022, 6, 30, 23, 59, 59, 123456789, -5 * 3600 - 1800, false);
  auto j = DeviceToJSON(d);
  EXPECT_EQ(j["last_contact"], "2021-11-03T14:05:06.12+01:00");
  EXPECT_EQ(j["last_ping"], "2021-01-01T00:00:00Z");
  EXPECT_EQ(j["last_wakeup"], "2022-06-30T23:59:59.123456789-05:30");
}

TEST(DeviceJSONTest, InvalidUTF8IsReplacedNotThrown) {
  Device d;
  // The byte 0xff cannot occur in UTF-8. The output holds EF BF BD in its place, the replacement
  // character U+FFFD.
  d.Name = std::string("bad\xff");
  std::string text;
  ASSERT_NO_THROW(text = DeviceToJSONText(d));
  EXPECT_NE(text.find("\"name\":\"bad\xEF\xBF\xBD\""), std::string::npos);
}

TEST(DeviceJSONTest, StatusReport) {
  EXPECT_EQ(DevicesStatusReportToJSON({}).dump(), "[]");
  DevicesStatusReport report{{"5", "online", "zw", "ac", "ac"}};
  EXPECT_EQ(
      DevicesStatusReportToJSON(report).dump(),
      R"([{"address":"5","status":"online","tech":"zw","power_source":"ac","monitoring_type":"ac"}])");
}

TEST(ActiveRulesTest, Operations) {
  ActiveRules rules = NewActiveRules();
  EXPECT_FALSE(rules.IsRuleActive("isItPingTimeout"));
  EXPECT_EQ(rules.GetActiveRule("isItPingTimeout"), nullptr);

  rules.AddActiveAlert("isItPingTimeout", {"id1", "contact_lost"});
  // Same alert name but another id: alerts are not merged by name, so the list grows to two.
  rules.AddActiveAlert("isItPingTimeout", {"id2", "contact_lost"});
  ASSERT_TRUE(rules.IsRuleActive("isItPingTimeout"));
  EXPECT_EQ(rules.GetActiveRule("isItPingTimeout")->ActiveAlerts->size(), 2u);

  // Re-adding an active rule drops its alerts.
  rules.AddActiveRule("isItPingTimeout");
  ASSERT_TRUE(rules.GetActiveRule("isItPingTimeout")->ActiveAlerts.has_value());
  EXPECT_TRUE(rules.GetActiveRule("isItPingTimeout")->ActiveAlerts->empty());

  // Deleting an unknown name changes nothing; a known one removes it.
  ActiveRules before = rules;
  rules.DeleteActiveRule("nope");
  EXPECT_EQ(rules, before);
  rules.DeleteActiveRule("isItPingTimeout");
  EXPECT_FALSE(rules.IsRuleActive("isItPingTimeout"));
  EXPECT_TRUE(rules.Rules->empty());

  // A stored rule without an alert list gets one on its first alert.
  rules.Rules->emplace("old", ActiveRule{"old", std::nullopt});
  rules.AddActiveAlert("old", {"id3", "battery_low"});
  const std::vector<ActiveAlert> want{{"id3", "battery_low"}};
  // The alert list was absent, so reading it here relies on AddActiveAlert having created it.
  EXPECT_EQ(*rules.GetActiveRule("old")->ActiveAlerts, want);
}

TEST(ActiveRulesTest, DeleteRemovesTheEntryKeyedByItsName) {
  // An entry whose Name differs from its key: the entry keyed by the Name goes.
  ActiveRules rules = NewActiveRules();
  // Both entries carry the Name "real", so the outcome tells which string the removal used.
  // Deleting "alias" finds this entry, takes its Name and erases the key "real"; the key "alias"
  // is left.
  rules.Rules->emplace("alias", ActiveRule{"real", std::nullopt});
  rules.Rules->emplace("real", ActiveRule{"real", std::nullopt});
  rules.DeleteActiveRule("alias");
  EXPECT_TRUE(rules.IsRuleActive("alias"));
  EXPECT_FALSE(rules.IsRuleActive("real"));
}

TEST(MonitoringTypeTest, ResolveMonitoringType) {
  struct Case {
    const char* name;
    std::vector<Policy> policies;
    std::string hash, power;
    int32_t wakeup;
    std::string want;
  };
  // A policy for the product hash comes first, then the power source. With "ac" the wakeup
  // interval does not matter. With "battery", -1 gives "flir", zero or more gives "slp", and
  // another negative value such as -5 gives nothing. In the second case the search stops at the
  // first "p1" entry; its empty type leads to the power source and not to the second entry.
  const std::vector<Case> cases = {
      {"policy wins", {{"p1", "ac_climax_smoke"}}, "p1", "battery", 3600, "ac_climax_smoke"},
      {"first policy only, empty falls through",
       {{"p1", ""}, {"p1", "flir_climax_smoke"}},
       "p1",
       "ac",
       -1,
       "ac"},
      {"hash compared exactly", {{"P1", "x"}, {"p1 ", "y"}}, "p1", "ac", 0, "ac"},
      {"ac", {}, "", "ac", 500, "ac"},
      {"battery listening", {}, "", "battery", -1, "flir"},
      {"battery sleeping 0", {}, "", "battery", 0, "slp"},
      {"battery sleeping", {}, "", "battery", 86400, "slp"},
      {"battery odd interval", {}, "", "battery", -5, ""},
      {"unknown power", {}, "", "dc", 10, ""},
      {"nothing", {}, "", "", 0, ""},
  };
  for (const auto& c : cases) {
    Device d;
    d.ProductHash = c.hash;
    d.PowerSource = c.power;
    d.WakeupInterval = c.wakeup;
    EXPECT_EQ(d.ResolveMonitoringType(WithPolicies(c.policies)), c.want) << c.name;
  }
  Device d;
  d.ProductHash = "p2";
  EXPECT_EQ(d.ResolveMonitoringPolicy(WithPolicies({{"p1", "a"}, {"p2", "b"}})), "b");
  EXPECT_EQ(d.ResolveMonitoringPolicy(WithPolicies({{"p1", "a"}})), "");
}

TEST(MonitoringTypeTest, ResolveZigbeeMonitoringType) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ac", "ac"},       {"dc", "ac"}, {"battery", "slp"}, {"flir", "flir"},
      {"unknown", "slp"}, {"", ""},     {"AC", ""},         {"mains", ""},
  };
  for (const auto& [power, want] : cases) {
    Device d;
    d.PowerSource = power;
    // With -1 the general resolver would answer "flir" for a battery device. The table expects
    // "slp", which shows that the Zigbee rule ignores the interval.
    d.WakeupInterval = -1;
    EXPECT_EQ(d.ResolveZigbeeMonitoringType(), want) << power;
  }
}

TEST(UpdateLastContactTimeTest, WholeMinutesAndCapForNever) {
  Time now = Time::FromCivil(2024, 1, 1, 12, 0, 0, 0, 0, true);
  auto never = std::make_shared<Device>();
  auto recent = std::make_shared<Device>();
  // 150 s are 2.5 minutes and must count as 2, so the result is cut down and not rounded.
  recent->LastContact = now.Add(-std::chrono::seconds(150));  // 2.5 minutes
  auto future = std::make_shared<Device>();
  // A contact 59 s in the future is less than a whole minute away and gives 0, not -1.
  future->LastContact = now.Add(std::chrono::seconds(59));
  // The null entry must be skipped without stopping the devices after it.
  UpdateLastContactTime({never, recent, nullptr, future}, now);
  // A device never heard from has a last contact in year 1, too far back for a 64-bit count of
  // nanoseconds. The largest such count is about 9223372036 s, and divided by 60 that gives
  // 153722867 whole minutes.
  EXPECT_EQ(never->TimeSinceLastContact, 153722867);
  EXPECT_EQ(recent->TimeSinceLastContact, 2);
  EXPECT_EQ(future->TimeSinceLastContact, 0);

  util::FakeClock clock(now);
  clock.Advance(std::chrono::minutes(10));
  UpdateLastContactTime({recent}, &clock);
  // The contact is now 2.5 + 10 = 12.5 minutes old, cut to 12.
  EXPECT_EQ(recent->TimeSinceLastContact, 12);
}

}  // namespace
}  // namespace waryfox::db
