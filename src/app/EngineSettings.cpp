#include "app/EngineSettings.h"

#include <chrono>

namespace waryfox::app {

engine::Settings EngineSettings(const Config& c) {
  using std::chrono::minutes;
  using std::chrono::seconds;
  engine::Settings s;
  s.MaxPingRetries = c.MaxPingRetries;
  s.DeviceProbeInterval = seconds(c.DeviceProbeInterval);
  s.BatteryReportInterval = minutes(c.BatteryReportInterval);
  s.PingInterval = minutes(c.PingInterval);
  s.PingTimeout = seconds(c.PingTimeout);
  s.SmokeSensorLost60minThreshold = minutes(c.SmokeSensorLost60minThreshold);
  s.SmokeSensorLost3hThreshold = minutes(c.SmokeSensorLost3hThreshold);
  s.SmokeSensorLost12hThreshold = minutes(c.SmokeSensorLost12hThreshold);
  s.SmokeSensorLost24hThreshold = minutes(c.SmokeSensorLost24hThreshold);
  s.DiskFlushInterval = seconds(c.DiskFlushInterval);
  s.CustomProductMonitoringPolicies = c.CustomProductMonitoringPolicies;
  s.DeviceStatusReportInterval = minutes(c.DeviceStatusReportInterval);
  s.ZwDeviceSyncInterval = minutes(c.ZwDeviceSyncInterval);
  s.NexusDeviceSyncInterval = minutes(c.NexusDeviceSyncInterval);
  s.ZigBeeDeviceSyncInterval = minutes(c.ZigBeeDeviceSyncInterval);
  s.PacingMode =
      c.PacingMode == kPacingProbes ? engine::Pacing::kProbes : engine::Pacing::kEveryRule;
  return s;
}

}  // namespace waryfox::app
