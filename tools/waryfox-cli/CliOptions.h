// CliOptions: the command line of waryfox-cli, parsed into one record: the
// broker connection (mosquitto-client style options or the service's own
// configuration file), the command with its own options, and the output
// and time-out settings. Parsing never touches the network or files; the
// configuration file named by -c is read later, when connecting.
//
// Thread-safety: plain value types and pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/Result.h"

namespace waryfox::cli {

enum class Command {
  kNone,  // only --help or --version was asked for
  kDevices,
  kStatus,
  kResync,
  kReport,
  kSirenTestRun,
  kSirenTestReport,
  kWatch,
};

struct CliOptions {
  // Connection. Unset members are taken from the operator's file, then
  // from the configuration file (-c), then from the defaults (localhost,
  // 1883, or 8883 with TLS); see ResolveConnection.
  std::optional<std::string> host;
  std::optional<int> port;
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::string cafile;
  std::string certfile;
  std::string keyfile;
  std::string config_path;  // -c; empty: none
  std::string prefix;
  // watch: the sites to follow through a central broker (--sites), or
  // {"+"} for every site; empty: the one hub connected to.
  std::vector<std::string> sites;

  Command command = Command::kNone;
  bool help = false;
  bool version = false;  // --version, -V
  bool json = false;
  bool utc = false;      // show times in UTC rather than the local zone
  bool debug = false;    // show the bus library's log lines
  int timeout_sec = 10;  // --timeout

  // report: wait for the service's next periodic report (--wait).
  bool wait = false;

  // siren-test run; the modes the siren sweep test knows: 0 tests all
  // sensors, 1 skips those that did not answer in the last run, 2 skips
  // those marked offline.
  static constexpr int64_t kMaxMode = 2;
  int64_t mode = 0;
  int64_t global_timeout = 0;
  int64_t no_activity_timeout = 0;
};

// Parses argv[1..]. Errors are bad usage; their message is one line.
util::Result<CliOptions> ParseCliOptions(const std::vector<std::string>& args);

// The --help text of the program (kNone) or of one command.
std::string HelpText(Command command);

// The command's name as typed ("siren-test run").
std::string CommandName(Command command);

}  // namespace waryfox::cli
