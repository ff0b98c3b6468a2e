#include "CliOptions.h"

#include <charconv>
#include <map>

namespace waryfox::cli {
namespace {

using util::Result;
using util::Status;

constexpr const char* kConnectionHelp =
    "Connection (like mosquitto_sub):\n"
    "  -h HOST            broker host (default localhost)\n"
    "  -p PORT            broker port (default 1883, 8883 with TLS)\n"
    "  -u USER            user name\n"
    "  -P PASSWORD        password (better: $WARYFOX_MQTT_PASSWORD, which ps does not show)\n"
    "  --cafile FILE      CA certificate (PEM): connect with TLS\n"
    "  --cert FILE        client certificate (PEM), with --key\n"
    "  --key FILE         client private key (PEM)\n"
    "  -c CONFIG          take what is not given otherwise from the service's\n"
    "                     configuration file (not its password when -u is given)\n"
    "  --prefix P         global topic prefix of the hub\n"
    "  The operator's file ~/.config/waryfox/cli.json (or $WARYFOX_CLI_CONFIG),\n"
    "  private to its owner (chmod 600), may hold the login:\n"
    "    {\"uri\": \"tcp://localhost:1883\", \"username\": \"operator\", \"password\": \"...\"}\n"
    "  and \"cafile\", \"cert\", \"key\"; options and $WARYFOX_MQTT_PASSWORD win over it,\n"
    "  and it wins over -c.\n"
    "Output:\n"
    "  --json             print the answers as received, one JSON per line\n"
    "  --utc              show times in UTC (default: local time with its offset)\n"
    "  --timeout S        seconds to wait for the broker and the service (default 10)\n"
    "  --debug            show the bus library's log lines\n"
    "  --help             this text\n"
    "  --version, -V      the program's version\n";

constexpr const char* kExitHelp =
    "Exit status: 0 on an answer, 1 when the broker cannot be reached or\n"
    "refuses the login or the request, or the service does not answer in\n"
    "time (or its answer cannot be read), 2 for bad usage.\n";

struct CommandInfo {
  Command command;
  const char* usage;
  const char* what;
};

const std::vector<CommandInfo>& Commands() {
  static const std::vector<CommandInfo> kCommands = {
      {Command::kDevices, "devices [--sites SITE,...]",
       "list the monitored devices as a table.\n"
       "                     --sites: through a central broker, each site's devices\n"
       "                     from its next periodic device report (no request\n"
       "                     reaches a hub through the bridge), each line headed\n"
       "                     by its site; waits up to the report period plus\n"
       "                     --timeout, and until every listed site has reported"},
      {Command::kStatus, "status", "the devices' status report as a table"},
      {Command::kResync, "resync",
       "reload the device lists from the Z-Wave and Zigbee adapters and wait\n"
       "                     for the service to confirm"},
      {Command::kReport, "report [--wait]",
       "the device report, built at once from the device list; with --wait,\n"
       "                     wait for the service's next periodic report (up to\n"
       "                     its DeviceStatusReportInterval plus --timeout)"},
      {Command::kSirenTestRun,
       "siren-test run [--mode N] [--global-timeout S] [--no-activity-timeout S]",
       "run the siren sweep test over the smoke sensors: progress lines,\n"
       "                     then the table of sensors with their latency.\n"
       "                     --mode 1 skips the sensors that did not answer in the last run,\n"
       "                     2 skips sensors marked offline, 0 (default) tests all;\n"
       "                     time-outs of 0 take the service's defaults"},
      {Command::kSirenTestReport, "siren-test report", "the report of the last siren sweep test"},
      {Command::kWatch, "watch [--sites SITE,...]",
       "follow alerts as they open and close (paired by correlation id)\n"
       "                     and the service's status reports, until Ctrl-C.\n"
       "                     --sites: through a central broker, the hubs bridged\n"
       "                     under <prefix>/<site>/ (prefix default \"sites\"),\n"
       "                     each line headed by its site; + follows every site"},
  };
  return kCommands;
}

Result<int64_t> ParseInt(const std::string& option, const std::string& text, int64_t min,
                         int64_t max) {
  int64_t v = 0;
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, v);
  if (text.empty() || ec != std::errc() || p != end || v < min || v > max) {
    return Status::Error(option + " needs a whole number from " + std::to_string(min) + " to " +
                         std::to_string(max) + ", got \"" + text + "\"");
  }
  return v;
}

// The site list of --sites: site identifiers separated by commas, each one
// topic level (no "/", "+" or "#"), or "+" alone for every site.
Result<std::vector<std::string>> ParseSites(const std::string& text) {
  if (text == "+") return std::vector<std::string>{"+"};
  std::vector<std::string> sites;
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    std::string site = text.substr(start, comma == std::string::npos ? comma : comma - start);
    if (site.empty() || site.find_first_of("/+#") != std::string::npos) {
      return Status::Error(
          "--sites needs site identifiers separated by commas (no \"/\", "
          "\"+\" or \"#\" in one), or + for every site; got \"" +
          text + "\"");
    }
    sites.push_back(site);
    if (comma == std::string::npos) return sites;
    start = comma + 1;
  }
}

}  // namespace

std::string CommandName(Command command) {
  switch (command) {
    case Command::kNone:
      return "";
    case Command::kDevices:
      return "devices";
    case Command::kStatus:
      return "status";
    case Command::kResync:
      return "resync";
    case Command::kReport:
      return "report";
    case Command::kSirenTestRun:
      return "siren-test run";
    case Command::kSirenTestReport:
      return "siren-test report";
    case Command::kWatch:
      return "watch";
  }
  return "";
}

std::string HelpText(Command command) {
  std::string out;
  if (command == Command::kNone) {
    out =
        "usage: waryfox-cli [options] COMMAND [command options]\n\n"
        "Talks to a running waryfox service over the MQTT broker.\n\nCommands:\n";
    for (const auto& c : Commands()) {
      std::string name = c.usage;
      name = name.substr(0, name.find(" ["));
      out +=
          "  " + name + std::string(name.size() < 19 ? 19 - name.size() : 1, ' ') + c.what + "\n";
    }
    out += "\nRun 'waryfox-cli COMMAND --help' for one command.\n\n";
  } else {
    for (const auto& c : Commands()) {
      if (c.command != command) continue;
      out = std::string("usage: waryfox-cli [options] ") + c.usage + "\n\n" +
            "                     " + c.what + "\n\n";
    }
  }
  return out + kConnectionHelp + "\n" + kExitHelp;
}

Result<CliOptions> ParseCliOptions(const std::vector<std::string>& args) {
  CliOptions o;
  std::vector<std::string> words;
  std::map<std::string, std::string> run_options;  // siren-test run's own
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    auto value = [&](std::string* out) -> Status {
      if (i + 1 >= args.size()) return Status::Error("option " + a + " needs a value");
      *out = args[++i];
      return Status::OK();
    };
    std::string v;
    if (a == "--help") {
      o.help = true;
    } else if (a == "--version" || a == "-V") {
      o.version = true;
    } else if (a == "--utc") {
      o.utc = true;
    } else if (a == "--wait") {
      o.wait = true;
    } else if (a == "--json") {
      o.json = true;
    } else if (a == "--debug") {
      o.debug = true;
    } else if (a == "-h" || a == "-p" || a == "-u" || a == "-P" || a == "--cafile" ||
               a == "--cert" || a == "--key" || a == "-c" || a == "--prefix" || a == "--timeout" ||
               a == "--mode" || a == "--global-timeout" || a == "--no-activity-timeout" ||
               a == "--sites") {
      if (Status st = value(&v); !st.ok()) return st;
      if (a == "-h") {
        if (v.empty()) return Status::Error("-h needs a host name");
        o.host = v;
      } else if (a == "-p") {
        auto port = ParseInt("-p", v, 1, 65535);
        if (!port.ok()) return port.status();
        o.port = static_cast<int>(*port);
      } else if (a == "-u") {
        o.username = v;
      } else if (a == "-P") {
        o.password = v;
      } else if (a == "--cafile") {
        o.cafile = v;
      } else if (a == "--cert") {
        o.certfile = v;
      } else if (a == "--key") {
        o.keyfile = v;
      } else if (a == "-c") {
        o.config_path = v;
      } else if (a == "--prefix") {
        o.prefix = v;
      } else if (a == "--sites") {
        auto sites = ParseSites(v);
        if (!sites.ok()) return sites.status();
        o.sites = *sites;
      } else if (a == "--timeout") {
        auto t = ParseInt("--timeout", v, 1, 86400);
        if (!t.ok()) return t.status();
        o.timeout_sec = static_cast<int>(*t);
      } else {
        run_options[a] = v;
      }
    } else if (!a.empty() && a[0] == '-') {
      return Status::Error("unknown option " + a);
    } else {
      words.push_back(a);
    }
  }

  if (o.version) return o;
  // "help" and "help COMMAND" are --help.
  if (!words.empty() && words[0] == "help") {
    o.help = true;
    words.erase(words.begin());
  }
  if (words.empty()) {
    if (o.help) return o;
    return Status::Error("no command given");
  }
  const std::string& w = words[0];
  size_t used = 1;
  if (w == "devices") {
    o.command = Command::kDevices;
  } else if (w == "status") {
    o.command = Command::kStatus;
  } else if (w == "resync") {
    o.command = Command::kResync;
  } else if (w == "report") {
    o.command = Command::kReport;
  } else if (w == "watch") {
    o.command = Command::kWatch;
  } else if (w == "siren-test") {
    if (words.size() < 2) {
      if (o.help) return o;  // program help
      return Status::Error("siren-test needs 'run' or 'report'");
    }
    used = 2;
    if (words[1] == "run") {
      o.command = Command::kSirenTestRun;
    } else if (words[1] == "report") {
      o.command = Command::kSirenTestReport;
    } else {
      return Status::Error("unknown siren-test command \"" + words[1] + "\"");
    }
  } else {
    return Status::Error("unknown command \"" + w + "\"");
  }
  if (words.size() > used) return Status::Error("unexpected argument \"" + words[used] + "\"");

  if (!run_options.empty() && o.command != Command::kSirenTestRun) {
    return Status::Error("option " + run_options.begin()->first + " belongs to 'siren-test run'");
  }
  if (o.wait && o.command != Command::kReport) {
    return Status::Error("option --wait belongs to 'report'");
  }
  if (!o.sites.empty() && o.command != Command::kWatch && o.command != Command::kDevices) {
    return Status::Error("option --sites belongs to 'watch' and 'devices'");
  }
  // Values travel as 64-bit integers; the service reads the low 32 bits.
  constexpr int64_t kMax = INT32_MAX;
  for (const auto& [name, text] : run_options) {
    auto n = ParseInt(name, text, 0, name == "--mode" ? CliOptions::kMaxMode : kMax);
    if (!n.ok()) return n.status();
    if (name == "--mode") {
      o.mode = *n;
    } else if (name == "--global-timeout") {
      o.global_timeout = *n;
    } else {
      o.no_activity_timeout = *n;
    }
  }
  if (!o.keyfile.empty() && o.certfile.empty()) {
    return Status::Error("--key needs --cert");
  }
  if (!o.certfile.empty() && o.keyfile.empty()) {
    return Status::Error("--cert needs --key");
  }
  if (!o.certfile.empty() && o.cafile.empty()) {
    return Status::Error("--cert and --key need --cafile");
  }
  return o;
}

}  // namespace waryfox::cli
