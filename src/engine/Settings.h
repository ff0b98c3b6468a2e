// Settings: the part of the service configuration the monitoring engine
// reads. Field names are the configuration keys; the entry makes them from
// the configuration it loaded (app::EngineSettings), where the defaults of
// zero values are applied and the keys' units (minutes or seconds) become
// durations. The engine applies no defaults of its own: every period here
// is positive.
//
// Thread-safety: written before the engine starts; read without locks
// afterwards.
#pragma once

#include <cstdint>
#include <vector>

#include "db/ProductMonitoringPolicy.h"
#include "util/Time.h"

namespace waryfox::engine {

// How probes over the radio are paced: the checking loop pauses after every
// executed rule, or only after a rule that sent a probe (a ping or a battery
// request); or it never pauses and the probes the rules decide on wait in
// one radio queue, sent ProbeGap apart by its own task (RadioQueue).
enum class Pacing { kEveryRule, kProbes, kRadioQueue };

struct Settings {
  int32_t MaxPingRetries = 0;
  // The period of the device checking loop.
  util::Duration DeviceProbeInterval{};
  util::Duration BatteryReportInterval{};
  util::Duration PingInterval{};
  util::Duration PingTimeout{};
  util::Duration SmokeSensorLost60minThreshold{};
  util::Duration SmokeSensorLost3hThreshold{};
  util::Duration SmokeSensorLost12hThreshold{};
  util::Duration SmokeSensorLost24hThreshold{};
  // The least age of the last write before the checking loop writes again.
  util::Duration DiskFlushInterval{};
  // Periods of the report and inventory sync loops.
  util::Duration DeviceStatusReportInterval{};
  util::Duration ZwDeviceSyncInterval{};
  util::Duration NexusDeviceSyncInterval{};
  util::Duration ZigBeeDeviceSyncInterval{};
  // The configuration key "PacingMode": "every-rule", "probes" or
  // "radio-queue".
  Pacing PacingMode = Pacing::kEveryRule;
  // Under the radio queue: the least time between two probes (at least 1 s).
  util::Duration ProbeGap = std::chrono::seconds(5);
  // Per-product monitoring type overrides.
  std::vector<db::ProductMonitoringPolicy> CustomProductMonitoringPolicies;
};

}  // namespace waryfox::engine
