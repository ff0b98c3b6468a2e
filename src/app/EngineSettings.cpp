#include "app/EngineSettings.h"

#include <chrono>

namespace waryfox::app {

engine::Settings EngineSettings(const Config& c) {
  using std::chrono::minutes;
  using std::chrono::seconds;
  auto or_default = [](int32_t v, int32_t d) { return v != 0 ? v : d; };
  const UseDefaults& use = kUseDefaults;
  engine::Settings s;
  s.MaxPingRetries = c.MaxPingRetries;
  s.DeviceProbeInterval = seconds(or_default(c.DeviceProbeInterval, use.DeviceProbeInterval));
  s.BatteryReportInterval = minutes(c.BatteryReportInterval);
  s.PingInterval = minutes(c.PingInterval);
  s.PingTimeout = seconds(c.PingTimeout);
  s.SmokeSensorLost60minThreshold = minutes(c.SmokeSensorLost60minThreshold);
  s.SmokeSensorLost3hThreshold = minutes(c.SmokeSensorLost3hThreshold);
  s.SmokeSensorLost12hThreshold = minutes(c.SmokeSensorLost12hThreshold);
  s.SmokeSensorLost24hThreshold = minutes(c.SmokeSensorLost24hThreshold);
  s.DiskFlushInterval = seconds(c.DiskFlushInterval);
  s.CustomProductMonitoringPolicies = c.CustomProductMonitoringPolicies;
  s.DeviceStatusReportInterval =
      minutes(or_default(c.DeviceStatusReportInterval, use.DeviceStatusReportInterval));
  s.ZwDeviceSyncInterval = minutes(or_default(c.ZwDeviceSyncInterval, use.ZwDeviceSyncInterval));
  s.NexusDeviceSyncInterval =
      minutes(or_default(c.NexusDeviceSyncInterval, use.NexusDeviceSyncInterval));
  s.ZigBeeDeviceSyncInterval =
      minutes(or_default(c.ZigBeeDeviceSyncInterval, use.ZigBeeDeviceSyncInterval));
  s.PacingMode = c.PacingMode == kPacingProbes       ? engine::Pacing::kProbes
                 : c.PacingMode == kPacingRadioQueue ? engine::Pacing::kRadioQueue
                                                     : engine::Pacing::kEveryRule;
  s.ProbeGap = seconds(c.ProbeGap);
  return s;
}

}  // namespace waryfox::app
