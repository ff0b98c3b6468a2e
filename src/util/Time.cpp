/*
 * Implements time points as Unix seconds, a nanosecond part kept in [0, 1e9) and a zone offset
 * used for display. The factories end in FromUnix, which normalises the nanoseconds; comparison
 * and subtraction rely on that and ignore the zone. Formatting goes through ToCivil, which shifts
 * by the offset and turns days into a date, while ParseRFC3339 goes the other way through
 * FromCivil.
 */
#include "util/Time.h"

#include <ctime>
#include <limits>

#include <fmt/format.h>

namespace waryfox::util {

namespace {

constexpr int64_t kNanosPerSec = 1'000'000'000;

int32_t LocalOffset(int64_t unix_sec) {
  // Outside time_t's comfortable range use the offset of the epoch.
  time_t t = static_cast<time_t>(unix_sec);
  struct tm tmv {};
  // A time that can't be converted gets offset 0.
  if (localtime_r(&t, &tmv) == nullptr) return 0;
  return static_cast<int32_t>(tmv.tm_gmtoff);
}

// Offset -12600 gives "-03:30"; leftover seconds of an offset are dropped, and any zero offset
// prints as "Z".
std::string ZoneText(int32_t offset_sec) {
  if (offset_sec == 0) return "Z";
  char sign = offset_sec < 0 ? '-' : '+';
  int32_t a = offset_sec < 0 ? -offset_sec : offset_sec;
  return fmt::format("{}{:02d}:{:02d}", sign, a / 3600, (a / 60) % 60);
}

// Fraction digits of nsec, at most `digits`, trailing zeros dropped, with
// the leading dot; "" when nothing remains.
std::string Fraction(int32_t nsec, int digits) {
  // Cuts rather than rounds: 999'999'999 with 3 digits gives ".999", and 120'000'000 gives ".12".
  // Zero padding to nine places keeps leading zeros significant.
  std::string f = fmt::format("{:09d}", nsec).substr(0, static_cast<size_t>(digits));
  while (!f.empty() && f.back() == '0') f.pop_back();
  return f.empty() ? f : "." + f;
}

// Reads exactly n ASCII digits, so signs and spaces fail; *out is written only on success.
bool Digits(std::string_view s, size_t pos, size_t n, int* out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; i++) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

}  // namespace

// Counts days from 1970-01-01 in the Gregorian calendar. Years are taken to start in March, so the
// leap day comes last and month lengths follow one formula. For 1970-01-01, y becomes 1969, era 4,
// yoe 369, doy 306 and doe 135080, and 4 * 146097 + 135080 - 719468 is 0.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first to round down: -1 gives
  // era -1 and yoe 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The inverse of DaysFromCivil, using the same 400-year eras of 146097 days.
void CivilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days before dividing by 365. The last day of an era, 146096, becomes 145999
  // and gives year 399 rather than 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t yy = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // mp counts months from March as 0: doy 306 gives 10, which is January, and day 1.
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = yy + (*m <= 2);
}

Time Time::FromUnix(int64_t unix_sec, int32_t nsec, int32_t offset_sec, bool utc) {
  Time t;
  // Normalise the nanoseconds into [0, 1e9).
  unix_sec += nsec / kNanosPerSec;
  nsec %= static_cast<int32_t>(kNanosPerSec);
  // The remainder keeps the sign of nsec, so one second is borrowed: (10 s, -1 ns) becomes (9 s,
  // 999'999'999 ns).
  if (nsec < 0) {
    nsec += static_cast<int32_t>(kNanosPerSec);
    unix_sec -= 1;
  }
  t.unix_sec_ = unix_sec;
  t.nsec_ = nsec;
  // A UTC time stores a marker in place of the offset argument, which is then ignored.
  t.offset_sec_ = utc ? kUtcZone : offset_sec;
  return t;
}

Time Time::FromUnixLocal(int64_t unix_sec, int32_t nsec) {
  return FromUnix(unix_sec, nsec, LocalOffset(unix_sec), false);
}

// Does no range checks; ParseRFC3339 validates its fields before calling.
Time Time::FromCivil(int year, int month, int day, int hour, int min, int sec, int32_t nsec,
                     int32_t offset_sec, bool utc) {
  int64_t days = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  int64_t local = days * 86400 + hour * 3600 + min * 60 + sec;
  // Local time minus offset is UTC: 12:00 at +7200 is 10:00.
  return FromUnix(local - (utc ? 0 : offset_sec), nsec, offset_sec, utc);
}

Time Time::SystemNow() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return FromUnixLocal(ts.tv_sec, static_cast<int32_t>(ts.tv_nsec));
}

int64_t Time::UnixNano() const {
  // One second below the limit leaves room to add nsec_ without overflow.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / kNanosPerSec - 1;
  if (unix_sec_ > kMax) return std::numeric_limits<int64_t>::max();
  if (unix_sec_ < -kMax) return std::numeric_limits<int64_t>::min();
  return unix_sec_ * kNanosPerSec + nsec_;
}

// As nsec_ is never negative this rounds down: -1 s plus 999'000'000 ns is -1 ms.
int64_t Time::UnixMilli() const { return unix_sec_ * 1000 + nsec_ / 1'000'000; }

Time Time::Add(Duration d) const {
  int64_t n = d.count();
  int64_t s = n / kNanosPerSec;
  int64_t ns = n % kNanosPerSec;
  Time t = *this;
  t.unix_sec_ += s;
  // ns lies strictly between -1e9 and 1e9, so one carry or borrow is enough. Adding -0.5 s to
  // 200'000'000 ns gives -300'000'000, stored as 700'000'000 with one second less.
  int64_t total = t.nsec_ + ns;
  if (total >= kNanosPerSec) {
    total -= kNanosPerSec;
    t.unix_sec_ += 1;
  } else if (total < 0) {
    total += kNanosPerSec;
    t.unix_sec_ -= 1;
  }
  t.nsec_ = static_cast<int32_t>(total);
  return t;
}

Duration Time::Sub(const Time& o) const {
  // Saturate like a 64-bit nanosecond count must.
  constexpr int64_t kMaxSec = std::numeric_limits<int64_t>::max() / kNanosPerSec - 1;
  int64_t ds = unix_sec_ - o.unix_sec_;
  if (ds > kMaxSec) return Duration(std::numeric_limits<int64_t>::max());
  if (ds < -kMaxSec) return Duration(std::numeric_limits<int64_t>::min());
  // The nanosecond difference may be negative and is simply added: 2.1 s minus 1.9 s is 1e9 -
  // 800'000'000, or 200'000'000 ns.
  return Duration(ds * kNanosPerSec + (nsec_ - o.nsec_));
}

bool Time::Before(const Time& o) const {
  return unix_sec_ < o.unix_sec_ || (unix_sec_ == o.unix_sec_ && nsec_ < o.nsec_);
}

Time::Civil Time::ToCivil() const {
  int64_t local = unix_sec_ + offset_sec();
  // Rounds down before the epoch: local -1 gives day -1 and 86399 seconds, thus 23:59:59 of the
  // day before.
  int64_t days = local >= 0 ? local / 86400 : -((-local + 86399) / 86400);
  int64_t secs = local - days * 86400;
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, &y, &m, &d);
  return Civil{static_cast<int>(y),
               static_cast<int>(m),
               static_cast<int>(d),
               static_cast<int>(secs / 3600),
               static_cast<int>(secs / 60 % 60),
               static_cast<int>(secs % 60),
               nsec_};
}

std::string Time::FormatRFC3339Nano() const {
  Civil c = ToCivil();
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}{}{}", c.year, c.month, c.day,
                     c.hour, c.minute, c.second, Fraction(c.nsec, 9), ZoneText(offset_sec()));
}

std::string Time::FormatRFC3339() const {
  Civil c = ToCivil();
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}{}", c.year, c.month, c.day, c.hour,
                     c.minute, c.second, ZoneText(offset_sec()));
}

std::string Time::FormatRFC3339Milli() const {
  Civil c = ToCivil();
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}{}{}", c.year, c.month, c.day,
                     c.hour, c.minute, c.second, Fraction(c.nsec, 3), ZoneText(offset_sec()));
}

// Month comes before day, and year and zone are left out, as in "03.09 14:05:07.25".
std::string Time::FormatTable() const {
  Civil c = ToCivil();
  return fmt::format("{:02d}.{:02d} {:02d}:{:02d}:{:02d}{}", c.month, c.day, c.hour, c.minute,
                     c.second, Fraction(c.nsec, 3));
}

Result<Time> Time::ParseRFC3339(std::string_view s) {
  auto bad = [&] {
    return Status::Error("cannot parse \"" + std::string(s) + "\" as RFC 3339 time");
  };
  int y, mo, d, h, mi, se;
  // The shortest valid text has 20 characters, 19 of date and time plus "Z"; testing the size
  // early keeps the indexing after it in bounds.
  if (!Digits(s, 0, 4, &y) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, &mo) ||
      s[7] != '-' || !Digits(s, 8, 2, &d) || (s[10] != 'T' && s[10] != 't') ||
      !Digits(s, 11, 2, &h) || s[13] != ':' || !Digits(s, 14, 2, &mi) || s[16] != ':' ||
      !Digits(s, 17, 2, &se))
    return bad();
  static const int kMonthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // February passes here with 29 days and is checked against the year below. A leap second of 60
  // is refused.
  if (mo < 1 || mo > 12 || d < 1 || d > kMonthDays[mo - 1] || h > 23 || mi > 59 || se > 59)
    return bad();
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (mo == 2 && d == 29 && !leap) return bad();
  size_t pos = 19;
  int32_t nsec = 0;
  if (pos < s.size() && s[pos] == '.') {
    pos++;
    size_t start = pos;
    int64_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // ".05" adds 0 and then 5 * 10'000'000. Digits after the ninth are accepted but ignored.
      if (pos - start < 9) nsec += static_cast<int32_t>((s[pos] - '0') * scale);
      scale /= 10;
      pos++;
    }
    if (pos == start) return bad();
  }
  if (pos >= s.size()) return bad();
  if ((s[pos] == 'Z' || s[pos] == 'z') && pos + 1 == s.size())
    return FromCivil(y, mo, d, h, mi, se, nsec, 0, true);
  int oh, om;
  // Exactly six characters such as "+05:30" must remain, which rejects trailing text and bounds
  // the indexing.
  if (pos + 6 != s.size() || (s[pos] != '+' && s[pos] != '-') || !Digits(s, pos + 1, 2, &oh) ||
      s[pos + 3] != ':' || !Digits(s, pos + 4, 2, &om) || oh > 23 || om > 59)
    return bad();
  int32_t off = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
  // "+00:00" stays a zero offset with utc false, unlike "Z".
  return FromCivil(y, mo, d, h, mi, se, nsec, off, false);
}

std::string ToTimeString(const Time& t) { return t.FormatRFC3339(); }

std::string FormatTime(const Time& t) { return t.FormatTable(); }

// Below one second a single unit is used; from there on, hours, minutes and seconds. Inner zeros
// stay once a larger unit appears, so one hour is "1h0m0s" and 90 s is "1m30s".
std::string FormatDuration(Duration d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  // Work on the magnitude as unsigned so the most negative value is fine.
  uint64_t u = neg ? uint64_t(0) - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  auto frac = [](uint64_t v, uint64_t unit) {
    std::string s = std::to_string(v / unit);
    uint64_t rem = v % unit;
    if (rem != 0) {
      int width = 0;
      // Counts the zeros of unit to pad the remainder: 1'050'000 over 1'000'000 leaves 50'000,
      // padded to "050000" and trimmed to "1.05".
      for (uint64_t x = unit; x > 1; x /= 10) width++;
      std::string f = fmt::format("{:0{}d}", rem, width);
      while (!f.empty() && f.back() == '0') f.pop_back();
      s += "." + f;
    }
    return s;
  };
  std::string out;
  if (u < 1'000'000'000ULL) {
    if (u < 1'000ULL)
      out = std::to_string(u) + "ns";
    else if (u < 1'000'000ULL)
      out = frac(u, 1'000ULL) + "µs";
    else
      out = frac(u, 1'000'000ULL) + "ms";
  } else {
    uint64_t secs = u / 1'000'000'000ULL;
    uint64_t sub = u % 1'000'000'000ULL;
    uint64_t h = secs / 3600, m = secs / 60 % 60, s = secs % 60;
    // Seconds and the part below a second are joined again so frac can print both, as in "1.5s".
    std::string sec = frac(s * 1'000'000'000ULL + sub, 1'000'000'000ULL) + "s";
    if (h > 0)
      out = std::to_string(h) + "h" + std::to_string(m) + "m" + sec;
    else if (m > 0)
      out = std::to_string(m) + "m" + sec;
    else
      out = sec;
  }
  return neg ? "-" + out : out;
}

}  // namespace waryfox::util
