// EngineLog: the service logger as the engine, its rules and its actions
// reach it. One place to change when the logger moves.
//
// Thread-safety: the logger serialises its own writes.
#pragma once

#include "log/Logger.h"

namespace waryfox::engine {

inline log::Logger& EngineLog() { return log::Logger::Get(); }
inline bool DebugEnabled() { return log::Logger::Get().Enabled(log::Level::kDebug); }

}  // namespace waryfox::engine
