/*
 * Checks the binary form of a time in both directions: exact bytes for known instants, round trips
 * over unusual zones, and errors for input or offsets the form cannot carry. The form is a version
 * byte, eight bytes of seconds since year 1, four of nanoseconds and two of offset minutes, all
 * big-endian; version 2 appends one byte of offset seconds.
 */
#include "gob/TimeBinary.h"

#include <string>

#include <gtest/gtest.h>

namespace waryfox::gob {
namespace {

// Builds the string byte by byte, so that zero bytes stay part of the data.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

TEST(TimeBinaryTest, UtcInstantHasVersionOneAndOffsetMinusOne) {
  auto t = util::Time::FromCivil(2021, 1, 1, 0, 0, 0, 0, 0, true);
  auto b = EncodeTimeBinary(t);
  ASSERT_TRUE(b.ok());
  // The seconds are 0x0ed7805d00 = 63745056000, which is 737790 days after 0001-01-01. The offset
  // ff ff is -1, the mark for UTC.
  EXPECT_EQ(*b, Bytes({1, 0, 0, 0, 0x0e, 0xd7, 0x80, 0x5d, 0, 0, 0, 0, 0, 0xff, 0xff}));
  auto back = DecodeTimeBinary(*b);
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(back->Identical(t));
  EXPECT_EQ(back->FormatRFC3339Nano(), "2021-01-01T00:00:00Z");
}

TEST(TimeBinaryTest, ZonesRoundTrip) {
  const util::Time cases[] = {
      util::Time::FromCivil(2012, 4, 2, 15, 24, 45, 78424326, -12 * 3600, false),
      util::Time::FromCivil(2007, 2, 12, 4, 57, 28, 0, 5 * 3600 + 45 * 60, false),
      util::Time::FromCivil(2030, 1, 1, 0, 0, 0, 999999999, 0, false),   // +00:00, not UTC
      util::Time::FromCivil(1883, 11, 18, 12, 3, 58, 0, -17762, false),  // offset with seconds
      util::Time::FromCivil(1, 1, 1, 0, 0, 0, 0, 3600, false),
      util::Time(),
  };
  for (const auto& t : cases) {
    auto b = EncodeTimeBinary(t);
    ASSERT_TRUE(b.ok()) << t.FormatRFC3339Nano();
    // Of these cases only -17762 is not a whole number of minutes (-296 min - 2 s), so it alone
    // needs the 16-byte version 2.
    EXPECT_EQ(b->size(), t.offset_sec() % 60 == 0 ? 15u : 16u);
    auto back = DecodeTimeBinary(*b);
    ASSERT_TRUE(back.ok()) << back.status().message();
    EXPECT_TRUE(back->Identical(t))
        << t.FormatRFC3339Nano() << " came back as " << back->FormatRFC3339Nano();
  }
  // A fixed zone of offset 0 stays a fixed zone (offset 0, not -1).
  auto b = EncodeTimeBinary(cases[2]);
  // The offset minutes are the last two bytes of the 15-byte form, at 13 and 14.
  EXPECT_EQ(b->substr(13), Bytes({0, 0}));
}

TEST(TimeBinaryTest, VersionTwoAddsTheOffsetSeconds) {
  // Offset -04:56:02 = -296 min - 2 s.
  auto t = DecodeTimeBinary(
      Bytes({2, 0, 0, 0, 0x0e, 0xd7, 0x80, 0x5d, 0, 0, 0, 0, 0, 0xfe, 0xd8, 0xfe}));
  ASSERT_TRUE(t.ok()) << t.status().message();
  // fe d8 is -296 as a signed 16-bit number and the last byte, fe, is -2, so the seconds carry the
  // same sign as the minutes.
  EXPECT_EQ(t->offset_sec(), -296 * 60 - 2);
  EXPECT_FALSE(t->is_utc());
}

TEST(TimeBinaryTest, MalformedFormsAreErrors) {
  std::string v1 = Bytes({1, 0, 0, 0, 0x0e, 0xd7, 0x80, 0x5d, 0, 0, 0, 0, 0, 0xff, 0xff});
  // Each entry bends one property of the valid v1. The nanoseconds 3b 9a ca 00 are 1000000000, one
  // more than the largest allowed value.
  struct Case {
    std::string data;
    const char* want;
  } cases[] = {
      {"", "empty"},
      {"\x03" + v1.substr(1), "unsupported binary version 3"},
      {v1.substr(0, 14), "has 14 bytes, want 15"},
      {v1 + "x", "has 16 bytes, want 15"},
      {"\x02" + v1.substr(1), "has 15 bytes, want 16"},
      {v1.substr(0, 9) + Bytes({0x3b, 0x9a, 0xca, 0x00}) + v1.substr(13), "nanoseconds"},
      {Bytes({1, 0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0, 0xff, 0xff}),
       "out of range"},
      {Bytes({1, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff}), "out of range"},
  };
  for (const auto& c : cases) {
    auto t = DecodeTimeBinary(c.data);
    ASSERT_FALSE(t.ok()) << c.want;
    EXPECT_NE(t.status().message().find(c.want), std::string::npos) << t.status().message();
  }
}

TEST(TimeBinaryTest, OffsetsTheFormCannotHoldAreEncodeErrors) {
  // -1 minute would read back as UTC; beyond 16 bits of minutes does not fit.
  for (int32_t offset : {-60, 32768 * 60}) {
    auto b = EncodeTimeBinary(util::Time::FromUnix(0, 0, offset, false));
    EXPECT_FALSE(b.ok()) << offset;
  }
}

}  // namespace
}  // namespace waryfox::gob
