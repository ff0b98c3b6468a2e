#include "app/Config.h"

#include <cctype>
#include <iostream>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "client/HttpSender.h"
#include "metrics/ListenAddress.h"
#include "util/FileAccess.h"
#include "velmkit/TopicCheck.h"

namespace waryfox::app {

namespace {

using Json = nlohmann::ordered_json;
using util::Status;

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

const char* TypeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::object:
      return "object";
    case Json::value_t::array:
      return "array";
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number";
    default:
      return "value";
  }
}

Status WrongType(const std::string& key, const char* want, const Json& v) {
  std::string got = TypeName(v);
  if (v.is_number()) got += " " + v.dump();
  return Status::Error(fmt::format("config key \"{}\": expected {}, got {}", key, want, got));
}

// A JSON null leaves a field as it is, like an absent key.
Status ReadString(const Json& v, const std::string& key, std::string* out) {
  if (v.is_null()) return Status::OK();
  if (!v.is_string()) return WrongType(key, "a string", v);
  *out = v.get<std::string>();
  return Status::OK();
}

Status ReadInt32(const Json& v, const std::string& key, bool period, int32_t* out) {
  if (v.is_null()) return Status::OK();
  if (!v.is_number_integer()) return WrongType(key, "an integer", v);
  bool in_range;
  int64_t n = 0;
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    in_range = u <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max());
    n = static_cast<int64_t>(u);
  } else {
    n = v.get<int64_t>();
    in_range = n >= std::numeric_limits<int32_t>::min() && n <= std::numeric_limits<int32_t>::max();
  }
  if (!in_range) {
    return Status::Error(fmt::format(
        "config key \"{}\": {} is outside the signed 32-bit integer range", key, v.dump()));
  }
  if (period && n < 0) {
    return Status::Error(
        fmt::format("config key \"{}\": {} is negative; a period cannot be negative", key, n));
  }
  *out = static_cast<int32_t>(n);
  return Status::OK();
}

Status ReadBool(const Json& v, const std::string& key, bool* out) {
  if (v.is_null()) return Status::OK();
  if (!v.is_boolean()) return WrongType(key, "true or false", v);
  *out = v.get<bool>();
  return Status::OK();
}

Status ReadStrings(const Json& v, const std::string& key, std::vector<std::string>* out) {
  out->clear();
  if (v.is_null()) return Status::OK();
  if (!v.is_array()) return WrongType(key, "an array of strings", v);
  for (size_t i = 0; i < v.size(); i++) {
    std::string s;
    Status st = ReadString(v[i], fmt::format("{}[{}]", key, i), &s);
    if (!st.ok()) return st;
    out->push_back(std::move(s));
  }
  return Status::OK();
}

Status ReadPolicies(const Json& v, const std::string& key,
                    std::vector<ProductMonitoringPolicy>* out) {
  out->clear();
  if (v.is_null()) return Status::OK();
  if (!v.is_array()) return WrongType(key, "an array of objects", v);
  for (size_t i = 0; i < v.size(); i++) {
    const Json& item = v[i];
    std::string item_key = fmt::format("{}[{}]", key, i);
    ProductMonitoringPolicy p;
    if (!item.is_null() && !item.is_object()) return WrongType(item_key, "an object", item);
    if (item.is_object()) {
      for (const auto& [k, val] : item.items()) {
        Status st;
        if (EqualFold(k, "ProductHash"))
          st = ReadString(val, item_key + "." + k, &p.ProductHash);
        else if (EqualFold(k, "MonitoringType"))
          st = ReadString(val, item_key + "." + k, &p.MonitoringType);
        if (!st.ok()) return st;
      }
    }
    out->push_back(std::move(p));
  }
  return Status::OK();
}

// One string or a list of them.
Status ReadStringOrStrings(const Json& v, const std::string& key, std::vector<std::string>* out) {
  if (v.is_string()) {
    *out = {v.get<std::string>()};
    return Status::OK();
  }
  if (!v.is_null() && !v.is_array()) return WrongType(key, "a string or an array of strings", v);
  return ReadStrings(v, key, out);
}

enum class Kind { kString, kCount, kPeriod, kStrings, kPolicies, kFlag, kUrls };

struct Field {
  const char* name;
  Kind kind;
  std::string Config::*str = nullptr;
  int32_t Config::*num = nullptr;
  bool Config::*flag = nullptr;
};

Field S(const char* name, std::string Config::*m) { return {name, Kind::kString, m, nullptr}; }
Field N(const char* name, int32_t Config::*m) { return {name, Kind::kCount, nullptr, m}; }
Field P(const char* name, int32_t Config::*m) { return {name, Kind::kPeriod, nullptr, m}; }

const std::vector<Field>& Fields() {
  static const std::vector<Field> fields = {
      S("MqttServerURI", &Config::MqttServerURI),
      S("MqttUsername", &Config::MqttUsername),
      S("MqttPassword", &Config::MqttPassword),
      S("MqttClientId", &Config::MqttClientId),
      {"Subscriptions", Kind::kStrings},
      S("LogFile", &Config::LogFile),
      S("LogLevel", &Config::LogLevel),
      N("MaxPingRetries", &Config::MaxPingRetries),
      P("DeviceProbeInterval", &Config::DeviceProbeInterval),
      P("DeviceStatusReportInterval", &Config::DeviceStatusReportInterval),
      P("BatteryReportInterval", &Config::BatteryReportInterval),
      P("PingInterval", &Config::PingInterval),
      P("PingTimeout", &Config::PingTimeout),
      P("SmokeSensorLost60minThreshold", &Config::SmokeSensorLost60minThreshold),
      P("SmokeSensorLost3hThreshold", &Config::SmokeSensorLost3hThreshold),
      P("SmokeSensorLost12hThreshold", &Config::SmokeSensorLost12hThreshold),
      P("SmokeSensorLost24hThreshold", &Config::SmokeSensorLost24hThreshold),
      P("ZwDeviceSyncInterval", &Config::ZwDeviceSyncInterval),
      P("NexusDeviceSyncInterval", &Config::NexusDeviceSyncInterval),
      P("ZigBeeDeviceSyncInterval", &Config::ZigBeeDeviceSyncInterval),
      S("SiteId", &Config::SiteId),
      S("SiteDataLocation", &Config::SiteDataLocation),
      {"CustomProductMonitoringPolicies", Kind::kPolicies},
      P("DiskFlushInterval", &Config::DiskFlushInterval),
      S("PacingMode", &Config::PacingMode),
      P("ProbeGap", &Config::ProbeGap),
      P("MaxReconnectInterval", &Config::MaxReconnectInterval),
      S("AvailabilityTopic", &Config::AvailabilityTopic),
      S("MetricsListen", &Config::MetricsListen),
      {"MetricsPerDevice", Kind::kFlag, nullptr, nullptr, &Config::MetricsPerDevice},
      {"AlertmanagerURL", Kind::kUrls},
      S("HomeAssistantDiscovery", &Config::HomeAssistantDiscovery),
  };
  return fields;
}

Status ReadField(const Field& f, const Json& v, const std::string& key, Config* c) {
  switch (f.kind) {
    case Kind::kString:
      return ReadString(v, key, &(c->*f.str));
    case Kind::kCount:
      return ReadInt32(v, key, false, &(c->*f.num));
    case Kind::kPeriod:
      return ReadInt32(v, key, true, &(c->*f.num));
    case Kind::kStrings:
      return ReadStrings(v, key, &c->Subscriptions);
    case Kind::kPolicies:
      return ReadPolicies(v, key, &c->CustomProductMonitoringPolicies);
    case Kind::kFlag:
      return ReadBool(v, key, &(c->*f.flag));
    case Kind::kUrls:
      return ReadStringOrStrings(v, key, &c->AlertmanagerURL);
  }
  return Status::OK();
}

// Why `prefix` cannot be the availability prefix, or OK. The service clears
// retained messages under it, so it must be a plain topic of its own: no
// empty level, not a system ("$") or absolute ("/") topic, no wildcard,
// and nothing under the hub's own topics ("pt:...").
Status CheckAvailabilityPrefix(std::string_view prefix) {
  if (prefix.starts_with('/')) return Status::Error("starts with \"/\"");
  if (prefix.starts_with('$')) return Status::Error("starts with \"$\"");
  if (prefix.ends_with('/')) return Status::Error("ends with \"/\"");
  if (prefix.find("//") != std::string_view::npos) return Status::Error("has an empty level");
  if (Status topic = velmkit::CheckPublishTopic(std::string(prefix)); !topic.ok()) return topic;
  for (size_t start = 0; start <= prefix.size();) {
    size_t end = prefix.find('/', start);
    if (end == std::string_view::npos) end = prefix.size();
    if (prefix.substr(start, end - start).starts_with("pt:")) {
      return Status::Error(
          "lies under a hub topic (\"pt:\"); choose a prefix of the service's own");
    }
    start = end + 1;
  }
  return Status::OK();
}

// Why `url` cannot be an Alertmanager's base URL, or OK.
Status CheckAlertmanagerUrl(const std::string& url) {
  size_t host = url.starts_with("http://") ? 7 : url.starts_with("https://") ? 8 : 0;
  if (host == 0) return Status::Error("expected an http:// or https:// URL");
  if (host == url.size() || url[host] == '/') return Status::Error("has no host");
  for (char ch : url) {
    if (static_cast<unsigned char>(ch) <= ' ')
      return Status::Error("contains a space or a control character");
  }
  return Status::OK();
}

// The problems of the keys that expose the service's state: the
// availability topic prefix, the metrics listen address, the
// Alertmanager URLs and the Home Assistant discovery prefix (which needs
// the availability messages).
std::vector<std::string> ExposureProblems(const Config& config) {
  std::vector<std::string> problems;
  if (!config.AvailabilityTopic.empty()) {
    Status topic = CheckAvailabilityPrefix(config.AvailabilityTopic);
    if (!topic.ok()) {
      problems.push_back(fmt::format("config key \"AvailabilityTopic\": {}", topic.message()));
    }
  }
  if (!config.MetricsListen.empty()) {
    auto address = metrics::ParseListenAddress(config.MetricsListen);
    if (!address.ok()) {
      problems.push_back(
          fmt::format("config key \"MetricsListen\": {}", address.status().message()));
    }
  }
  for (size_t i = 0; i < config.AlertmanagerURL.size(); i++) {
    if (Status url = CheckAlertmanagerUrl(config.AlertmanagerURL[i]); !url.ok()) {
      problems.push_back(fmt::format("config key \"AlertmanagerURL\": {} {}",
                                     client::MaskUrl(config.AlertmanagerURL[i]), url.message()));
    }
  }
  if (!config.HomeAssistantDiscovery.empty()) {
    Status prefix = CheckAvailabilityPrefix(config.HomeAssistantDiscovery);
    if (!prefix.ok()) {
      problems.push_back(
          fmt::format("config key \"HomeAssistantDiscovery\": {}", prefix.message()));
    } else if (config.AvailabilityTopic.empty()) {
      problems.push_back(
          "config key \"HomeAssistantDiscovery\": needs \"AvailabilityTopic\" (the entities "
          "read the availability messages)");
    }
  }
  return problems;
}

}  // namespace

void ApplyDefaults(Config& c) {
  auto def = [](int32_t& v, int32_t d) {
    if (v == 0) v = d;
  };
  def(c.BatteryReportInterval, 720);
  def(c.PingInterval, 180);
  def(c.PingTimeout, 30);
  def(c.SmokeSensorLost60minThreshold, 60);
  def(c.SmokeSensorLost3hThreshold, 180);
  def(c.SmokeSensorLost12hThreshold, 720);
  def(c.SmokeSensorLost24hThreshold, 1440);
  def(c.DiskFlushInterval, 60);
  def(c.ProbeGap, 5);
  def(c.MaxReconnectInterval, 30);
  if (c.PacingMode.empty()) c.PacingMode = std::string(kPacingEveryRule);
}

util::Result<Config> ParseConfig(std::string_view text) {
  std::vector<std::string> problems;
  auto config = ParseConfig(text, &problems);
  if (!config.ok()) return config;
  if (!problems.empty()) return Status::Error(problems.front());
  return config;
}

util::Result<Config> ParseConfig(std::string_view text, std::vector<std::string>* key_problems) {
  Json doc;
  try {
    doc = Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    // e.what() reads "[json.exception.parse_error.101] parse error at ...".
    std::string what = e.what();
    if (size_t end = what.find("] "); what.starts_with("[json.") && end != std::string::npos)
      what = what.substr(end + 2);
    return Status::Error("invalid JSON: " + what);
  }
  if (!doc.is_object()) {
    return Status::Error(fmt::format("configuration must be a JSON object, got {}", TypeName(doc)));
  }
  Config config;
  try {
    for (const auto& [key, value] : doc.items()) {
      for (const Field& f : Fields()) {
        if (!EqualFold(key, f.name)) continue;
        Status st = ReadField(f, value, key, &config);
        if (!st.ok()) key_problems->push_back(st.message());
        break;
      }
    }
  } catch (const std::exception& e) {
    return Status::Error(std::string("reading configuration: ") + e.what());
  }
  if (!config.PacingMode.empty() && config.PacingMode != kPacingEveryRule &&
      config.PacingMode != kPacingProbes && config.PacingMode != kPacingRadioQueue) {
    key_problems->push_back(
        fmt::format("config key \"PacingMode\": expected \"{}\", \"{}\" or \"{}\", got \"{}\"",
                    kPacingEveryRule, kPacingProbes, kPacingRadioQueue, config.PacingMode));
  }

  for (const auto& [key, value] : doc.items()) {
    // Set but empty: a mistake, not the way to publish no availability.
    if (EqualFold(key, "AvailabilityTopic") && value.is_string() &&
        value.get_ref<const std::string&>().empty()) {
      key_problems->push_back(
          "config key \"AvailabilityTopic\": is empty (leave the key out to publish no "
          "availability)");
    }
  }
  for (const std::string& problem : ExposureProblems(config)) key_problems->push_back(problem);
  return config;
}

std::vector<std::string_view> ConfigKeyNames() {
  std::vector<std::string_view> names;
  for (const Field& f : Fields()) names.push_back(f.name);
  return names;
}

util::Result<Config> LoadConfig(const std::string& path, std::ostream& out) {
  if (path.empty()) return Status::Error("config file location is not set");
  out << "Loading configs from file : " << path << "\n";
  out.flush();
  auto text = util::ReadFile(path);
  if (!text.ok()) return text.status();
  auto config = ParseConfig(*text);
  if (!config.ok()) return config.status();
  ApplyDefaults(*config);
  return config;
}

util::Result<Config> InitConfiguration(const CommandLine& command_line) {
  switch (command_line.outcome) {
    case CommandLine::Outcome::kHelp:
      return Status::Error("the usage was asked for");
    case CommandLine::Outcome::kVersion:
      return Status::Error("the version was asked for");
    case CommandLine::Outcome::kError:
      return Status::Error(command_line.error);
    case CommandLine::Outcome::kRun:
      break;
  }
  return LoadConfig(command_line.config_path, std::cout);
}

std::string Config::ToString() const {
  std::string subs, policies, alertmanagers;
  for (const auto& s : Subscriptions) subs += (subs.empty() ? "" : " ") + s;
  for (const auto& u : AlertmanagerURL)
    alertmanagers += (alertmanagers.empty() ? "" : " ") + client::MaskUrl(u);
  for (const auto& p : CustomProductMonitoringPolicies)
    policies += fmt::format("{}{{ProductHash:{} MonitoringType:{}}}", policies.empty() ? "" : " ",
                            p.ProductHash, p.MonitoringType);
  return fmt::format(
      "{{MqttServerURI:{} MqttUsername:{} MqttPassword:{} MqttClientId:{} Subscriptions:[{}] "
      "LogFile:{} LogLevel:{} MaxPingRetries:{} DeviceProbeInterval:{} "
      "DeviceStatusReportInterval:{} BatteryReportInterval:{} PingInterval:{} PingTimeout:{} "
      "SmokeSensorLost60minThreshold:{} SmokeSensorLost3hThreshold:{} "
      "SmokeSensorLost12hThreshold:{} SmokeSensorLost24hThreshold:{} ZwDeviceSyncInterval:{} "
      "NexusDeviceSyncInterval:{} ZigBeeDeviceSyncInterval:{} SiteId:{} SiteDataLocation:{} "
      "CustomProductMonitoringPolicies:[{}] DiskFlushInterval:{} PacingMode:{} "
      "ProbeGap:{} MaxReconnectInterval:{} AvailabilityTopic:{} MetricsListen:{} "
      "MetricsPerDevice:{} AlertmanagerURL:[{}] HomeAssistantDiscovery:{}}}",
      MqttServerURI, MqttUsername, MqttPassword.empty() ? "" : "******", MqttClientId, subs,
      LogFile, LogLevel, MaxPingRetries, DeviceProbeInterval, DeviceStatusReportInterval,
      BatteryReportInterval, PingInterval, PingTimeout, SmokeSensorLost60minThreshold,
      SmokeSensorLost3hThreshold, SmokeSensorLost12hThreshold, SmokeSensorLost24hThreshold,
      ZwDeviceSyncInterval, NexusDeviceSyncInterval, ZigBeeDeviceSyncInterval, SiteId,
      SiteDataLocation, policies, DiskFlushInterval, PacingMode, ProbeGap, MaxReconnectInterval,
      AvailabilityTopic, MetricsListen, MetricsPerDevice, alertmanagers, HomeAssistantDiscovery);
}

}  // namespace waryfox::app
