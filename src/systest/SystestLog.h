// SystestLog: the service logger as the siren sweep test reaches it. One
// place to change when the logger moves below the application layer.
//
// Thread-safety: the logger serialises its own writes.
#pragma once

#include "app/Logger.h"

namespace waryfox::systest {

inline app::Logger& SystestLog() { return app::Logger::Get(); }

}  // namespace waryfox::systest
