// StoreForm: the record as the store tool shows and takes it: all 37 fields
// under their field names in field order (PreviousStatus and IsDirty
// included), ActiveRules as {"Rules": {name: {"Name", "ActiveAlerts":
// [{"ID", "Name"}]}}}, an absent reference, map or list as null, times in
// RFC 3339 with up to nine fractional digits and their own zone offset (or Z).
//
// Thread-safety: stateless functions.
#pragma once

#include <nlohmann/json.hpp>

#include "db/Device.h"
#include "util/Result.h"

namespace waryfox::db {

nlohmann::ordered_json DeviceToStoreForm(const Device& device) REQUIRES(kRecords);
// Reads a record in the store form. Missing keys leave their field zero;
// unknown keys, wrong JSON types, out-of-range integers and bad times are
// errors naming the key.
util::Result<Device> DeviceFromStoreForm(const nlohmann::json& json) REQUIRES(kRecords);

}  // namespace waryfox::db
