// DeviceCodec: a Device as the value stored in the devices bucket, in the
// self-describing object encoding: the nine type definitions (Device 65,
// Time 66, ActiveRules 67, ActiveRule 68, ActiveAlert 69, the alert list 70,
// the rule map 71, the number map 72 and the text map 73) followed by the
// record. Decoding reads whatever definitions a stored value carries and
// matches the fields by name; unknown fields are skipped, missing ones stay
// zero.
//
// Thread-safety: stateless functions; the record passed in must not change
// while it is encoded.
#pragma once

#include <string>
#include <string_view>

#include "db/Device.h"
#include "util/Result.h"

namespace waryfox::db {

// Fails only for a time whose zone offset the encoding cannot hold.
util::Result<std::string> EncodeDevice(const Device& device) REQUIRES(kRecords);

// Fails with a "decode record: ..." error for a value that is not a stored
// record (malformed stream, a known field of another kind, a bad time, an
// integer out of its field's range).
util::Result<Device> DecodeDevice(std::string_view data) REQUIRES(kRecords);

}  // namespace waryfox::db
