/*
 * Puts JSON text through both directions: syntax checks and parsing on the way in, tree and
 * streaming writers on the way out. The ordered parser builds a tree and WriteJson prints it, and
 * that text is the yardstick for the streaming writer, so the two must agree byte for byte. NaN
 * and infinity have no JSON form and must surface as a failed status or result.
 */
#include "velmkit/JsonText.h"
#include "velmkit/JsonWriter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

namespace waryfox::velmkit {
namespace {

TEST(JsonTextTest, ChecksSyntax) {
  for (const char* good : {"{}", " [ ] ", "0", "-0.5e+3", "\"\\u00e9\\n\"", "true",
                           R"({"a":[1,{"b":null}],"c":false})", "1E5"}) {
    EXPECT_TRUE(CheckJson(good).ok()) << good;
  }
  for (const char* bad :
       {"",         "{",     "}",     "[1,]",  "{\"a\"}", "{\"a\":1,}", "01",      "1.",
        ".5",       "-",     "+1",    "tru",   "nul",     "\"abc",      "\"\\x\"", "\"\\u12g4\"",
        "\"a\tb\"", "{} {}", "[1 2]", "{1:2}", "'a'",     "NaN"}) {
    EXPECT_FALSE(CheckJson(bad).ok()) << bad;
  }
  // The limit is inclusive: kMaxJsonDepth nested arrays pass, one more is refused.
  EXPECT_THAT(CheckJson(std::string(kMaxJsonDepth + 1, '[') + std::string(kMaxJsonDepth + 1, ']'))
                  .message(),
              ::testing::HasSubstr("nesting too deep"));
  EXPECT_TRUE(CheckJson(std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']')).ok());
}

TEST(JsonTextTest, ParsesSafelyAndWritesInBothKeyOrders) {
  // A million open brackets must end in an error status; recursion without a depth limit could
  // exhaust the stack here.
  EXPECT_FALSE(ParseJson(std::string(1000000, '[')).ok());
  auto sorted = ParseJson(R"({"b":1,"a":[0.1,2,-3,1e300],"c":"\u00e9"})");
  ASSERT_TRUE(sorted.ok());
  EXPECT_EQ(WriteJson(*sorted).value(), "{\"a\":[0.1,2,-3,1e+300],\"b\":1,\"c\":\"\xc3\xa9\"}");
  auto ordered = ParseOrderedJson(R"({"b":1,"a":2})");
  ASSERT_TRUE(ordered.ok());
  EXPECT_EQ(WriteJson(*ordered).value(), R"({"b":1,"a":2})");
  // 2^64-1 has more digits than a double can hold, so it must be written as an integer.
  EXPECT_EQ(WriteJson(nlohmann::json(18446744073709551615ull)).value(), "18446744073709551615");
  EXPECT_FALSE(WriteJson(nlohmann::json(std::numeric_limits<double>::infinity())).ok());
}

TEST(JsonTextTest, WritesFloat32InItsShortestForm) {
  const std::pair<float, std::string> cases[] = {{0.1f, "0.1"},
                                                 {16777216.0f, "16777216"},
                                                 {3.4028235e38f, "3.4028235e+38"},
                                                 {1e-7f, "1e-7"},
                                                 {-2.5f, "-2.5"}};
  for (const auto& [f, want] : cases) {
    std::string out;
    ASSERT_TRUE(AppendJsonFloat(out, f));
    EXPECT_EQ(out, want);
    out.clear();
    // Plain widening of 0.1f would print 0.10000000149011612; the double from Float32ForJson
    // prints as 0.1.
    AppendJsonDouble(out, Float32ForJson(f));
    EXPECT_EQ(out, want);
  }
  std::string out;
  EXPECT_FALSE(AppendJsonFloat(out, std::nanf("")));
  EXPECT_EQ(out, "");
}

// The streaming writer places separators right around empty and nested
// containers and writes the same tokens as WriteJson.
TEST(JsonWriterTest, WritesTheSameTextAsTheTreeWriter) {
  // Text already in the string must stay and must not count as an earlier element that needs a
  // comma.
  std::string out = "prefix:";
  JsonWriter w(&out);
  w.BeginObject();
  w.Key("a");
  w.BeginArray();
  w.EndArray();
  w.Key("b");
  w.BeginObject();
  w.EndObject();
  w.Key("c");
  w.BeginArray();
  w.BeginObject();
  // -(2^53+1) would be rounded if it passed through a double.
  w.Member("x", int64_t{-9007199254740993});
  w.Member("y", true);
  w.EndObject();
  w.BeginArray();
  w.Null();
  w.Double(0.1);
  // 0xff is not valid UTF-8 and comes out as U+FFFD, while the control byte 0x01 becomes an
  // escape.
  w.String("q\"\x01\xff");
  w.EndArray();
  w.EndArray();
  w.Member("d", "");
  w.EndObject();
  EXPECT_TRUE(w.ok());
  auto tree = ParseOrderedJson(
      R"({"a":[],"b":{},"c":[{"x":-9007199254740993,"y":true},[null,0.1,"q\"\u0001\ufffd"]],"d":""})");
  ASSERT_TRUE(tree.ok());
  EXPECT_EQ(out, "prefix:" + WriteJson(*tree).value());

  std::string nan;
  JsonWriter bad(&nan);
  bad.BeginArray();
  bad.Double(std::nan(""));
  bad.EndArray();
  EXPECT_FALSE(bad.ok());
}

}  // namespace
}  // namespace waryfox::velmkit
