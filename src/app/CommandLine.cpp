#include "app/CommandLine.h"

#include <charconv>

namespace waryfox::app {

CommandLine CommandLine::Parse(int argc, const char* const* argv) {
  CommandLine cl;
  int i = 1;
  for (; i < argc; i++) {
    std::string_view arg = argv[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // first non-option
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the options
        i++;
        break;
      }
    }
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      cl.outcome = Outcome::kError;
      cl.error = "bad flag syntax: " + std::string(arg);
      return cl;
    }
    bool has_value = false;
    std::string_view value;
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    if (name == "c" || name == "store-wait") {
      if (!has_value) {
        if (i + 1 >= argc) {
          cl.outcome = Outcome::kError;
          cl.error = "flag needs an argument: -" + std::string(name);
          return cl;
        }
        value = argv[++i];
      }
      if (name == "c") {
        cl.config_path = std::string(value);
        continue;
      }
      int sec = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), sec);
      if (value.empty() || ec != std::errc() || end != value.data() + value.size() || sec < 1 ||
          sec > kMaxStoreWaitSec) {
        cl.outcome = Outcome::kError;
        cl.error = "invalid value \"" + std::string(value) +
                   "\" for flag -store-wait: " + "seconds from 1 to " +
                   std::to_string(kMaxStoreWaitSec);
        return cl;
      }
      cl.store_wait_sec = sec;
      continue;
    }
    if (name == "check-config" && !has_value) {
      cl.check_config = true;
      continue;
    }
    if (name == "h" || name == "help") {
      cl.outcome = Outcome::kHelp;
      return cl;
    }
    if (name == "V" || name == "version") {
      cl.outcome = Outcome::kVersion;
      return cl;
    }
    cl.outcome = Outcome::kError;
    cl.error = "flag provided but not defined: -" + std::string(name);
    return cl;
  }
  for (; i < argc; i++) cl.rest.emplace_back(argv[i]);
  return cl;
}

std::string CommandLine::Usage(std::string_view program) {
  return "Usage of " + std::string(program) +
         ":\n  -c string\n    \tConfig file\n"
         "  -check-config\n    \tCheck the configuration file and exit (0 when it is OK)\n"
         "  -store-wait int\n    \tSeconds to wait for a store file held by another process "
         "(1 to " +
         std::to_string(kMaxStoreWaitSec) + ") (default " + std::to_string(kMaxStoreWaitSec) +
         ")\n"
         "  -version\n    \tPrint the version and exit (also -V)\n";
}

}  // namespace waryfox::app
