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

#include "db/Device.h"

namespace waryfox::engine {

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
  // Per-product monitoring type overrides (the policy type moves to the
  // device store with the house-keeping change).
  std::vector<app::ProductMonitoringPolicy> CustomProductMonitoringPolicies;
};

}  // namespace waryfox::engine
