// EngineSettings: the monitoring engine's settings taken from the
// configuration keys it reads (the intervals, thresholds, product policies
// and the pacing mode), for the program and the benchmarks that run the
// engine as the program does.
//
// Thread-safety: a pure function on values.
#pragma once

#include "app/Config.h"
#include "engine/Settings.h"

namespace waryfox::app {

engine::Settings EngineSettings(const Config& config);

}  // namespace waryfox::app
