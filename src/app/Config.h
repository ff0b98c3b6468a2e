// Config: the service configuration, read once at start from one JSON file
// (its path given with -c) and shared by pointer with every module. Keys are
// the field names below, matched ignoring letter case; unknown keys are
// ignored. Units: minutes for the ping, battery, report, sync and smoke
// sensor intervals and thresholds; seconds for DeviceProbeInterval,
// PingTimeout and DiskFlushInterval. A zero value means "use the default":
// ApplyDefaults fills the defaults at load; the loops' periods keep their
// zero and get theirs from kUseDefaults when they become engine settings.
//
// Thread-safety: written only during start-up; read without locks after.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "app/CommandLine.h"
#include "db/ProductMonitoringPolicy.h"
#include "util/Result.h"

namespace waryfox::app {

using db::ProductMonitoringPolicy;

// The values of the PacingMode key.
inline constexpr std::string_view kPacingEveryRule = "every-rule";
inline constexpr std::string_view kPacingProbes = "probes";
inline constexpr std::string_view kPacingRadioQueue = "radio-queue";

struct Config {
  std::string MqttServerURI;
  std::string MqttUsername;
  std::string MqttPassword;  // never logged; ToString masks it
  std::string MqttClientId;
  std::vector<std::string> Subscriptions;
  std::string LogFile;   // empty: standard error
  std::string LogLevel;  // "debug" or "error" (any case); anything else info
  int32_t MaxPingRetries = 0;
  int32_t DeviceProbeInterval = 0;            // seconds; 10 at load
  int32_t DeviceStatusReportInterval = 0;     // minutes; 60 at load
  int32_t BatteryReportInterval = 0;          // minutes; 720 at load
  int32_t PingInterval = 0;                   // minutes; 180 at load
  int32_t PingTimeout = 0;                    // seconds; 30 at load
  int32_t SmokeSensorLost60minThreshold = 0;  // minutes; 60 at load
  int32_t SmokeSensorLost3hThreshold = 0;     // minutes; 180 at load
  int32_t SmokeSensorLost12hThreshold = 0;    // minutes; 720 at load
  int32_t SmokeSensorLost24hThreshold = 0;    // minutes; 1440 at load
  int32_t ZwDeviceSyncInterval = 0;           // minutes; 720 at load
  int32_t NexusDeviceSyncInterval = 0;        // minutes; 5 at load
  int32_t ZigBeeDeviceSyncInterval = 0;       // minutes; 15 at load
  std::string SiteId;                         // replaced at start by the site-id file's contents
  std::string SiteDataLocation;
  std::vector<ProductMonitoringPolicy> CustomProductMonitoringPolicies;
  int32_t DiskFlushInterval = 0;  // seconds; 60 at load
  // How probes are paced: "every-rule" (the checking loop pauses 5 seconds
  // after every executed rule; the load default), "probes" (only after a
  // rule that sent a ping or a battery request) or "radio-queue" (the loop
  // never pauses; probes wait in one queue, sent ProbeGap apart). Any other
  // value is refused.
  std::string PacingMode;
  // Under "radio-queue": the least time between two probes, in whole
  // seconds (so never below 1); 5 at load.
  int32_t ProbeGap = 0;
  // The longest wait, in seconds, between two attempts to reconnect to a
  // lost broker (the waits double from 1 s up to it): the daemon is back on
  // the bus at most this long after the broker is; 30 at load.
  int32_t MaxReconnectInterval = 0;
  // Prefix of the retained availability topics (<prefix>/<technology>/
  // <address>, <prefix>/service); empty: none are published. A topic one
  // may publish to: no wildcard, no "/" at its end.
  std::string AvailabilityTopic;
  // Where the metrics and health listener binds, "127.0.0.1:9780" (see
  // metrics::ParseListenAddress); empty: no listener.
  std::string MetricsListen;
  // Whether /metrics also has two series per device (its connection and
  // its last contact); off by default, a hub's size in series.
  bool MetricsPerDevice = false;
  // The Alertmanagers each alert is posted to: base URLs
  // ("http://127.0.0.1:9093"; the file may give one string or a list, as
  // for the nodes of one cluster); empty: none. http or https only; a
  // login in the URL is never logged.
  std::vector<std::string> AlertmanagerURL;
  // Home Assistant's MQTT discovery prefix ("homeassistant"): each device's
  // discovery message goes under it, reading the availability messages
  // (AvailabilityTopic must be set); empty: no discovery.
  std::string HomeAssistantDiscovery;

  bool operator==(const Config&) const = default;

  // All fields with their names, the password and URL logins masked, for
  // log lines.
  std::string ToString() const;
};

// Replaces a zero value by its default at load: BatteryReportInterval 720,
// PingInterval 180, PingTimeout 30, the smoke sensor thresholds 60, 180, 720
// and 1440, DiskFlushInterval 60, ProbeGap 5, MaxReconnectInterval 30; an
// empty PacingMode by
// "every-rule".
void ApplyDefaults(Config& config);

// The defaults of the loops' periods, applied at use: these keys keep the
// file's zero in the record, and EngineSettings, their one reader, takes
// the default instead. Together with ApplyDefaults, every default there is.
struct UseDefaults {
  int32_t DeviceProbeInterval = 10;         // seconds
  int32_t DeviceStatusReportInterval = 60;  // minutes
  int32_t ZwDeviceSyncInterval = 720;       // minutes
  int32_t NexusDeviceSyncInterval = 5;      // minutes
  int32_t ZigBeeDeviceSyncInterval = 15;    // minutes
};
inline constexpr UseDefaults kUseDefaults{};

// Parses a configuration JSON object into a fresh, zeroed Config (no
// defaults applied). Fails on invalid JSON, a top-level value that is not
// an object, a value of the wrong JSON type or outside the signed 32-bit
// range, a negative period value, a PacingMode other than "every-rule",
// "probes" or "radio-queue", an AvailabilityTopic one cannot publish under, a
// MetricsListen that is not an address to listen on and an AlertmanagerURL
// that is not an http or https URL; the message names the key.
util::Result<Config> ParseConfig(std::string_view json);
// The same, reading every key: a key with a bad value adds its one-line
// problem to `key_problems` and keeps its zero value; only a text that is
// not a JSON object fails.
util::Result<Config> ParseConfig(std::string_view json, std::vector<std::string>* key_problems);

// The keys of the configuration file, spelled as the fields above.
std::vector<std::string_view> ConfigKeyNames();

// Loads the configuration at `path`: fails with "config file location is
// not set" when it is empty; otherwise writes "Loading configs from file : "
// and the path to `out`, reads and parses the file and applies the defaults.
util::Result<Config> LoadConfig(const std::string& path, std::ostream& out);

// Loads the file the command line names with -c, announcing it on standard
// output (LoadConfig). A command line that asks for no run (the usage, the
// version, a malformed one: see CommandLine::Outcome) gives an error that
// names its outcome; the program shows the usage, the version or the
// command-line error itself and chooses its exit status from the outcome.
util::Result<Config> InitConfiguration(const CommandLine& command_line);

}  // namespace waryfox::app
