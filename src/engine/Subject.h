// The subjects rules are offered: device records (the checking loop's
// DeviceRules) and delivered bus messages (the listener's EventRules), both
// shared references.
//
// Thread-safety: plain shared references; a device is guarded by MonDB's
// record lock, a message is read-only.
#pragma once

#include <memory>

#include "db/Device.h"
#include "velmkit/Message.h"

namespace waryfox::engine {

using DevicePtr = std::shared_ptr<db::Device>;
using MessagePtr = std::shared_ptr<const velmkit::Message>;

}  // namespace waryfox::engine
