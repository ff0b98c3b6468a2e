// BlindRecord: what the service keeps beside the device records about the
// time it could not hear its devices: the last moment it was known running
// and the periods it was blind before that (broker connection lost, the
// daemon stopped). Kept as one JSON value in the store's own bucket
// ("service", key "blind_time"), never in the "devices" bucket; the service
// reads it at start to count its downtime as blind.
//
// Thread-safety: plain value type and pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/Result.h"
#include "util/Time.h"

namespace waryfox::db {

// A time span the service could not hear: [from, to).
struct BlindPeriod {
  util::Time from;
  util::Time to;

  friend bool operator==(const BlindPeriod& a, const BlindPeriod& b) {
    return a.from.Equal(b.from) && a.to.Equal(b.to);
  }
};

struct BlindRecord {
  // The last moment the service was known running (zero: never written).
  util::Time last_running;
  // Earlier blind periods, oldest first.
  std::vector<BlindPeriod> periods;
};

// The store's bucket and key of the record.
inline constexpr std::string_view kServiceBucket = "service";
inline constexpr std::string_view kBlindTimeKey = "blind_time";

// {"last_running": "<RFC 3339>", "blind": [["<from>", "<to>"], ...]}.
std::string EncodeBlindRecord(const BlindRecord& record);
// Refuses anything but that form, a time that does not parse, or a period
// that ends before it starts, with an error naming what is wrong.
util::Result<BlindRecord> DecodeBlindRecord(std::string_view bytes);
// Moves every time of the record by `by` (the store tool's "age").
void ShiftTimes(BlindRecord& record, util::Duration by);

}  // namespace waryfox::db
