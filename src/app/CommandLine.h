// CommandLine: the service's command-line options, parsed the usual way of
// single-letter-or-word options: "-c PATH", "-c=PATH", "--c PATH" and
// "--c=PATH" give the configuration file (the last one wins); "-h", "-help"
// and "--help" ask for the usage, "--version" (also "-V") for the version;
// "--check-config" checks the configuration instead of starting;
// "--store-wait SECONDS" bounds the wait for a store file that another
// process holds. Parsing stops at the first argument that is not an option
// ("-" counts as one) and after "--". Parse only reports what it found; the
// program acts on it.
//
// Thread-safety: a plain value type.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace waryfox::app {

struct CommandLine {
  enum class Outcome { kRun, kHelp, kVersion, kError };

  // The longest and the default wait for a store file held by another process.
  static constexpr int kMaxStoreWaitSec = 120;

  Outcome outcome = Outcome::kRun;
  std::string config_path;                // the -c value, empty when not given
  bool check_config = false;              // --check-config
  int store_wait_sec = kMaxStoreWaitSec;  // --store-wait, 1 to kMaxStoreWaitSec
  std::string error;                      // for kError, e.g. "flag provided but not defined: -x"
  std::vector<std::string> rest;          // arguments after the options

  // Parses argv[1..argc-1].
  static CommandLine Parse(int argc, const char* const* argv);
  // The usage text, "Usage of <program>:" and one entry per option.
  static std::string Usage(std::string_view program);
};

}  // namespace waryfox::app
