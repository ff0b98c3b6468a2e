#include "gob/Decoder.h"

#include <string>

#include <gtest/gtest.h>

#include "gob/Encoder.h"
#include "gob/TimeBinary.h"

namespace waryfox::gob {
namespace {

// A stream with one value of every kind:
//   Outer{B bool, I int, U uint, F float, Raw bytes, S string, C complex,
//         A [3]int, L []Inner, M map[string]Inner, T Time, In Inner,
//         Any interface, Unset int}
// Inner (unnamed) {Name string, Self Inner}, defined after its users.
std::string EveryKindStream() {
  Encoder e;
  e.Define(70, WireType::Struct("Outer", 70,
                                {{"B", kBoolId},
                                 {"I", kIntId},
                                 {"U", kUintId},
                                 {"F", kFloatId},
                                 {"Raw", kBytesId},
                                 {"S", kStringId},
                                 {"C", kComplexId},
                                 {"A", 71},
                                 {"L", 72},
                                 {"M", 73},
                                 {"T", 74},
                                 {"In", 75},
                                 {"Any", kInterfaceId},
                                 {"Unset", kIntId}}));
  e.Define(71, WireType::Array("[3]int", 71, kIntId, 3));
  e.Define(72, WireType::List("[]Inner", 72, 75));
  e.Define(73, WireType::Map("map[string]Inner", 73, kStringId, 75));
  e.Define(74, WireType::Opaque("Time", 74));
  e.Define(75, WireType::Struct("", 75, {{"Name", kStringId}, {"Self", 75}}));
  e.Define(76, WireType::List("[]string", 76, kStringId));
  e.BeginValue(70);
  e.BeginStruct();
  e.Field(0), e.Bool(true);
  e.Field(1), e.Int(-300);
  e.Field(2), e.Uint(1ULL << 40);
  e.Field(3), e.Float(2.5);
  e.Field(4), e.String(std::string("\0\1", 2));
  e.Field(5), e.String("text");
  e.Field(6), e.Complex(1.5, -2);
  e.Field(7), e.Uint(3), e.Int(1), e.Int(0), e.Int(-1);
  e.Field(8), e.Uint(2);
  e.BeginStruct(), e.EndStruct();  // an all-zero element
  e.BeginStruct(), e.Field(0), e.String("b"), e.EndStruct();
  e.Field(9), e.Uint(1), e.String("");  // keys are written even when empty
  e.BeginStruct(), e.Field(1), e.BeginStruct(), e.Field(0), e.String("deep"), e.EndStruct(),
      e.EndStruct();
  e.Field(10);
  EXPECT_TRUE(e.Time(util::Time::FromUnix(1609459200, 5, 3600, false)).ok());
  e.Field(11), e.BeginStruct(), e.EndStruct();  // present but empty
  e.Field(12), e.String("[]string");
  e.Int(76);
  e.BeginCounted(), e.Uint(0), e.Uint(2), e.String("x"), e.String("y"), e.EndCounted();
  e.EndStruct();
  e.EndValue();
  return e.Take();
}

TEST(DecoderTest, DecodesEveryKindByItsDefinitions) {
  auto v = Decoder::Decode(EveryKindStream());
  ASSERT_TRUE(v.ok()) << v.status().message();
  const auto* s = v->If<StructValue>();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->type_name, "Outer");
  EXPECT_EQ(*s->Find("B"), Value(true));
  EXPECT_EQ(*s->Find("I"), Value(int64_t{-300}));
  EXPECT_EQ(*s->Find("U"), Value(uint64_t{1} << 40));
  EXPECT_EQ(*s->Find("F"), Value(2.5));
  EXPECT_EQ(*s->Find("Raw"), Value(Bytes{std::string("\0\1", 2)}));
  EXPECT_EQ(*s->Find("S"), Value(std::string("text")));
  EXPECT_EQ(*s->Find("C"), Value(Complex{1.5, -2}));
  EXPECT_EQ(*s->Find("A"), Value(ListValue{{int64_t{1}, int64_t{0}, int64_t{-1}}}));
  EXPECT_EQ(s->Find("Unset"), nullptr);

  const auto* list = s->Find("L")->If<ListValue>();
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->items.size(), 2u);
  EXPECT_TRUE(list->items[0].If<StructValue>()->fields.empty());
  EXPECT_EQ(*list->items[1].If<StructValue>()->Find("Name"), Value(std::string("b")));

  const auto* map = s->Find("M")->If<MapValue>();
  ASSERT_NE(map, nullptr);
  ASSERT_EQ(map->entries.size(), 1u);
  EXPECT_EQ(map->entries[0].first, Value(std::string("")));
  const auto* self = map->entries[0].second.If<StructValue>()->Find("Self");
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(*self->If<StructValue>()->Find("Name"), Value(std::string("deep")));

  const auto* t = s->Find("T")->If<Opaque>();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->type_name, "Time");
  auto time = DecodeTimeBinary(t->data);
  ASSERT_TRUE(time.ok());
  EXPECT_EQ(time->FormatRFC3339Nano(), "2021-01-01T01:00:00.000000005+01:00");

  EXPECT_TRUE(s->Find("In")->If<StructValue>()->fields.empty());

  const auto* any = s->Find("Any")->If<InterfaceValue>();
  ASSERT_NE(any, nullptr);
  EXPECT_EQ(any->type_name, "[]string");
  ASSERT_NE(any->value, nullptr);
  EXPECT_EQ(*any->value, Value(ListValue{{std::string("x"), std::string("y")}}));
}

TEST(DecoderTest, IdsAreTakenFromTheStreamNotAssumed) {
  // The same shape under other ids, and a single (non-structure) value.
  Encoder e;
  e.Define(300, WireType::Map("m", 300, kStringId, 1000));
  e.Define(1000, WireType::Struct("R", 1000, {{"Zed", kUintId}}));
  e.BeginValue(300);
  e.Uint(0);  // not a structure: the value follows a 0 byte
  e.Uint(1), e.String("k"), e.BeginStruct(), e.Field(0), e.Uint(7), e.EndStruct();
  e.EndValue();
  auto v = Decoder::Decode(e.Take());
  ASSERT_TRUE(v.ok()) << v.status().message();
  const auto& entry = v->If<MapValue>()->entries.at(0);
  EXPECT_EQ(*entry.second.If<StructValue>()->Find("Zed"), Value(uint64_t{7}));
}

// Streams that must be refused with a clear error, never a crash.
TEST(DecoderTest, HostileStreamsAreErrors) {
  auto with = [](auto body) {
    Encoder e;
    body(e);
    return e.Take();
  };
  auto list_of_itself = with([](Encoder& e) { e.Define(65, WireType::List("L", 65, 65)); });
  std::string deep = list_of_itself;
  {
    Encoder e;
    e.BeginValue(65);
    e.Uint(0);
    for (int i = 0; i < 500; i++) e.Uint(1);
    e.Uint(0);
    e.EndValue();
    deep += e.Take();
  }
  auto self_struct = with([](Encoder& e) {
    e.Define(65, WireType::Struct("S", 65, {{"Next", 65}}));
    e.BeginValue(65);
    for (int i = 0; i < 300; i++) e.BeginStruct(), e.Field(0);
    e.BeginStruct();
    for (int i = 0; i <= 300; i++) e.EndStruct();
    e.EndValue();
  });
  auto huge_list = with([](Encoder& e) {
    e.Define(65, WireType::List("L", 65, kStringId));
    e.BeginValue(65), e.Uint(0), e.Uint(1ULL << 60), e.EndValue();
  });
  auto huge_string =
      with([](Encoder& e) { e.BeginValue(kStringId), e.Uint(0), e.Uint(~0ULL), e.EndValue(); });
  auto huge_message = std::string("\xf8\xff\xff\xff\xff\xff\xff\xff\xff\x02", 10);
  auto bad_prefix = std::string("\x02\xf7\x00", 3);
  auto redefine_int = with([](Encoder& e) { e.Define(2, WireType::List("L", 2, 2)); });
  auto twice = with([](Encoder& e) {
    e.Define(65, WireType::List("L", 65, 2));
    e.Define(65, WireType::List("L", 65, 2));
  });
  auto unknown_elem = with([](Encoder& e) {
    e.Define(65, WireType::List("L", 65, 99));
    e.BeginValue(65), e.Uint(0), e.Uint(1), e.Uint(0), e.EndValue();
  });
  auto field_out_of_range = with([](Encoder& e) {
    e.Define(65, WireType::Struct("S", 65, {{"A", kIntId}}));
    e.BeginValue(65), e.Uint(2), e.Int(1), e.Uint(0), e.EndValue();
  });
  auto array_mismatch = with([](Encoder& e) {
    e.Define(65, WireType::Array("A", 65, kIntId, 2));
    e.BeginValue(65), e.Uint(0), e.Uint(3), e.Int(1), e.Int(1), e.Int(1), e.EndValue();
  });
  auto two_kinds = std::string("\x0b\xff\x81\x02\x01\x00\x00\x01\x01\x00\x00\x00", 12);
  auto no_kind = std::string("\x03\xff\x81\x00", 4);
  auto trailing =
      with([](Encoder& e) { e.BeginValue(kIntId), e.Uint(0), e.Int(5), e.EndValue(); }) + "x";
  auto stray =
      with([](Encoder& e) { e.BeginValue(kIntId), e.Uint(0), e.Int(5), e.Int(5), e.EndValue(); });
  auto singleton_delta =
      with([](Encoder& e) { e.BeginValue(kIntId), e.Uint(1), e.Int(5), e.EndValue(); });
  auto only_definitions = with([](Encoder& e) { e.Define(65, WireType::List("L", 65, 2)); });
  auto type_zero = with([](Encoder& e) { e.BeginValue(0), e.EndValue(); });

  struct Case {
    const char* name;
    std::string data;
    const char* want;
  } cases[] = {
      {"empty input", "", "no value message"},
      {"deep list", deep, "nested deeper than 100"},
      {"self-referencing structure", self_struct, "nested deeper than 100"},
      {"huge list count", huge_list, "element count 1152921504606846976 exceeds"},
      {"huge string length", huge_string, "exceeds"},
      {"huge message", huge_message, "exceeds"},
      {"nine-byte integer", bad_prefix, "invalid unsigned integer prefix 0xf7"},
      {"redefined basic type", redefine_int, "predefined type id 2"},
      {"type defined twice", twice, "defined twice"},
      {"unknown element type", unknown_elem, "unknown type id 99"},
      {"field number out of range", field_out_of_range, "out of range"},
      {"array length mismatch", array_mismatch, "array of length 2 holds 3"},
      {"definition of two kinds", two_kinds, "more than one kind"},
      {"definition of no kind", no_kind, "no kind"},
      {"bytes after the value message", trailing, "1 bytes after the value message"},
      {"bytes inside the value message", stray, "stray bytes after the value"},
      {"singleton with a field delta", singleton_delta, "non-zero field number"},
      {"definitions without a value", only_definitions, "no value message"},
      {"type id 0", type_zero, "type id 0"},
      {"empty message", std::string("\x00", 1), "empty message"},
  };
  for (const auto& c : cases) {
    auto v = Decoder::Decode(c.data);
    ASSERT_FALSE(v.ok()) << c.name;
    EXPECT_NE(v.status().message().find(c.want), std::string::npos)
        << c.name << ": " << v.status().message();
    EXPECT_EQ(v.status().message().rfind("decode record: ", 0), 0u) << v.status().message();
  }
}

TEST(DecoderTest, EveryTruncationAndByteFlipIsHandled) {
  const std::string full = EveryKindStream();
  for (size_t n = 0; n < full.size(); n++) {
    EXPECT_FALSE(Decoder::Decode(full.substr(0, n)).ok()) << "prefix of " << n << " bytes";
  }
  // Flipped bytes may or may not decode; they must not crash (run under the
  // sanitizers).
  for (size_t i = 0; i < full.size(); i++) {
    std::string bad = full;
    bad[i] = static_cast<char>(bad[i] ^ 0xa5);
    (void)Decoder::Decode(bad);
  }
}

}  // namespace
}  // namespace waryfox::gob
