/*
 * Checks reading text fields from a JSON value map and turning JSON into text. A failed read
 * returns an empty string and hands a line to the warning sink, where the fixture collects it.
 * JSON that cannot be written also gives an empty string, but its line goes to stderr.
 */
#include "util/ValueMap.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "util/FakeClock.h"

namespace waryfox::util {
namespace {

class ValueMapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetValueMapWarningSink([this](const std::string& line) { warnings_.push_back(line); });
  }
  // The sink captures this fixture, so it must be gone before the fixture is destroyed, or a later
  // warning would write into a dead vector.
  void TearDown() override { SetValueMapWarningSink(nullptr); }
  std::vector<std::string> warnings_;
};

TEST_F(ValueMapTest, ExtractsTextFieldsOnly) {
  ValueMap m = {{"address", "12"}, {"n", 12}, {"b", true}, {"z", nullptr}, {"o", {{"k", 1}}}};
  EXPECT_EQ(ExtractFromValueMap(m, "address"), "12");
  EXPECT_TRUE(warnings_.empty());

  const std::pair<std::string, std::string> wrong[] = {
      {"n", "Unimplemented type casting for field [ n ] with value [ 12 ] "},
      {"b", "Unimplemented type casting for field [ b ] with value [ true ] "},
      {"z", "Unimplemented type casting for field [ z ] with value [ <nil> ] "},
      {"o", "Unimplemented type casting for field [ o ] with value [ {\"k\":1} ] "},
  };
  // No value is converted: the number 12 gives an empty string and a warning, while the text "12"
  // above is returned silently.
  for (const auto& [key, line] : wrong) {
    warnings_.clear();
    EXPECT_EQ(ExtractFromValueMap(m, key), "");
    EXPECT_THAT(warnings_, ::testing::ElementsAre(line));
  }

  warnings_.clear();
  EXPECT_EQ(ExtractFromValueMap(ValueMap{{"b", "2"}, {"a", 1}}, "status"), "");
  EXPECT_THAT(warnings_,
              ::testing::ElementsAre(
                  "Could not extract value for [ status ] from value map: {\"a\":1,\"b\":\"2\"}"));
  warnings_.clear();
  // An empty map shows as null in the warning, not as {}.
  EXPECT_EQ(ExtractFromValueMap(ValueMap(), "x"), "");
  EXPECT_THAT(warnings_,
              ::testing::ElementsAre("Could not extract value for [ x ] from value map: null"));
}

TEST_F(ValueMapTest, ToJsonStringSortsKeysAndNeverThrows) {
  // Keys sort by their bytes: B (0x42), a (0x61), b, then the two-byte character, which is written
  // unescaped.
  nlohmann::json v = {{"b", 1}, {"B", 2}, {"a", {3, 4.5}}, {"\xc3\xa9", "x"}};
  EXPECT_EQ(ToJsonStringUnsafe(v), "{\"B\":2,\"a\":[3,4.5],\"b\":1,\"\xc3\xa9\":\"x\"}");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(ToJsonStringUnsafe(nlohmann::json("bad \xff utf8")), "");
  EXPECT_EQ(ToJsonStringUnsafe(nlohmann::json{{"x", std::nan("")}}), "");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, ::testing::HasSubstr("<utils> json error "));
  EXPECT_THAT(err, ::testing::HasSubstr("unsupported value"));
  // The line carries the time of the clock it is given.
  FakeClock clock;  // 2024-01-01T00:00:00Z
  ::testing::internal::CaptureStderr();
  // The missing key "y" makes the warning print the whole map, and the NaN under "x" makes that
  // printing fail.
  EXPECT_EQ(ExtractFromValueMap(ValueMap{{"x", std::nan("")}}, "y", &clock), "");
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              ::testing::HasSubstr("2024/01/01 00:00:00 <utils> json error "));
}

}  // namespace
}  // namespace waryfox::util
