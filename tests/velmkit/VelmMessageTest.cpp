/*
 * Checks how message envelopes are decoded from JSON text, built, encoded again and passed over
 * channels, all in memory without a broker. Decoding returns a message together with a status, so
 * the read tests look at both: a failed field leaves a usable default behind. The write tests
 * compare exact text, because key order, number form and escaping are part of what is pinned down.
 * The round-trip test joins both directions and allows for the two fields that are written but not
 * read back. Tests share no state; those that depend on the time use a fake clock.
 */
#include "velmkit/VelmMessage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "util/FakeClock.h"
#include "velmkit/Message.h"

namespace waryfox::velmkit {
namespace {

using ::testing::HasSubstr;

// ---- reading ---------------------------------------------------------------

struct ReadCase {
  std::string name;
  std::string payload;
  // Text of val_t as it came, kept even for an unknown type such as "weird". It is empty when
  // val_t is missing or not text, and when the payload was not decoded at all.
  std::string value_type;
  // A scalar that cannot be read leaves the zero of its declared type, so "int" with 1.5 expects
  // int64_t{0}. An empty initializer stands for no value at all.
  VelmValue value;
  // Raw JSON text of an "object" value; `{}` means nullopt here, not an empty string.
  std::optional<std::string> value_obj;
  // Compared with the properties of the message, which must be present even for a payload that is
  // not JSON; hence a plain map and no optional.
  Props props;
  std::string error;  // a part of the expected error text; empty: no error
};

// The reader goes on after a bad field and keeps one status, which later fields can overwrite or
// clear. An ok status therefore does not prove that every field was good, and the expected values
// matter as much as the errors.
TEST(VelmMessageReadTest, DecodesValuesAndReportsTheLastError) {
  // `rest` brings its own leading comma, so an empty `rest` gives a valid envelope without "val",
  // as the "missing" cases need.
  const auto env = [](std::string_view val_t, std::string_view rest) {
    return std::string(R"({"type":"t","serv":"s","val_t":")") + std::string(val_t) + "\"" +
           std::string(rest) + "}";
  };
  // Map members are read in document order, and the last one decides the status: {"b":2,"a":1.5}
  // ends on the bad member and reports, {"a":1.5,"b":2} ends on a good one and does not. Arrays
  // differ: [1,0.5,"x"] ends on a bad element, yet only the 0 in its place shows it. For text maps
  // and arrays a member that is not text is kept as its raw JSON, so null becomes "null".
  const ReadCase cases[] = {
      {"string",
       env("string", R"(,"val":"a\nb\u00e9\ud83d\ude00")"),
       "string",
       std::string("a\nb\xc3\xa9\xf0\x9f\x98\x80"),
       {},
       {},
       ""},
      {"bin is kept as text",
       env("bin", R"(,"val":"AAEC")"),
       "bin",
       std::string("AAEC"),
       {},
       {},
       ""},
      {"int", env("int", R"(,"val":-42)"), "int", int64_t{-42}, {}, {}, ""},
      {"int with a fraction", env("int", R"(,"val":1.5)"), "int", int64_t{0}, {}, {}, "\"val\""},
      {"int with an exponent", env("int", R"(,"val":1e3)"), "int", int64_t{0}, {}, {}, "\"val\""},
      {"int out of range",
       env("int", R"(,"val":9223372036854775808)"),
       "int",
       int64_t{0},
       {},
       {},
       "\"val\""},
      {"int missing", env("int", ""), "int", int64_t{0}, {}, {}, "\"val\""},
      {"float", env("float", R"(,"val":2.5e-3)"), "float", 0.0025, {}, {}, ""},
      {"float as string", env("float", R"(,"val":"1.5")"), "float", 0.0, {}, {}, "\"val\""},
      {"float out of range", env("float", R"(,"val":1e400)"), "float", 0.0, {}, {}, "\"val\""},
      {"bool", env("bool", R"(,"val":true)"), "bool", true, {}, {}, ""},
      {"bool as string", env("bool", R"(,"val":"true")"), "bool", false, {}, {}, "\"val\""},
      {"string that is a number",
       env("string", R"(,"val":5)"),
       "string",
       std::string(),
       {},
       {},
       "\"val\""},
      {"object keeps raw text",
       env("object", R"(,"val":  { "a" : [1, 2] } )"),
       "object",
       {},
       std::string(R"({ "a" : [1, 2] })"),
       {},
       ""},
      {"object from a string",
       env("object", R"(,"val":"{\"a\":1}")"),
       "object",
       {},
       std::string(R"({\"a\":1})"),
       {},
       ""},
      {"object missing", env("object", ""), "object", {}, std::nullopt, {}, "\"val\""},
      {"int_map",
       env("int_map", R"(,"val":{"b":2,"a":1.5})"),
       "int_map",
       IntMap{{"a", 0}, {"b", 2}},
       {},
       {},
       "\"val\""},
      {"int_map last member good",
       env("int_map", R"(,"val":{"a":1.5,"b":2})"),
       "int_map",
       IntMap{{"a", 0}, {"b", 2}},
       {},
       {},
       ""},
      {"int_map not an object", env("int_map", R"(,"val":[1])"), "int_map", IntMap{}, {}, {}, ""},
      {"str_map",
       env("str_map", R"(,"val":{"a":"x\"","n":12,"o":{"k": [1, 2]},"z":null})"),
       "str_map",
       StrMap{{"a", "x\""}, {"n", "12"}, {"o", R"({"k": [1, 2]})"}, {"z", "null"}},
       {},
       {},
       ""},
      {"str_map missing", env("str_map", ""), "str_map", StrMap{}, {}, {}, ""},
      {"bool_map",
       env("bool_map", R"(,"val":{"a":true,"b":"true","c":1})"),
       "bool_map",
       BoolMap{{"a", true}, {"b", false}, {"c", false}},
       {},
       {},
       "\"c\""},
      {"float_map",
       env("float_map", R"(,"val":{"a":"x","b":2.5})"),
       "float_map",
       FloatMap{{"a", 0}, {"b", 2.5}},
       {},
       {},
       ""},
      {"int_array",
       env("int_array", R"(,"val":[1,1.5,"x",-3])"),
       "int_array",
       IntList{1, 0, 0, -3},
       {},
       {},
       ""},
      {"str_array",
       env("str_array", R"(,"val":["a",1,null,[ ]])"),
       "str_array",
       StrList{"a", "1", "null", "[ ]"},
       {},
       {},
       ""},
      {"bool_array",
       env("bool_array", R"(,"val":[true,false,"true",1])"),
       "bool_array",
       BoolList{true, false, false, false},
       {},
       {},
       ""},
      {"float_array",
       env("float_array", R"(,"val":[1,0.5,"x"])"),
       "float_array",
       FloatList{1, 0.5, 0},
       {},
       {},
       ""},
      {"null", env("null", R"(,"val":5)"), "null", {}, {}, {}, ""},
      {"unknown type", env("weird", R"(,"val":5)"), "weird", {}, {}, {}, ""},
      // props: members are text; the last member clears an earlier error.
      {"bad val, good props",
       env("int", R"(,"val":1.5,"props":{"a":"b","n":1})"),
       "int",
       int64_t{0},
       {},
       {{"a", "b"}, {"n", "1"}},
       ""},
      {"bad val, empty props",
       env("int", R"(,"val":1.5,"props":{})"),
       "int",
       int64_t{0},
       {},
       {},
       "\"val\""},
      {"props not an object",
       env("int", R"(,"val":1.5,"props":"x")"),
       "int",
       int64_t{0},
       {},
       {},
       "\"val\""},
      // A missing or non-text val_t is reported; type and serv errors are
      // cleared by the fields after them.
      {"no val_t", R"({"type":"t","serv":"s","val":1})", "", {}, {}, {}, "\"val_t\""},
      {"val_t not text", R"({"type":"t","serv":"s","val_t":1})", "", {}, {}, {}, "\"val_t\""},
      {"type missing", R"({"serv":"s","val_t":"null"})", "null", {}, {}, {}, ""},
      {"not JSON", "hello", "", {}, {}, {}, "invalid JSON"},
      {"truncated",
       R"({"type":"t","serv":"s","val_t":"string","val":"x)",
       "",
       {},
       {},
       {},
       "invalid JSON"},
      {"not an object", R"(["type","t"])", "", {}, {}, {}, "not a JSON object"},
      {"empty payload", "", "", {}, {}, {}, "invalid JSON"},
  };
  for (const auto& c : cases) {
    // All cases fail on the same lines below; the trace tells which one it was.
    SCOPED_TRACE(c.name);
    auto [m, err] = NewMessageFromBytes(c.payload);
    EXPECT_EQ(m.ValueType, c.value_type);
    EXPECT_EQ(m.Value, c.value) << DescribeValue(m.Value);
    EXPECT_EQ(m.ValueObj, c.value_obj);
    // An assertion, because the next line dereferences the optional. A failure here ends the whole
    // test, so later cases are not run.
    ASSERT_TRUE(m.Properties.has_value());
    EXPECT_EQ(*m.Properties, c.props);
    // The empty text needs its own branch: every message contains the empty string, so HasSubstr
    // would accept any error.
    if (c.error.empty()) {
      EXPECT_TRUE(err.ok()) << err.message();
    } else {
      EXPECT_THAT(err.message(), HasSubstr(c.error));
    }
  }
}

// The payload is padded with blanks and carries an unknown, nested member, "extra"; neither may
// disturb the fields around it.
TEST(VelmMessageReadTest, ReadsBookkeepingFieldsButNotVersionOrTags) {
  auto [m, err] = NewMessageFromBytes(
      R"( {"type":"evt.alarm.report","serv":"alarm_fire","val_t":"str_map",
           "val":{"event":"smoke","status":"activ"},"tags":["a"],"props":null,"ver":"1",
           "corid":"c-1","resp_to":"pt:j1/mt:rsp/rt:app/rn:x/ad:1","src":"zw",
           "ctime":"2021-11-03T14:05:06.12+01:00","uid":"u-1","extra":{"deep":[[[]]]}} )");
  EXPECT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(m.Type, "evt.alarm.report");
  EXPECT_EQ(m.Service, "alarm_fire");
  EXPECT_EQ(m.CorrelationID, "c-1");
  EXPECT_EQ(m.ResponseToTopic, "pt:j1/mt:rsp/rt:app/rn:x/ad:1");
  EXPECT_EQ(m.Source, "zw");
  EXPECT_EQ(m.CreationTime, "2021-11-03T14:05:06.12+01:00");
  EXPECT_EQ(m.UID, "u-1");
  // "ver" and "tags" are in the payload, but the reader leaves both fields at their defaults. The
  // round-trip test relies on the same rule.
  EXPECT_EQ(m.Version, "");
  EXPECT_FALSE(m.Tags.has_value());
  // "props":null gives an empty map, not a missing one.
  EXPECT_EQ(m.Properties, Props{});
  EXPECT_EQ(m.GetStrMapValue().value(), (StrMap{{"event", "smoke"}, {"status", "activ"}}));

  // Non-text bookkeeping members stay empty and report nothing.
  auto [n, err2] =
      NewMessageFromBytes(R"({"type":"t","serv":"s","val_t":"null","uid":7,"src":[]})");
  EXPECT_TRUE(err2.ok());
  EXPECT_EQ(n.UID, "");
  EXPECT_EQ(n.Source, "");
}

// Input size and depth must not exhaust the stack: a recursive descent into 100000 levels could,
// so values are expected to be kept as text until somebody asks for them decoded.
TEST(VelmMessageReadTest, SurvivesDeepNestingAndGarbage) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  auto [m, err] =
      NewMessageFromBytes(R"({"type":"t","serv":"s","val_t":"object","val":)" + deep + "}");
  EXPECT_TRUE(err.ok()) << err.message();
  ASSERT_TRUE(m.ValueObj.has_value());
  // All 200000 brackets are kept as raw text. The depth limit applies only when GetObjectValue
  // parses them, and is then returned as an error.
  EXPECT_EQ(m.ValueObj->size(), deep.size());
  nlohmann::json decoded;
  EXPECT_THAT(m.GetObjectValue(&decoded).message(), HasSubstr("nesting too deep"));

  // The same nesting inside a text map: the member is not text, so its raw JSON becomes the map's
  // value, whole.
  auto [s, err2] =
      NewMessageFromBytes(R"({"type":"t","serv":"s","val_t":"str_map","val":{"a":)" + deep + "}}");
  EXPECT_TRUE(err2.ok());
  EXPECT_EQ(std::get<StrMap>(s.Value).at("a").size(), deep.size());

  // Brackets that are never closed: here the envelope itself is broken, so there is an error and
  // an empty message.
  auto [u, err3] = NewMessageFromBytes(std::string(100000, '['));
  EXPECT_FALSE(err3.ok());
  EXPECT_EQ(u.Type, "");

  // Up to the size limit a payload is read; beyond it, nothing is.
  std::string big = R"({"type":"t","serv":"s","val_t":"string","val":")";
  // The 2 is for the closing quote and brace added next, which makes the payload exactly
  // kMaxEnvelopeBytes long. The limit itself is still accepted.
  const size_t text_size = kMaxEnvelopeBytes - big.size() - 2;
  big += std::string(text_size, 'x') + "\"}";
  auto [b, err5] = NewMessageFromBytes(big);
  EXPECT_TRUE(err5.ok()) << err5.message();
  EXPECT_EQ(std::get<std::string>(b.Value).size(), text_size);
  // One more character inside the string, before the closing quote and brace: the JSON stays
  // valid, so only the size can be the reason for the refusal.
  big.insert(big.size() - 2, "x");
  auto [b2, err6] = NewMessageFromBytes(big);
  EXPECT_THAT(err6.message(), HasSubstr("exceeds the limit"));
  // "type" stands at the very start of the payload, so an empty Type shows that an oversized
  // payload is not read even in part.
  EXPECT_EQ(b2.Type, "");

  std::string bytes;
  // Each byte value once, starting with NUL: the payload has to be handled by its length, not as a
  // C string.
  for (int i = 0; i < 256; i++) bytes.push_back(static_cast<char>(i));
  auto [g, err4] = NewMessageFromBytes(bytes);
  EXPECT_FALSE(err4.ok());
}

// ---- construction and writing -------------------------------------------

// 8-4-4-4-12 lower-case hex digits, version 4, variant 10.
bool IsCanonicalUuid4(const std::string& u) {
  // Checked first, so that the fixed positions 14 and 19 read below exist.
  if (u.size() != 36) return false;
  for (size_t i = 0; i < u.size(); i++) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // Works both ways: a dash missing at one of the four positions fails, and so does a dash
    // anywhere else.
    if (dash != (u[i] == '-')) return false;
    if (!dash && !((u[i] >= '0' && u[i] <= '9') || (u[i] >= 'a' && u[i] <= 'f'))) return false;
  }
  // Position 14 opens the third group and holds the version. Position 19 opens the fourth; its top
  // two bits are 10, which leaves 8, 9, a and b.
  return u[14] == '4' && std::string("89ab").find(u[19]) != std::string::npos;
}

TEST(VelmMessageWriteTest, NewMessageDefaults) {
  // 120000000 ns and an offset of 3600 s must come out as ".12" and "+01:00": trailing zeros of
  // the fraction are dropped.
  util::FakeClock clock(util::Time::FromCivil(2021, 11, 3, 14, 5, 6, 120000000, 3600, false));
  VelmMessage m =
      NewNullMessage("cmd.ping.send", "zwave-ad", std::nullopt, std::nullopt, nullptr, &clock);
  EXPECT_EQ(m.Version, "1");
  EXPECT_EQ(m.CreationTime, "2021-11-03T14:05:06.12+01:00");
  EXPECT_TRUE(IsCanonicalUuid4(m.UID)) << m.UID;
  EXPECT_NE(NewNullMessage("a", "b").UID, m.UID);
  // The generated UID differs on each run; a fixed one lets the whole text be compared, and serves
  // as the correlation ID of the reply below.
  m.UID = "u";
  // Unset tags and props are written as null and an empty corid as "", while an empty resp_to or
  // src leaves its key out.
  EXPECT_EQ(
      m.SerializeToJson().value(),
      R"({"type":"cmd.ping.send","serv":"zwave-ad","val_t":"null","val":null,"tags":null,)"
      R"("props":null,"ver":"1","corid":"","ctime":"2021-11-03T14:05:06.12+01:00","uid":"u"})");

  // Without a fraction no decimal point is written, and this time in UTC ends in "Z".
  clock.SetNow(util::Time::FromCivil(2021, 11, 3, 14, 5, 6, 0, 0, true));
  VelmMessage reply = NewStringMessage("evt.x", "wary_fox", "ok", Props{}, Tags{"t"}, &m, &clock);
  // Passing `m` as the request makes its UID, "u", the reply's CorrelationID.
  EXPECT_EQ(reply.CorrelationID, "u");
  EXPECT_EQ(reply.CreationTime, "2021-11-03T14:05:06Z");
  EXPECT_EQ(reply.ValueType, "string");
  EXPECT_EQ(reply.Value, VelmValue(std::string("ok")));
  // An empty Props that was passed in stays present, unlike the nullopt given for the first
  // message.
  ASSERT_TRUE(reply.Properties.has_value());
  EXPECT_TRUE(reply.Properties->empty());
  EXPECT_EQ(reply.ResponseToTopic, "");
  EXPECT_FALSE(reply.ValueObj.has_value());
}

TEST(VelmMessageWriteTest, WritesKeysInFieldOrderAndOptionalKeysWhenSet) {
  VelmMessage m;
  m.Type = "evt.alarm.report";
  m.Service = "alarm_fire";
  m.ValueType = "str_map";
  m.Value = StrMap{{"status", "activ"}, {"event", "smoke"}};
  // Only Value is encoded; raw text in ValueObj must not leak into the output.
  m.ValueObj = "never written";
  m.Tags = Tags{"b", "a"};
  // Map keys are written in byte order, so upper case comes first: "B", "a", "z". The tags above
  // are a list and keep their order, "b" before "a".
  m.Properties = Props{{"z", "1"}, {"B", "2"}, {"a", "3"}};
  m.Version = "1";
  m.CorrelationID = "c";
  m.ResponseToTopic = "pt:j1/mt:rsp/rt:app/rn:x/ad:1";
  m.Source = "wary-fox";
  m.CreationTime = "t";
  m.UID = "u";
  EXPECT_EQ(m.SerializeToJson().value(),
            R"({"type":"evt.alarm.report","serv":"alarm_fire","val_t":"str_map",)"
            R"("val":{"event":"smoke","status":"activ"},"tags":["b","a"],)"
            R"("props":{"B":"2","a":"3","z":"1"},"ver":"1","corid":"c",)"
            R"("resp_to":"pt:j1/mt:rsp/rt:app/rn:x/ad:1","src":"wary-fox","ctime":"t","uid":"u"})");
}

// Encodes `v` in an otherwise empty message and cuts out the text between "val": and the "tags"
// key that follows it. ValueType stays unset, so the form written depends on the value alone. A
// failure comes back as text starting with "error: ".
std::string ValJson(const VelmValue& v) {
  VelmMessage m;
  m.Value = v;
  auto out = m.SerializeToJson();
  if (!out.ok()) return "error: " + out.status().message();
  // 6 is the length of "val": with its quotes and colon.
  auto begin = out->find("\"val\":") + 6;
  return out->substr(begin, out->find(",\"tags\":") - begin);
}

TEST(VelmMessageWriteTest, WritesValuesInTheirNaturalForm) {
  // Numbers switch to an exponent at the edges shown: 1e20 is written in full and 1e21 is not,
  // 0.000001 is and 1e-7 is not. The byte \xff is not valid UTF-8 and becomes U+FFFD. The smallest
  // int64 is spelled as a subtraction because its magnitude does not fit the type as a literal. A
  // record loses the blanks around it but keeps those inside.
  const std::pair<VelmValue, std::string> cases[] = {
      {VelmValue(), "null"},
      {std::string("a\"b\\c\n\x01\x7f/"), R"("a\"b\\c\n\u0001)"
                                          "\x7f"
                                          R"(/")"},
      {std::string("\xc3\xa9 \xff ok"), "\"\xc3\xa9 \xef\xbf\xbd ok\""},
      {int64_t{-9223372036854775807 - 1}, "-9223372036854775808"},
      {1.0, "1"},
      {-0.5, "-0.5"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {123456789.125, "123456789.125"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1e-7, "1e-7"},
      {0.000001, "0.000001"},
      {true, "true"},
      {IntMap{{"b", 2}, {"a", -1}}, R"({"a":-1,"b":2})"},
      {StrMap{{"\xc3\xa9", "1"}, {"a", "2"}, {"B", "3"}},
       "{\"B\":\"3\",\"a\":\"2\",\"\xc3\xa9\":\"1\"}"},
      {BoolMap{{"x", false}}, R"({"x":false})"},
      {FloatMap{{"x", 2.5}}, R"({"x":2.5})"},
      {StrList{}, "[]"},
      {IntList{1, 2}, "[1,2]"},
      {BoolList{true, false}, "[true,false]"},
      {FloatList{0.25, 3}, "[0.25,3]"},
      {Record{R"( {"z":1, "a":[true]} )"}, R"({"z":1, "a":[true]})"},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(ValJson(value), want) << want;
}

TEST(VelmMessageWriteTest, FailsOnlyForUnencodableValues) {
  EXPECT_THAT(ValJson(std::nan("")), HasSubstr("error: json: unsupported value"));
  // One infinite element fails the whole message; nothing is written in its place.
  EXPECT_THAT(ValJson(FloatList{1, HUGE_VAL}), HasSubstr("error: json: unsupported value"));
  // A Record can be filled with any text, so its JSON is checked when the message is encoded.
  EXPECT_THAT(ValJson(Record{"{\"a\":"}), HasSubstr("error: json: invalid record value"));
  EXPECT_THAT(ValJson(Record{""}), HasSubstr("error"));
}

TEST(VelmMessageWriteTest, RecordsKeepFieldOrderAndFloat32Form) {
  // ordered_json keeps the order of insertion; plain nlohmann::json would sort the keys and put
  // "alpha" before "zeta".
  nlohmann::ordered_json rec;
  rec["zeta"] = 1;
  // Widened to double, 0.1f would print as 0.10000000149011612; the helper yields the short form,
  // 0.1.
  rec["alpha"] = Float32ForJson(0.1f);
  rec["f64"] = 0.1;
  rec["list"] = {1.5, "x", nullptr};
  auto r = Record::FromJson(rec);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->json, R"({"zeta":1,"alpha":0.1,"f64":0.1,"list":[1.5,"x",null]})");
  EXPECT_FALSE(Record::FromJson(nlohmann::ordered_json(std::nan(""))).ok());
}

// ---- round trips and accessors -------------------------------------------

TEST(VelmMessageTest, RoundTripKeepsEverythingButVersionAndTags) {
  // Includes edge values: an empty key and text, and 5e-324, the smallest positive double, which
  // survives only if enough digits are written.
  const std::pair<std::string, VelmValue> values[] = {
      {"string", std::string("x\ty\xe2\x82\xac")},
      {"int", int64_t{1} << 60},
      {"float", 6.02214076e23},
      {"bool", false},
      {"int_map", IntMap{{"a", 1}, {"b", -2}}},
      {"str_map", StrMap{{"k", "v"}, {"", ""}}},
      {"bool_map", BoolMap{{"on", true}, {"off", false}}},
      {"float_map", FloatMap{{"pi", 3.141592653589793}}},
      {"int_array", IntList{3, 2, 1}},
      {"str_array", StrList{"a", ""}},
      {"bool_array", BoolList{true}},
      {"float_array", FloatList{1e-300, 5e-324}},
      {"null", VelmValue()},
  };
  VelmMessage request = NewNullMessage("cmd.x", "s");
  for (const auto& [type, value] : values) {
    SCOPED_TRACE(type);
    VelmMessage m = NewMessage("evt.x", "svc", type, value, Props{{"p", "q"}}, Tags{"t"}, &request);
    // Both are set by hand because NewMessage leaves them empty, and empty ones would not be
    // written and so not tested.
    m.Source = "me";
    m.ResponseToTopic = "pt:j1/mt:rsp/rt:app/rn:me/ad:1";
    auto bytes = m.SerializeToJson();
    ASSERT_TRUE(bytes.ok());
    auto [back, err] = NewMessageFromBytes(*bytes);
    EXPECT_TRUE(err.ok()) << err.message();
    // Start from the message sent and undo only what the reader skips. Comparing whole messages
    // then also covers the UID, the time and the correlation ID.
    VelmMessage want = m;
    want.Version = "";
    want.Tags.reset();
    EXPECT_EQ(back, want) << *bytes;
  }

  // A record travels as "object" and comes back as raw text.
  VelmMessage obj = NewMessage("evt.x", "svc", "object", Record{R"({"b":1,"a":{"c":[1,2]}})"});
  auto [back, err] = NewMessageFromBytes(obj.SerializeToJson().value());
  EXPECT_TRUE(err.ok());
  // "b" still stands before "a": the text was not parsed and written anew.
  EXPECT_EQ(back.GetRawObjectValue(), std::optional<std::string>(R"({"b":1,"a":{"c":[1,2]}})"));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(back.Value));
}

struct Node {
  std::string address;
  int id = 0;
};
// nlohmann::json finds this by argument-dependent lookup, so it must stay in the namespace of
// Node. at() throws when a key is missing.
void from_json(const nlohmann::json& j, Node& n) {
  j.at("address").get_to(n.address);
  j.at("id").get_to(n.id);
}

TEST(VelmMessageTest, TypedAccessors) {
  auto [m, err] = NewMessageFromBytes(
      R"({"type":"t","serv":"s","val_t":"object","val":{"address":"12","id":7}})");
  ASSERT_TRUE(err.ok());
  Node n;
  EXPECT_TRUE(m.GetObjectValue(&n).ok());
  EXPECT_EQ(n.address, "12");
  EXPECT_EQ(n.id, 7);
  // An object cannot become a vector; the mismatch has to come back as a status, not as an
  // exception.
  std::vector<int> wrong;
  EXPECT_FALSE(m.GetObjectValue(&wrong).ok());
  EXPECT_FALSE(VelmMessage().GetObjectValue(&n).ok());

  VelmMessage im;
  // ValueType is left empty on purpose of the check: the accessors go by the value held, not by
  // the declared type.
  im.Value = IntMap{{"a", 1}};
  EXPECT_EQ(im.GetIntMapValue().value(), (IntMap{{"a", 1}}));
  // The text is compared whole, so both the expected type's spelling and the printed value,
  // map[a:1], are fixed by it.
  EXPECT_EQ(im.GetStrMapValue().status().message(),
            "wrong value type. expected map[string]string, got map[a:1]");
  EXPECT_EQ(VelmMessage().GetStrMapValue().status().message(),
            "wrong value type. expected map[string]string, got <nil>");
  EXPECT_EQ(VelmMessage().GetIntMapValue().status().message(),
            "wrong value type. expected map[string]int64, got <nil>");
  VelmMessage sm;
  sm.Value = StrMap{{"a", "b"}};
  EXPECT_EQ(sm.GetStrMapValue().value(), (StrMap{{"a", "b"}}));
  EXPECT_FALSE(sm.GetIntMapValue().ok());
}

TEST(VelmMessageTest, MessagesShareOneEnvelopeOnChannels) {
  auto addr = std::make_shared<const Address>(NewAddressFromString("pt:j1/mt:evt").value());
  auto env = std::make_shared<const VelmMessage>(NewNullMessage("t", "s"));
  // Room for one message each, so both sends complete although nobody is receiving yet on this
  // single thread.
  MessageCh a(1), b(1);
  ASSERT_TRUE(a.Send(std::make_shared<const Message>(Message{"pt:j1/mt:evt", addr, env})).ok());
  ASSERT_TRUE(b.Send(std::make_shared<const Message>(Message{"pt:j1/mt:evt", addr, env})).ok());
  auto ma = a.Receive();
  auto mb = b.Receive();
  ASSERT_TRUE(ma && mb);
  // Compares addresses, not contents: two Message objects were sent, but the envelope behind them
  // must not have been copied.
  EXPECT_EQ((*ma)->Payload.get(), (*mb)->Payload.get());
  EXPECT_EQ((*ma)->Addr->MsgType, "evt");
}

}  // namespace
}  // namespace waryfox::velmkit
