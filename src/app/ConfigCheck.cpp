#include "app/ConfigCheck.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "app/SiteId.h"
#include "util/File.h"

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

std::vector<std::string> CheckConfig(const Config& config) {
  std::vector<std::string> problems;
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
  if (config.SiteDataLocation.empty()) {
    problems.push_back(
        KeyProblem("SiteDataLocation", "not set: the service runs without a site id"));
  } else if (auto id = ReadSiteId(config); !id.ok()) {
    problems.push_back(
        KeyProblem("SiteDataLocation", "cannot read the site-id file: " + id.status().message()));
  }
  return problems;
}

std::vector<std::string> CheckConfigFile(const std::string& path) {
  if (path.empty()) return {"config file location is not set"};
  auto text = util::ReadFile(path);
  if (!text.ok()) return {"cannot read the configuration: " + text.status().message()};
  std::vector<std::string> problems;
  auto config = ParseConfig(*text, &problems);
  if (!config.ok()) return {config.status().message()};
  ApplyDefaults(*config);
  for (std::string& p : CheckConfig(*config)) problems.push_back(std::move(p));
  return problems;
}

}  // namespace waryfox::app
