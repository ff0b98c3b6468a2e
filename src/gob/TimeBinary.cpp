/*
 * Converts times to and from a fixed-layout byte string, moving the seconds between the Unix epoch
 * and year 1. Encoding picks the version from the zone offset; decoding checks version, then
 * length, then ranges, before it builds a time. In both directions a minute offset of -1 is
 * reserved for UTC.
 */
#include "gob/TimeBinary.h"

#include <cstdint>

#include <fmt/format.h>

namespace waryfox::gob {

namespace {

// Seconds from 0001-01-01 to 1970-01-01.
constexpr int64_t kYearOneToUnix = -util::Time::kZeroUnix;
// Accepted instants, in seconds since year 1: from a year before year 1 to
// a year after the start of year 10000.
constexpr int64_t kMinSec = -366LL * 86400;
constexpr int64_t kMaxSec = 315537897600LL + 366LL * 86400;

void PutBE(std::string* out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; i--) out->push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Does no bounds check: the caller must have made sure that pos + bytes lies within the input.
uint64_t GetBE(std::string_view in, size_t pos, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; i++) v = (v << 8) | static_cast<uint8_t>(in[pos + i]);
  return v;
}

}  // namespace

util::Result<std::string> EncodeTimeBinary(const util::Time& t) {
  int16_t offset_min = -1;
  int8_t offset_sec = 0;
  uint8_t version = 1;
  if (!t.is_utc()) {
    int32_t offset = t.offset_sec();
    // Remainder and quotient both truncate toward zero, so they share a sign and add up again:
    // -3630 s becomes -60 min and -30 s.
    if (offset % 60 != 0) {
      version = 2;
      offset_sec = static_cast<int8_t>(offset % 60);
    }
    offset /= 60;
    // Tested after the division, so each offset from -60 s to -119 s is refused, as all of them
    // give -1 minute.
    if (offset < -32768 || offset > 32767 || offset == -1) {
      return util::Status::Error(
          fmt::format("time: zone offset {}s cannot be encoded", t.offset_sec()));
    }
    offset_min = static_cast<int16_t>(offset);
  }
  std::string out;
  out.reserve(16);
  out.push_back(static_cast<char>(version));
  PutBE(&out, static_cast<uint64_t>(t.unix_sec() + kYearOneToUnix), 8);
  PutBE(&out, static_cast<uint32_t>(t.nsec()), 4);
  PutBE(&out, static_cast<uint16_t>(offset_min), 2);
  if (version == 2) out.push_back(static_cast<char>(offset_sec));
  return out;
}

util::Result<util::Time> DecodeTimeBinary(std::string_view data) {
  if (data.empty()) return util::Status::Error("time: empty binary form");
  uint8_t version = static_cast<uint8_t>(data[0]);
  if (version != 1 && version != 2) {
    return util::Status::Error(fmt::format("time: unsupported binary version {}", version));
  }
  size_t want = version == 1 ? 15 : 16;
  // The exact length keeps the fixed positions read below, up to data[15] in version 2, within
  // bounds.
  if (data.size() != want) {
    return util::Status::Error(fmt::format("time: binary form of version {} has {} bytes, want {}",
                                           version, data.size(), want));
  }
  int64_t sec = static_cast<int64_t>(GetBE(data, 1, 8));
  uint32_t nsec = static_cast<uint32_t>(GetBE(data, 9, 4));
  // The cast through int16_t restores the sign, so FF FF reads as -1 and not 65535.
  int32_t offset_min = static_cast<int16_t>(GetBE(data, 13, 2));
  if (nsec >= 1'000'000'000u)
    return util::Status::Error(fmt::format("time: nanoseconds {} out of range", nsec));
  // Checking the range first also keeps the subtraction below from overflowing on extreme seconds.
  if (sec < kMinSec || sec > kMaxSec) return util::Status::Error("time: instant out of range");
  int64_t unix_sec = sec - kYearOneToUnix;
  int32_t offset = offset_min * 60;
  if (version == 2) offset += static_cast<int8_t>(data[15]);
  if (offset == -60) return util::Time::FromUnix(unix_sec, static_cast<int32_t>(nsec));
  return util::Time::FromUnix(unix_sec, static_cast<int32_t>(nsec), offset, false);
}

}  // namespace waryfox::gob
