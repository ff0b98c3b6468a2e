// CliCommands: runs one waryfox-cli command line to its exit status: parses
// the options, connects, talks to the service and prints the result (text
// tables and lines, or the answers as received with --json). Errors are one
// line on `err`, "waryfox-cli: " and the reason.
//
// Thread-safety: one call at a time per output stream pair; a stop
// requested on `stop` (Ctrl-C) ends any wait at once.
#pragma once

#include <ostream>
#include <stop_token>
#include <string>
#include <vector>

#include "CliSession.h"

namespace waryfox::cli {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

// `args` without the program name; `env` as the process's environment
// gives it.
int RunCli(const std::vector<std::string>& args, const CliEnvironment& env, std::stop_token stop,
           std::ostream& out, std::ostream& err);

}  // namespace waryfox::cli
