// EngineLog: the service logger as the engine, its rules and its actions
// reach it. One place to change when the logger moves.
//
// Thread-safety: the logger serialises its own writes.
#pragma once

#include "app/Logger.h"

namespace waryfox::engine {

inline app::Logger& EngineLog() { return app::Logger::Get(); }
inline bool DebugEnabled() { return app::Logger::Get().Enabled(app::Level::kDebug); }

}  // namespace waryfox::engine
