// SystestLog: the service logger as the siren sweep test reaches it.
//
// Thread-safety: the logger serialises its own writes.
#pragma once

#include "log/Logger.h"

namespace waryfox::systest {

inline log::Logger& SystestLog() { return log::Logger::Get(); }

}  // namespace waryfox::systest
