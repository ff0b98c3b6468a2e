// NewUUID: a random version 4 UUID in canonical lower-case 8-4-4-4-12 form,
// drawn from the operating system's random source.
//
// Thread-safety: safe from any thread.
#pragma once

#include <string>

namespace waryfox::util {

std::string NewUUID();

}  // namespace waryfox::util
