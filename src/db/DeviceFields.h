// DeviceFields: the one list of the device record's fields, in stored order.
// Everything that walks the record (the record itself, equality, the JSON
// forms, the store form, the record codec) is generated from it, so a field
// is added or checked in this one place.
//
// WARYFOX_DEVICE_FIELDS(X) calls X(Type, Name, json_key) per field: Type is
// a one-token type (see the aliases below), Name the member and stored field
// name, json_key its key in the JSON form sent on the bus (nullptr for
// PreviousStatus, which that form leaves out). ActiveRules is absent only
// for a record stored without one; the database adds an empty one on load.
//
// Thread-safety: declarations only.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "db/ActiveRules.h"
#include "util/Time.h"

namespace waryfox::db {

using OptionalActiveRules = std::optional<ActiveRules>;
using NumParamMap = std::optional<std::map<std::string, int64_t>>;
using StrParamMap = std::optional<std::map<std::string, std::string>>;

// clang-format off
#define WARYFOX_DEVICE_FIELDS(X)                                             \
  X(int32_t, ID, "id")                                                       \
  X(std::string, Name, "name")                                               \
  X(std::string, DeviceType, "device_type")                                  \
  X(std::string, NexDeviceID, "nex_dev_id")                                  \
  X(std::string, Technology, "tech")                                         \
  X(std::string, Address, "dev_address")                                     \
  X(std::string, Description, "desc")                                        \
  X(std::string, PowerSource, "power_source")                                \
  X(std::string, ProductHash, "prod_hash")                                   \
  X(int32_t, WakeupInterval, "wakeup_int")                                   \
  X(std::string, PreviousStatus, nullptr)                                    \
  X(std::string, Status, "status")                                           \
  X(std::string, MonOpStatus, "mon_op_status")                               \
  X(std::string, MonitoringType, "mon_type")                                 \
  X(int64_t, TimeSinceLastContact, "time_since_last_contact")                \
  X(util::Time, LastContact, "last_contact")                                 \
  X(util::Time, LastWakeup, "last_wakeup")                                   \
  X(util::Time, LastFailure, "last_failure")                                 \
  X(util::Time, LastRecovery, "last_recovery")                               \
  X(util::Time, LastPing, "last_ping")                                       \
  X(util::Time, LastPingResponse, "last_ping_response")                      \
  X(util::Time, LastBatteryRequest, "last_battery_request")                  \
  X(util::Time, LastBatteryResponse, "last_battery_response")                \
  X(int64_t, BatteryLevel, "battery_level")                                  \
  X(util::Time, LastNotify, "last_notify")                                   \
  X(bool, IsCoverRemoved, "is_cover_removed")                                \
  X(util::Time, LastTemperActive, "last_temper_activ")                       \
  X(bool, HavePowerOutage, "have_power_outage")                              \
  X(util::Time, LastPowerOutage, "last_power_outage")                        \
  X(OptionalActiveRules, ActiveRules, "rules:active")                        \
  X(bool, DeleteDevice, "delete_device")                                     \
  X(int32_t, PingAttempt, "ping_attempt")                                    \
  X(int32_t, BatteryReportAttempt, "battery_report_attempt")                 \
  X(int32_t, HealthIndex, "health_index")                                    \
  X(bool, IsDirty, "is_dirty")                                               \
  X(NumParamMap, NumParams, "NumParams")                                     \
  X(StrParamMap, StrParams, "StrParams")
// clang-format on

}  // namespace waryfox::db
