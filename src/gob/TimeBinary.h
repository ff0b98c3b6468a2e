// The binary form of a time inside a record: version 1 is 15 bytes (version,
// seconds since 0001-01-01T00:00:00Z as signed 64-bit big-endian,
// nanoseconds as 32-bit big-endian, zone offset in minutes east of UTC as
// signed 16-bit big-endian, -1 meaning the UTC zone); version 2 adds one
// byte with the seconds of an offset that is not a whole number of minutes.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "util/Result.h"
#include "util/Time.h"

namespace waryfox::gob {

// Version 1, or version 2 when the offset has seconds. Fails for an offset
// beyond the 16-bit minute range or of exactly -1 minute (which would read
// back as UTC).
util::Result<std::string> EncodeTimeBinary(const util::Time& t);

// Either version; any other version or length, nanoseconds of a second or
// more, or an instant outside years 0 to 10000 is an error. Offset -1 gives
// the UTC zone, any other offset a fixed zone of that offset.
util::Result<util::Time> DecodeTimeBinary(std::string_view data);

}  // namespace waryfox::gob
