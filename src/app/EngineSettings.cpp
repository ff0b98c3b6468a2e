#include "app/EngineSettings.h"

namespace waryfox::app {

engine::Settings EngineSettings(const Config& c) {
  engine::Settings s;
  s.MaxPingRetries = c.MaxPingRetries;
  s.DeviceProbeInterval = c.DeviceProbeInterval;
  s.BatteryReportInterval = c.BatteryReportInterval;
  s.PingInterval = c.PingInterval;
  s.PingTimeout = c.PingTimeout;
  s.SmokeSensorLost60minThreshold = c.SmokeSensorLost60minThreshold;
  s.SmokeSensorLost3hThreshold = c.SmokeSensorLost3hThreshold;
  s.SmokeSensorLost12hThreshold = c.SmokeSensorLost12hThreshold;
  s.SmokeSensorLost24hThreshold = c.SmokeSensorLost24hThreshold;
  s.DiskFlushInterval = c.DiskFlushInterval;
  s.CustomProductMonitoringPolicies = c.CustomProductMonitoringPolicies;
  s.DeviceStatusReportInterval = c.DeviceStatusReportInterval;
  s.ZwDeviceSyncInterval = c.ZwDeviceSyncInterval;
  s.NexusDeviceSyncInterval = c.NexusDeviceSyncInterval;
  s.ZigBeeDeviceSyncInterval = c.ZigBeeDeviceSyncInterval;
  s.PacingMode =
      c.PacingMode == kPacingProbes ? engine::Pacing::kProbes : engine::Pacing::kEveryRule;
  return s;
}

}  // namespace waryfox::app
