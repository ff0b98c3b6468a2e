#include "app/ConfigCheck.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/SiteId.h"
#include "metrics/ListenAddress.h"
#include "util/FileAccess.h"

namespace waryfox::app {
namespace {

namespace fs = std::filesystem;

std::string KeyProblem(std::string_view key, const std::string& what) {
  return fmt::format("config key \"{}\": {}", key, what);
}

// Whether the log file can be opened for appending, creating its folders
// as the logger does; the reason when not.
std::string LogFileProblem(const std::string& path) {
  std::error_code ec;
  fs::path file(path);
  if (fs::exists(file, ec)) {
    if (fs::is_directory(file, ec)) return path + " is a folder";
    if (::access(path.c_str(), W_OK) != 0)
      return "cannot write " + path + ": " + std::strerror(errno);
    return "";
  }
  // The nearest folder that exists must let the missing ones be made.
  fs::path dir = file.parent_path();
  if (dir.empty()) dir = ".";
  while (!fs::exists(dir, ec) && dir.has_parent_path() && dir.parent_path() != dir) {
    dir = dir.parent_path();
  }
  if (!fs::is_directory(dir, ec)) {
    return "the log folder " + file.parent_path().string() + " cannot be made: " + dir.string() +
           " is not a folder";
  }
  if (::access(dir.c_str(), W_OK | X_OK) != 0) {
    return "cannot create the log file in " + dir.string() + ": " + std::strerror(errno);
  }
  return "";
}

// The broker address as the MQTT client library takes it:
// [scheme://]host[:port], with a scheme it knows.
std::string ServerUriProblem(const std::string& uri) {
  if (uri.empty()) return "not set: the service cannot reach the broker";
  std::string_view rest = uri;
  if (size_t at = rest.find("://"); at != std::string_view::npos) {
    std::string_view scheme = rest.substr(0, at);
    if (scheme != "tcp" && scheme != "ssl" && scheme != "mqtt" && scheme != "mqtts" &&
        scheme != "ws" && scheme != "wss") {
      return fmt::format("unknown scheme \"{}\" in \"{}\" (tcp, ssl, mqtt, mqtts, ws, wss)", scheme,
                         uri);
    }
    rest = rest.substr(at + 3);
  }
  rest = rest.substr(0, rest.find('/'));
  std::string_view host = rest;
  if (size_t colon = rest.rfind(':');
      colon != std::string_view::npos && rest.find(']', colon) == std::string_view::npos) {
    host = rest.substr(0, colon);
    std::string_view port = rest.substr(colon + 1);
    int n = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
    if (port.empty() || ec != std::errc() || end != port.data() + port.size() || n < 1 ||
        n > 65535) {
      return fmt::format("bad port \"{}\" in \"{}\"", port, uri);
    }
  }
  if (host.empty()) return fmt::format("no host in \"{}\"", uri);
  return "";
}

// Letters to insert, delete or change to turn `a` into `b`, letter case
// ignored.
size_t EditDistance(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return std::tolower(static_cast<unsigned char>(c)); };
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); j++) row[j] = j;
  for (size_t i = 1; i <= a.size(); i++) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); j++) {
      size_t above = row[j];
      row[j] = std::min(
          {row[j] + 1, row[j - 1] + 1, diagonal + (lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// The top-level keys of the file that name no configuration key.
std::vector<std::string> UnknownKeyWarnings(std::string_view text) {
  std::vector<std::string> warnings;
  nlohmann::ordered_json doc =
      nlohmann::ordered_json::parse(text.begin(), text.end(), nullptr, false);
  if (!doc.is_object()) return warnings;
  const std::vector<std::string_view> names = ConfigKeyNames();
  for (const auto& [key, value] : doc.items()) {
    if (std::any_of(names.begin(), names.end(), [&key = key](std::string_view name) {
          return name.size() == key.size() && EditDistance(key, name) == 0;
        })) {
      continue;
    }
    std::string_view closest = ClosestConfigKey(key);
    warnings.push_back(
        KeyProblem(key, fmt::format("not a known key, ignored (the closest is \"{}\")", closest)));
  }
  return warnings;
}

bool KnownLogLevel(std::string_view level) {
  std::string lower(level);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower == "debug" || lower == "info" || lower == "error";
}

}  // namespace

std::string TopicFilterProblem(std::string_view filter) {
  if (filter.empty()) return "an empty topic";
  if (filter.size() > 65535) return "longer than 65535 bytes";
  if (filter.find('\0') != std::string_view::npos) return "holds a NUL character";
  size_t start = 0;
  while (true) {
    size_t end = filter.find('/', start);
    std::string_view level =
        filter.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (level.find('#') != std::string_view::npos &&
        (level != "#" || end != std::string_view::npos)) {
      return "\"#\" may only be the whole last level";
    }
    if (level.find('+') != std::string_view::npos && level != "+") {
      return "\"+\" must be a whole level";
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return "";
}

std::string_view ClosestConfigKey(std::string_view key) {
  // Keys are short: the first letters of a long one decide, which keeps the
  // comparison cheap whatever the file holds.
  const std::string_view probe = key.substr(0, 64);
  std::string_view closest;
  size_t best = std::string_view::npos;
  for (std::string_view name : ConfigKeyNames()) {
    size_t d = EditDistance(probe, name);
    if (d < best) {
      best = d;
      closest = name;
    }
  }
  return closest;
}

ConfigFindings CheckConfig(const Config& config) {
  ConfigFindings findings;
  std::vector<std::string>& problems = findings.errors;
  if (std::string why = ServerUriProblem(config.MqttServerURI); !why.empty()) {
    problems.push_back(KeyProblem("MqttServerURI", why));
  }
  for (size_t i = 0; i < config.Subscriptions.size(); i++) {
    const std::string& topic = config.Subscriptions[i];
    if (std::string why = TopicFilterProblem(topic); !why.empty()) {
      problems.push_back(KeyProblem(fmt::format("Subscriptions[{}]", i),
                                    fmt::format("\"{}\" is not a topic filter: {}", topic, why)));
    }
  }
  if (!config.LogFile.empty()) {
    if (std::string why = LogFileProblem(config.LogFile); !why.empty()) {
      problems.push_back(KeyProblem("LogFile", why));
    }
  }
  // A listen address that does not parse is already a key problem.
  if (auto address = metrics::ParseListenAddress(config.MetricsListen);
      !config.MetricsListen.empty() && address.ok()) {
    const std::string why = metrics::BindProblem(*address);
    if (!why.empty() && metrics::ServedByWaryfox(*address)) {
      // The running service, most likely, whose configuration is checked
      // before a restart.
      findings.warnings.push_back(
          KeyProblem("MetricsListen", address->ToString() +
                                          " is in use by a running waryfox: a second service on "
                                          "this configuration could not start"));
    } else if (!why.empty()) {
      problems.push_back(
          KeyProblem("MetricsListen", "cannot listen on " + address->ToString() + ": " + why));
    }
  }
  // The service starts without these.
  std::vector<std::string>& warnings = findings.warnings;
  if (!config.LogLevel.empty() && !KnownLogLevel(config.LogLevel)) {
    warnings.push_back(KeyProblem(
        "LogLevel", fmt::format("\"{}\" is not debug, info or error: the service logs at info",
                                config.LogLevel)));
  }
  if (config.SiteDataLocation.empty()) {
    warnings.push_back(
        KeyProblem("SiteDataLocation", "not set: the service runs without a site id"));
  } else if (auto id = ReadSiteId(config); !id.ok()) {
    warnings.push_back(
        KeyProblem("SiteDataLocation", "cannot read the site-id file: " + id.status().message() +
                                           "; the service runs without a site id"));
  }
  return findings;
}

ConfigFindings CheckConfigFile(const std::string& path) {
  if (path.empty()) return {{"config file location is not set"}, {}};
  auto text = util::ReadFile(path);
  if (!text.ok()) return {{"cannot read the configuration: " + text.status().message()}, {}};
  ConfigFindings findings;
  auto config = ParseConfig(*text, &findings.errors);
  if (!config.ok()) return {{config.status().message()}, {}};
  findings.warnings = UnknownKeyWarnings(*text);
  ApplyDefaults(*config);
  ConfigFindings more = CheckConfig(*config);
  for (std::string& e : more.errors) findings.errors.push_back(std::move(e));
  for (std::string& w : more.warnings) findings.warnings.push_back(std::move(w));
  return findings;
}

}  // namespace waryfox::app
