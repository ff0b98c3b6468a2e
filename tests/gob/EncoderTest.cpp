/*
 * Compares the encoder's output byte for byte with expected hex, from single integers up to whole
 * type definitions. Values go through the call interface of an Encoder, come back through bytes()
 * or Take(), and are turned into spaced hex so that a mismatch shows the exact byte.
 */
#include "gob/Encoder.h"

#include <cstdint>
#include <limits>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "gob/Decoder.h"

namespace waryfox::gob {
namespace {

std::string Hex(const std::string& s) {
  std::string out;
  // Reading each byte as unsigned char keeps values from 0x80 up two digits wide, whatever the
  // sign of char.
  for (unsigned char c : s) out += fmt::format("{}{:02x}", out.empty() ? "" : " ", c);
  return out;
}

TEST(EncoderTest, IntegersUseTheShortestForm) {
  struct Case {
    bool is_signed;
    int64_t v;
    const char* hex;
  };
  // A signed v becomes 2v, or -2v - 1 when negative: 65 gives 130 (ff 82) and -65 gives 129 (ff
  // 81). From 128 up, a lead byte of 256 minus the byte count precedes the big-endian bytes.
  const Case cases[] = {
      {false, 0, "00"},
      {false, 127, "7f"},
      {false, 128, "ff 80"},
      {false, 256, "fe 01 00"},
      {false, 0x0102030405, "fb 01 02 03 04 05"},
      {true, 0, "00"},
      {true, -1, "01"},
      {true, 1, "02"},
      {true, 65, "ff 82"},
      {true, -65, "ff 81"},
      {true, -66, "ff 83"},
      {true, std::numeric_limits<int64_t>::max(), "f8 ff ff ff ff ff ff ff fe"},
      {true, std::numeric_limits<int64_t>::min(), "f8 ff ff ff ff ff ff ff ff"},
  };
  for (const auto& c : cases) {
    Encoder e;
    if (c.is_signed) {
      e.Int(c.v);
    } else {
      e.Uint(static_cast<uint64_t>(c.v));
    }
    EXPECT_EQ(Hex(e.bytes()), c.hex) << c.v;
  }
  // This value does not fit the int64_t column of the table, so it is checked apart.
  Encoder e;
  e.Uint(std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(Hex(e.bytes()), "f8 ff ff ff ff ff ff ff ff");
}

TEST(EncoderTest, FieldDeltasCountFromThePreviousWrittenField) {
  Encoder e;
  e.BeginStruct();
  e.Field(0);
  e.Int(1);
  e.Field(4);
  e.BeginStruct();  // nested structures keep their own numbering
  e.Field(2);
  e.Bool(true);
  e.EndStruct();
  e.Field(34);
  e.String("ab");
  e.EndStruct();
  // Deltas start from -1: field 0 writes 01, field 4 writes 04, the nested field 2 writes 03, and
  // field 34 writes 1e (30) because the outer struct last wrote 4.
  EXPECT_EQ(Hex(e.bytes()), "01 02 04 03 01 00 1e 02 61 62 00");
}

TEST(EncoderTest, CountedRegionsGetTheirLengthInFront) {
  Encoder e;
  e.BeginValue(65);
  for (int i = 0; i < 200; i++) e.Uint(1);
  e.EndValue();
  std::string b = e.Take();
  ASSERT_EQ(b.size(), 2u + 2u + 200u);
  EXPECT_EQ(Hex(b.substr(0, 4)), "ff ca ff 82");  // 202 bytes: id (2) + 200
}

TEST(EncoderTest, TimeTypeDefinitionIsExact) {
  Encoder e;
  e.Define(66, WireType::Opaque("Time", 66));
  EXPECT_EQ(Hex(e.bytes()), "10 ff 83 05 01 01 04 54 69 6d 65 01 ff 84 00 00 00");
}

TEST(EncoderTest, StructDefinitionStartsWithNameIdAndFieldCount) {
  std::vector<WireField> fields;
  // 37 fields push the body past 255 bytes, which is what makes the count take three bytes.
  for (int i = 0; i < 37; i++) fields.push_back({"F" + std::to_string(i), kIntId});
  Encoder e;
  e.Define(65, WireType::Struct("Device", 65, fields));
  std::string b = e.Take();
  std::string head = Hex(b.substr(3, 18));  // after the count (fe and two bytes)
  EXPECT_EQ(head, "ff 81 03 01 01 06 44 65 76 69 63 65 01 ff 82 00 01 25");
  // The first field record: {0: "F0", 1: 2}.
  EXPECT_EQ(Hex(b.substr(21, 7)), "01 02 46 30 01 04 00");
}

TEST(EncoderTest, StructWithoutNameOmitsTheNameField) {
  Encoder e;
  e.Define(68, WireType::Struct("", 68, {{"Name", kStringId}}));
  // With the name left out, the id follows with a delta of 02 instead of 01.
  EXPECT_EQ(Hex(e.bytes()), "15 ff 87 03 01 02 ff 88 00 01 01 01 04 4e 61 6d 65 01 0c 00 00 00");
}

}  // namespace
}  // namespace waryfox::gob
