/*
 * Checks the conversion between a Device and its JSON store form in both directions. Fixture
 * records go from text to Device and back, while short hand-written records pin what the reader
 * makes of absent keys, null, empty containers and zone offsets. Malformed records must come back
 * as a failed status, and the tests search its message for the offending key.
 */
#include "db/StoreForm.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace waryfox::db {
namespace {

// An unreadable file gives an empty vector and no error, so the caller asserts that there are
// lines; without that its loop would pass having compared nothing.
std::vector<std::string> RecordLines(const std::string& name) {
  std::ifstream in(std::string(WARYFOX_SOURCE_DIR) + "/tests/fixtures/store/" + name +
                   ".expected.txt");
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("RECORD ", 0) == 0) out.push_back(line.substr(7));
  }
  return out;
}

// Every record of the fixtures reads into a Device and writes back to the
// same JSON (field order, null versus empty, time texts and zones).
TEST(StoreFormTest, FixtureRecordsRoundTrip) {
  for (const char* name : {"small", "many"}) {
    auto lines = RecordLines(name);
    ASSERT_FALSE(lines.empty()) << name;
    for (const auto& line : lines) {
      // ordered_json keeps the keys in text order, where plain json would sort them and hide a
      // change of field order from the dump comparison.
      auto parsed = nlohmann::ordered_json::parse(line);
      auto device = DeviceFromStoreForm(parsed);
      ASSERT_TRUE(device.ok()) << device.status().message();
      EXPECT_EQ(DeviceToStoreForm(*device).dump(), parsed.dump());
    }
  }
}

TEST(StoreFormTest, ReadsZonesAndAbsentParts) {
  auto d = DeviceFromStoreForm(nlohmann::json::parse(
      R"({"ID":3,"LastContact":"2021-01-01T10:00:00.5+05:45","LastPing":"2021-01-01T00:00:00Z",
          "ActiveRules":{"Rules":{"r":{"Name":"r","ActiveAlerts":null},"q":{"Name":"q","ActiveAlerts":[]}}},
          "NumParams":{},"StrParams":null})"));
  ASSERT_TRUE(d.ok()) << d.status().message();
  EXPECT_EQ(d->ID, 3);
  EXPECT_EQ(d->LastContact.offset_sec(), 5 * 3600 + 45 * 60);
  EXPECT_TRUE(d->LastPing.is_utc());
  EXPECT_TRUE(d->LastWakeup.IsZero());
  EXPECT_FALSE(d->ActiveRules->GetActiveRule("r")->ActiveAlerts.has_value());
  EXPECT_TRUE(d->ActiveRules->GetActiveRule("q")->ActiveAlerts.has_value());
  EXPECT_TRUE(d->NumParams.has_value());
  EXPECT_FALSE(d->StrParams.has_value());
}

TEST(StoreFormTest, RejectsBadInputNamingTheKey) {
  // The two large integers sit just outside int32_t: 2147483648 is its maximum plus one and
  // -2147483649 its minimum minus one, so a reader that wrapped them would be caught.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"([1])", "JSON object"},
      {R"({"Nmae":"x"})", "Nmae"},
      {R"({"ID":"1"})", "ID"},
      {R"({"ID":2147483648})", "ID"},
      {R"({"WakeupInterval":-2147483649})", "WakeupInterval"},
      {R"({"BatteryLevel":1.5})", "BatteryLevel"},
      {R"({"IsDirty":1})", "IsDirty"},
      {R"({"LastPing":"yesterday"})", "LastPing"},
      {R"({"ActiveRules":{"Rules":{"r":{"Name":"r","ActiveAlerts":[{"ID":1}]}}}})",
       "ActiveAlerts.ID"},
      {R"({"ActiveRules":{"Rulez":{}}})", "Rulez"},
      {R"({"NumParams":{"a":"1"}})", "NumParams.a"},
  };
  for (const auto& [text, want] : cases) {
    auto d = DeviceFromStoreForm(nlohmann::json::parse(text));
    ASSERT_FALSE(d.ok()) << text;
    EXPECT_NE(d.status().message().find(want), std::string::npos)
        << text << " -> " << d.status().message();
  }
}

}  // namespace
}  // namespace waryfox::db
