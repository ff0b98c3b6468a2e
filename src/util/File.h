// Whole-file reading for the small text files the service is given (its
// configuration, the site identifier). Errors read like
// "open <path>: No such file or directory".
//
// Thread-safety: safe from any thread.
#pragma once

#include <string>

#include "util/Result.h"

namespace waryfox::util {

// The whole contents of the file at `path`.
Result<std::string> ReadFile(const std::string& path);

}  // namespace waryfox::util
