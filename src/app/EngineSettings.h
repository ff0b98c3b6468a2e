// EngineSettings: the monitoring engine's settings taken from the
// configuration keys it reads (the intervals, thresholds, product policies
// and the pacing mode), for the program and the benchmarks that run the
// engine as the program does. The one place where the keys' units become
// durations: minutes for the ping, battery, report, sync and smoke sensor
// keys, seconds for DeviceProbeInterval, PingTimeout and DiskFlushInterval.
// Give it a configuration with its defaults applied (ApplyDefaults); the
// loops' periods that are still zero take kUseDefaults here.
//
// Thread-safety: a pure function on values.
#pragma once

#include "app/Config.h"
#include "engine/Settings.h"

namespace waryfox::app {

engine::Settings EngineSettings(const Config& config);

}  // namespace waryfox::app
