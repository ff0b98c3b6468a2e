// Settings: the part of the service configuration the monitoring engine
// reads. Field names are the configuration keys; the entry fills them from
// the configuration it loaded. Units as in the configuration file: minutes
// for PingInterval, BatteryReportInterval and the smoke sensor thresholds,
// seconds for DeviceProbeInterval, PingTimeout and DiskFlushInterval.
//
// Thread-safety: written before the engine starts (CoreProcess::Start sets
// the BatteryReportInterval default once, before its loops run); read
// without locks afterwards.
#pragma once

#include <cstdint>
#include <vector>

#include "db/ProductMonitoringPolicy.h"

namespace waryfox::engine {

// What the checking loop pauses after: every executed rule, or only a rule
// that sent a probe (a ping or a battery request) over the radio.
enum class Pacing { kEveryRule, kProbes };

struct Settings {
  int32_t MaxPingRetries = 0;
  int32_t DeviceProbeInterval = 0;  // seconds; 0 means 10
  int32_t BatteryReportInterval = 0;
  int32_t PingInterval = 0;
  int32_t PingTimeout = 0;
  int32_t SmokeSensorLost60minThreshold = 0;
  int32_t SmokeSensorLost3hThreshold = 0;
  int32_t SmokeSensorLost12hThreshold = 0;
  int32_t SmokeSensorLost24hThreshold = 0;
  int32_t DiskFlushInterval = 0;  // seconds
  // Periods of the report and inventory sync loops, minutes; 0 means 60,
  // 720, 5 and 15.
  int32_t DeviceStatusReportInterval = 0;
  int32_t ZwDeviceSyncInterval = 0;
  int32_t NexusDeviceSyncInterval = 0;
  int32_t ZigBeeDeviceSyncInterval = 0;
  // The configuration key "PacingMode": "every-rule" or "probes".
  Pacing PacingMode = Pacing::kEveryRule;
  // Per-product monitoring type overrides.
  std::vector<db::ProductMonitoringPolicy> CustomProductMonitoringPolicies;
};

}  // namespace waryfox::engine
