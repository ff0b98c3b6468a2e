#include "app/CommandLine.h"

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
    if (name == "c") {
      if (!has_value) {
        if (i + 1 >= argc) {
          cl.outcome = Outcome::kError;
          cl.error = "flag needs an argument: -c";
          return cl;
        }
        value = argv[++i];
      }
      cl.config_path = std::string(value);
      continue;
    }
    if (name == "h" || name == "help") {
      cl.outcome = Outcome::kHelp;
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
  return "Usage of " + std::string(program) + ":\n  -c string\n    \tConfig file\n";
}

}  // namespace waryfox::app
