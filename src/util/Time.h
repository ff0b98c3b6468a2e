// Time: an instant with nanosecond precision and the zone offset it is shown
// in, covering years 1 to 9999. The zero value (January 1 of year 1, 00:00:00
// UTC) means "never". Duration is a signed count of nanoseconds.
//
// Thread-safety: immutable value type.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/Result.h"

namespace waryfox::util {

using Duration = std::chrono::nanoseconds;

class Time {
 public:
  // Seconds from 1970-01-01T00:00:00Z to 0001-01-01T00:00:00Z.
  static constexpr int64_t kZeroUnix = -62135596800LL;

  // The zero time.
  Time() = default;

  // The instant unix_sec + nsec (0 <= nsec < 1e9) shown at `offset_sec`
  // east of UTC. `utc` marks the UTC zone itself (as opposed to a fixed zone
  // whose offset happens to be 0); both print as Z.
  static Time FromUnix(int64_t unix_sec, int32_t nsec, int32_t offset_sec = 0, bool utc = true);
  // The instant expressed in the local zone of this machine.
  static Time FromUnixLocal(int64_t unix_sec, int32_t nsec);
  // Civil date and time in the given offset.
  static Time FromCivil(int year, int month, int day, int hour, int min, int sec, int32_t nsec,
                        int32_t offset_sec, bool utc);
  // The current instant from the system clock, in the local zone.
  static Time SystemNow();

  int64_t unix_sec() const { return unix_sec_; }
  int32_t nsec() const { return nsec_; }
  int32_t offset_sec() const { return offset_sec_ == kUtcZone ? 0 : offset_sec_; }
  bool is_utc() const { return offset_sec_ == kUtcZone; }
  // Nanoseconds since the Unix epoch (saturating for far instants).
  int64_t UnixNano() const;
  int64_t UnixMilli() const;

  bool IsZero() const { return unix_sec_ == kZeroUnix && nsec_ == 0; }

  Time Add(Duration d) const;
  // this - other.
  Duration Sub(const Time& other) const;
  bool Before(const Time& o) const;
  bool After(const Time& o) const { return o.Before(*this); }
  // Same instant, whatever the zones.
  bool Equal(const Time& o) const { return unix_sec_ == o.unix_sec_ && nsec_ == o.nsec_; }
  // Same instant and same zone.
  bool Identical(const Time& o) const {
    return Equal(o) && offset_sec_ == o.offset_sec_;
  }

  Time InUTC() const { return FromUnix(unix_sec_, nsec_, 0, true); }

  struct Civil {
    int year, month, day, hour, minute, second;
    int32_t nsec;
  };
  // Civil fields in this time's own zone.
  Civil ToCivil() const;

  // RFC 3339 with up to nine fractional digits (trailing zeros dropped,
  // the fraction left out when zero) and the offset or "Z".
  std::string FormatRFC3339Nano() const;
  // RFC 3339 with whole seconds.
  std::string FormatRFC3339() const;
  // RFC 3339 with at most three fractional digits (trailing zeros dropped).
  std::string FormatRFC3339Milli() const;
  // "MM.DD hh:mm:ss[.f]" with one to three fraction digits when non-zero.
  std::string FormatTable() const;

  // Parses RFC 3339 ("2021-11-03T14:05:06.12+01:00", "...Z"); 'Z' gives the
  // UTC zone, a numeric offset a fixed zone.
  static Result<Time> ParseRFC3339(std::string_view text);

 private:
  // offset_sec_ of the UTC zone itself: no real offset is this far from
  // UTC, and a time stays 16 bytes (device records hold thirteen).
  static constexpr int32_t kUtcZone = INT32_MIN;

  int64_t unix_sec_ = kZeroUnix;
  int32_t nsec_ = 0;
  int32_t offset_sec_ = kUtcZone;
};

static_assert(sizeof(Time) == 16);

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d);
void CivilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d);

// The service's names for two of the time texts: ToTimeString is RFC 3339
// with whole seconds (t.FormatRFC3339()), FormatTime the device table's
// "MM.DD hh:mm:ss[.fff]" (t.FormatTable()).
std::string ToTimeString(const Time& t);
std::string FormatTime(const Time& t);

// Duration text of log lines and alert texts: "0s", "1.5ms", "250µs", "1m30s", "1h0m0.5s", "-2s".
std::string FormatDuration(Duration d);

}  // namespace waryfox::util
