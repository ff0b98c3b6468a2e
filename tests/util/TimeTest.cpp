/*
 * Pins down the text forms, parsing, arithmetic and local offset of Time, and the text form of a
 * Duration. Expected strings are written out in full, so a change in trimmed zeros, offsets or
 * carried seconds shows up at once. The last test sets TZ for the whole process and has to put it
 * back before it ends.
 */
#include "util/Time.h"

#include <stdlib.h>
#include <time.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace waryfox::util {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(TimeTest, ZeroTime) {
  // A default-constructed Time is the start of year 1 in UTC, not the Unix epoch. The table form
  // carries no year, so there it looks like midnight of any 1 January.
  Time z;
  EXPECT_TRUE(z.IsZero());
  EXPECT_EQ(z.FormatRFC3339Nano(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(z.FormatRFC3339(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(z.FormatTable(), "01.01 00:00:00");
  EXPECT_FALSE(z.Add(nanoseconds(1)).IsZero());
}

// Trailing zeros of the fraction are dropped, and the fraction disappears when nothing is left.
// 1'000 ns is .000001 in the nano form but nothing in the milli and table forms, which stop at
// three digits. Offsets are given in seconds east of UTC: 3600 prints as +01:00, -19800 as -05:30.
TEST(TimeTest, Formats) {
  struct Case {
    Time t;
    const char* nano;
    const char* secs;
    const char* milli;
    const char* table;
  } cases[] = {
      {Time::FromCivil(2021, 11, 3, 14, 5, 6, 120'000'000, 3600, false),
       "2021-11-03T14:05:06.12+01:00", "2021-11-03T14:05:06+01:00", "2021-11-03T14:05:06.12+01:00",
       "11.03 14:05:06.12"},
      {Time::FromCivil(2024, 2, 29, 23, 59, 59, 123'456'789, 0, true),
       "2024-02-29T23:59:59.123456789Z", "2024-02-29T23:59:59Z", "2024-02-29T23:59:59.123Z",
       "02.29 23:59:59.123"},
      {Time::FromCivil(1999, 12, 31, 0, 0, 0, 1'000, -(5 * 3600 + 30 * 60), false),
       "1999-12-31T00:00:00.000001-05:30", "1999-12-31T00:00:00-05:30", "1999-12-31T00:00:00-05:30",
       "12.31 00:00:00"},
      // A fixed zone of offset 0 prints as Z too.
      {Time::FromCivil(2020, 1, 1, 0, 0, 0, 0, 0, false), "2020-01-01T00:00:00Z",
       "2020-01-01T00:00:00Z", "2020-01-01T00:00:00Z", "01.01 00:00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.t.FormatRFC3339Nano(), c.nano);
    EXPECT_EQ(c.t.FormatRFC3339(), c.secs);
    EXPECT_EQ(c.t.FormatRFC3339Milli(), c.milli);
    EXPECT_EQ(c.t.FormatTable(), c.table);
    EXPECT_EQ(ToTimeString(c.t), c.secs);
    EXPECT_EQ(FormatTime(c.t), c.table);
  }
}

TEST(TimeTest, ParseRoundTripsAndRejects) {
  // These texts have no trailing zeros in their fractions; with them, formatting would not give
  // the same text back.
  for (const char* s :
       {"2021-11-03T14:05:06.12+01:00", "0001-01-01T00:00:00Z", "2024-02-29T23:59:59.123456789Z",
        "1999-12-31T00:00:00.000001-05:30", "9999-12-31T23:59:59Z"}) {
    auto t = Time::ParseRFC3339(s);
    ASSERT_TRUE(t.ok()) << s;
    EXPECT_EQ(t->FormatRFC3339Nano(), s);
  }
  EXPECT_TRUE(Time::ParseRFC3339("0001-01-01T00:00:00Z")->IsZero());
  auto a = Time::ParseRFC3339("2021-11-03T14:05:06+01:00");
  auto b = Time::ParseRFC3339("2021-11-03T13:05:06Z");
  // Equal compares the instant only: 14:05:06 at +01:00 is 13:05:06 UTC. Identical still tells the
  // two apart.
  EXPECT_TRUE(a->Equal(*b));
  EXPECT_FALSE(a->Identical(*b));
  // Calendar and clock ranges are checked (month 13, 29 February 2023, hour 24), the zone is
  // required, a point needs digits after it, and nothing may follow the zone.
  for (const char* s : {"", "2021-11-03", "2021-13-03T14:05:06Z", "2023-02-29T00:00:00Z",
                        "2021-11-03T24:00:00Z", "2021-11-03T14:05:06", "2021-11-03T14:05:06.Z",
                        "2021-11-03T14:05:06+0100", "2021-11-03T14:05:06Zjunk", "garbage"}) {
    EXPECT_FALSE(Time::ParseRFC3339(s).ok()) << s;
  }
}

TEST(TimeTest, ArithmeticAcrossTheWholeRange) {
  Time z;
  Time later = z.Add(hours(24 * 365));
  EXPECT_EQ(later.Sub(z), hours(24 * 365));
  EXPECT_TRUE(z.Before(later));
  EXPECT_TRUE(later.After(z));
  // A span far larger than 292 years saturates instead of wrapping.
  Time now = Time::FromCivil(2024, 1, 1, 0, 0, 0, 0, 0, true);
  EXPECT_EQ(now.Sub(z), Duration::max());
  EXPECT_EQ(z.Sub(now), Duration::min());
  // 10.9 s plus 200 ms carries into the seconds, giving 11 s and 100'000'000 ns; minus 950 ms
  // borrows from them, giving 9.95 s.
  Time t = Time::FromUnix(10, 900'000'000);
  EXPECT_EQ(t.Add(milliseconds(200)).nsec(), 100'000'000);
  EXPECT_EQ(t.Add(milliseconds(200)).unix_sec(), 11);
  EXPECT_EQ(t.Add(milliseconds(-950)).FormatRFC3339Nano(), "1970-01-01T00:00:09.95Z");
}

// Below a second the text uses one small unit with a fraction, as in 1.5ms. From a minute up, the
// lower units stay even when zero, as in 4m0s, and hours are the largest unit, so a day is
// 24h0m0s. Duration::min() has no positive counterpart, so its sign cannot simply be flipped
// before printing.
TEST(TimeTest, DurationText) {
  struct Case {
    Duration d;
    const char* text;
  } cases[] = {
      {nanoseconds(0), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(1'500'000), "1.5ms"},
      {nanoseconds(250'000), "250µs"},
      {milliseconds(999), "999ms"},
      {seconds(30), "30s"},
      {seconds(90), "1m30s"},
      {minutes(4), "4m0s"},
      {seconds(3600), "1h0m0s"},
      {seconds(86400), "24h0m0s"},
      {milliseconds(3'600'500), "1h0m0.5s"},
      {seconds(-2), "-2s"},
      {nanoseconds(-1'500'000), "-1.5ms"},
      {Duration::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.text);
}

// The local zone's offset of instants past 2038 (beyond a 32-bit time_t,
// Debian 12's default on armhf): summer and winter time of their own year,
// not of the instant a 32-bit second count would wrap to (2040-04-10 would
// become 1904-03-05, in winter time). The zone is a rule, not a file.
TEST(TimeTest, LocalOffsetAfter2038) {
  // The value is copied because setenv may invalidate the pointer getenv returned. The optional
  // keeps an unset variable apart from an empty one.
  const char* old = ::getenv("TZ");
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  ::tzset();
  // The rule puts summer time between the last Sundays of March and October, so April and July
  // expect 7200 and January and December 3600.
  const struct {
    Time utc;
    int32_t offset;
  } cases[] = {
      {Time::FromCivil(2040, 4, 10, 12, 0, 0, 0, 0, true), 7200},
      {Time::FromCivil(2041, 1, 15, 12, 0, 0, 0, 0, true), 3600},
      {Time::FromCivil(2106, 7, 1, 0, 0, 0, 0, 0, true), 7200},
      {Time::FromCivil(1901, 12, 1, 0, 0, 0, 0, 0, true), 3600},
  };
  for (const auto& c : cases) {
    Time local = Time::FromUnixLocal(c.utc.unix_sec(), 0);
    EXPECT_EQ(local.offset_sec(), c.offset) << c.utc.unix_sec();
    EXPECT_TRUE(local.Equal(c.utc));
  }
  // The checks above are EXPECTs, which do not leave the test, so a failure still reaches this
  // restore.
  if (saved) {
    ::setenv("TZ", saved->c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

}  // namespace
}  // namespace waryfox::util
