#include "app/Config.h"

#include <chrono>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "app/CommandLine.h"
#include "app/EngineSettings.h"
#include "tests/support/TempDir.h"

namespace waryfox::app {
namespace {

using testsupport::TempDir;

TEST(ConfigTest, ReadsEveryKeyIgnoringCaseAndUnknownKeys) {
  auto c = ParseConfig(R"({
    "MqttServerURI": "tcp://localhost:1883", "mqttusername": "user", "MQTTPASSWORD": "secret",
    "MqttClientId": "wf", "subscriptions": ["pt:j1/mt:evt/#", "pt:j1/mt:cmd/#"],
    "LogFile": "/var/log/waryfox.log", "LogLevel": "DEBUG", "MaxPingRetries": -1,
    "DeviceProbeInterval": 10, "DeviceStatusReportInterval": 60, "BatteryReportInterval": 2147483647,
    "PingInterval": 5, "PingTimeout": 31, "SmokeSensorLost60minThreshold": 61,
    "SmokeSensorLost3hThreshold": 181, "SmokeSensorLost12hThreshold": 721,
    "SmokeSensorLost24hThreshold": 1441, "ZwDeviceSyncInterval": 1, "NexusDeviceSyncInterval": 2,
    "ZigBeeDeviceSyncInterval": 3, "SiteId": "ignored later", "SiteDataLocation": "/data/site",
    "CustomProductMonitoringPolicies": [{"producthash": "zw_1_2_3", "MonitoringType": "ping",
                                         "Extra": 1}, null],
    "DiskFlushInterval": 0, "NoSuchKey": {"nested": [1, 2]}, "Comment": "x"
  })");
  ASSERT_TRUE(c.ok()) << c.status().message();
  Config want;
  want.MqttServerURI = "tcp://localhost:1883";
  want.MqttUsername = "user";
  want.MqttPassword = "secret";
  want.MqttClientId = "wf";
  want.Subscriptions = {"pt:j1/mt:evt/#", "pt:j1/mt:cmd/#"};
  want.LogFile = "/var/log/waryfox.log";
  want.LogLevel = "DEBUG";
  want.MaxPingRetries = -1;
  want.DeviceProbeInterval = 10;
  want.DeviceStatusReportInterval = 60;
  want.BatteryReportInterval = 2147483647;
  want.PingInterval = 5;
  want.PingTimeout = 31;
  want.SmokeSensorLost60minThreshold = 61;
  want.SmokeSensorLost3hThreshold = 181;
  want.SmokeSensorLost12hThreshold = 721;
  want.SmokeSensorLost24hThreshold = 1441;
  want.ZwDeviceSyncInterval = 1;
  want.NexusDeviceSyncInterval = 2;
  want.ZigBeeDeviceSyncInterval = 3;
  want.SiteId = "ignored later";
  want.SiteDataLocation = "/data/site";
  want.CustomProductMonitoringPolicies = {{"zw_1_2_3", "ping"}, {}};
  EXPECT_EQ(*c, want);
  // Nothing is defaulted by the parser itself.
  EXPECT_EQ(c->DiskFlushInterval, 0);
}

TEST(ConfigTest, NullValuesAndLaterKeysBehaveLikeJson) {
  // A null leaves the field zero; of two spellings of one key, the later wins.
  auto c = ParseConfig(R"({"PingInterval": null, "LogFile": null, "Subscriptions": null,
                           "pinginterval": 7, "PINGINTERVAL": 9, "pingtimeout": -0})");
  ASSERT_TRUE(c.ok()) << c.status().message();
  EXPECT_EQ(c->PingInterval, 9);
  EXPECT_EQ(c->PingTimeout, 0);
  EXPECT_EQ(c->LogFile, "");
  EXPECT_TRUE(c->Subscriptions.empty());
}

TEST(ConfigTest, RejectsBadValuesNamingTheKey) {
  struct Case {
    const char* json;
    const char* want;  // expected substring of the error
  } cases[] = {
      {R"({"PingInterval": "180"})",
       R"(config key "PingInterval": expected an integer, got string)"},
      {R"({"PingInterval": 1.5})", R"("PingInterval": expected an integer, got number 1.5)"},
      {R"({"PingInterval": 2.0})", R"("PingInterval": expected an integer)"},
      {R"({"PingInterval": 1e2})", R"("PingInterval": expected an integer)"},
      {R"({"MaxPingRetries": true})", R"("MaxPingRetries": expected an integer, got boolean)"},
      {R"({"pingtimeout": 2147483648})",
       R"("pingtimeout": 2147483648 is outside the signed 32-bit)"},
      {R"({"MaxPingRetries": -2147483649})", R"("MaxPingRetries": -2147483649 is outside)"},
      {R"({"MaxPingRetries": 18446744073709551615})", "is outside the signed 32-bit"},
      {R"({"MqttServerURI": 5})", R"("MqttServerURI": expected a string, got number 5)"},
      {R"({"LogLevel": ["debug"]})", R"("LogLevel": expected a string, got array)"},
      {R"({"Subscriptions": "a/b"})",
       R"("Subscriptions": expected an array of strings, got string)"},
      {R"({"Subscriptions": ["a", 3]})", R"("Subscriptions[1]": expected a string, got number 3)"},
      {R"({"CustomProductMonitoringPolicies": {}})",
       R"("CustomProductMonitoringPolicies": expected an array)"},
      {R"({"CustomProductMonitoringPolicies": ["x"]})",
       R"("CustomProductMonitoringPolicies[0]": expected an object)"},
      {R"({"CustomProductMonitoringPolicies": [{"MonitoringType": 1}]})",
       R"("CustomProductMonitoringPolicies[0].MonitoringType": expected a string, got number 1)"},
      // Negative periods are refused, each by its key.
      {R"({"DeviceProbeInterval": -1})", R"("DeviceProbeInterval": -1 is negative)"},
      {R"({"DeviceStatusReportInterval": -1})", R"("DeviceStatusReportInterval": -1 is negative)"},
      {R"({"BatteryReportInterval": -1})", R"("BatteryReportInterval": -1 is negative)"},
      {R"({"PingInterval": -1})", R"("PingInterval": -1 is negative)"},
      {R"({"PingTimeout": -30})", R"("PingTimeout": -30 is negative)"},
      {R"({"SmokeSensorLost60minThreshold": -1})",
       R"("SmokeSensorLost60minThreshold": -1 is negative)"},
      {R"({"SmokeSensorLost3hThreshold": -1})", R"("SmokeSensorLost3hThreshold": -1 is negative)"},
      {R"({"SmokeSensorLost12hThreshold": -1})",
       R"("SmokeSensorLost12hThreshold": -1 is negative)"},
      {R"({"SmokeSensorLost24hThreshold": -1})",
       R"("SmokeSensorLost24hThreshold": -1 is negative)"},
      {R"({"ZwDeviceSyncInterval": -1})", R"("ZwDeviceSyncInterval": -1 is negative)"},
      {R"({"NexusDeviceSyncInterval": -1})", R"("NexusDeviceSyncInterval": -1 is negative)"},
      {R"({"ZigBeeDeviceSyncInterval": -1})", R"("ZigBeeDeviceSyncInterval": -1 is negative)"},
      {R"({"DiskFlushInterval": -60})", R"("DiskFlushInterval": -60 is negative)"},
      // The pacing knows two modes, spelt exactly.
      {R"({"PacingMode": "probe"})",
       R"("PacingMode": expected "every-rule", "probes" or "radio-queue", got "probe")"},
      {R"({"ProbeGap": -1})", R"("ProbeGap": -1 is negative)"},
      {R"({"MaxReconnectInterval": -30})", R"("MaxReconnectInterval": -30 is negative)"},
      {R"({"PacingMode": "Probes"})", R"(got "Probes")"},
      {R"({"pacingmode": "none"})", R"(got "none")"},
      {R"({"PacingMode": 1})", R"("PacingMode": expected a string)"},
      // The availability prefix must be a topic to publish under.
      {R"({"AvailabilityTopic": "waryfox/+/x"})", R"("AvailabilityTopic": )"},
      {R"({"AvailabilityTopic": "waryfox/#"})", R"("AvailabilityTopic": )"},
      {R"({"AvailabilityTopic": "waryfox/"})", R"("AvailabilityTopic": ends with "/")"},
      {R"({"AvailabilityTopic": 3})", R"("AvailabilityTopic": expected a string)"},
      // ... and one of the service's own: it clears retained messages there.
      {R"({"AvailabilityTopic": ""})", R"("AvailabilityTopic": is empty)"},
      {R"({"AvailabilityTopic": "waryfox//x"})", R"("AvailabilityTopic": has an empty level)"},
      {R"({"AvailabilityTopic": "/waryfox"})", R"("AvailabilityTopic": starts with "/")"},
      {R"({"AvailabilityTopic": "$SYS/x"})", R"("AvailabilityTopic": starts with "$")"},
      {R"({"AvailabilityTopic": "pt:j1/mt:evt"})",
       R"("AvailabilityTopic": lies under a hub topic)"},
      {R"({"AvailabilityTopic": "site/pt:j1"})", R"("AvailabilityTopic": lies under a hub topic)"},
      // Home Assistant's discovery prefix is a topic too, and its entities
      // read the availability messages.
      {R"({"AvailabilityTopic": "a", "HomeAssistantDiscovery": "homeassistant/#"})",
       R"("HomeAssistantDiscovery": )"},
      {R"({"AvailabilityTopic": "a", "HomeAssistantDiscovery": "ha/"})",
       R"("HomeAssistantDiscovery": ends with "/")"},
      {R"({"HomeAssistantDiscovery": "homeassistant"})",
       R"("HomeAssistantDiscovery": needs "AvailabilityTopic")"},
      // The metrics listener binds one numeric address and port.
      {R"({"MetricsListen": "9780"})",
       R"("MetricsListen": listen address "9780": expected <address>:<port>)"},
      {R"({"MetricsListen": "example.org:9780"})", R"(not an IPv4 address)"},
      {R"({"metricslisten": "127.0.0.1:http"})", R"(port is not a number from 0 to 65535)"},
      {R"({"MetricsPerDevice": 1})", R"("MetricsPerDevice": expected true or false, got number 1)"},
      {R"({"MetricsPerDevice": "yes"})", R"("MetricsPerDevice": expected true or false)"},
      // Alertmanagers are reached over http or https; a login never shows.
      {R"({"AlertmanagerURL": "127.0.0.1:9093"})",
       R"("AlertmanagerURL": 127.0.0.1:9093 expected an http:// or https:// URL)"},
      {R"({"AlertmanagerURL": ["http://a:9093", "ftp://b"]})", R"(ftp://b expected an http://)"},
      {R"({"AlertmanagerURL": ["https://"]})", R"(https:// has no host)"},
      {R"({"AlertmanagerURL": "http://ops:pw@am :9093"})",
       R"("AlertmanagerURL": http://***@am :9093 contains a space)"},
      {R"({"AlertmanagerURL": 9093})", R"("AlertmanagerURL": expected a string or an array)"},
      {R"({"AlertmanagerURL": [9093]})", R"("AlertmanagerURL[0]": expected a string)"},
      // Not an object, or not JSON at all.
      {"null", "configuration must be a JSON object, got null"},
      {"[]", "configuration must be a JSON object, got array"},
      {"42", "configuration must be a JSON object, got number"},
      {"", "invalid JSON: parse error"},
      {"{\"PingInterval\": 5", "invalid JSON: parse error"},
      {"{\"PingInterval\": 5} trailing", "invalid JSON: parse error"},
      {"PingInterval=5", "invalid JSON: parse error"},
  };
  for (const auto& c : cases) {
    auto r = ParseConfig(c.json);
    ASSERT_FALSE(r.ok()) << c.json;
    EXPECT_NE(r.status().message().find(c.want), std::string::npos)
        << c.json << " gave: " << r.status().message();
  }
}

TEST(ConfigTest, DefaultsFillOnlyZeroLoadDefaults) {
  Config c;
  c.PingInterval = 5;
  ApplyDefaults(c);
  EXPECT_EQ(c.PingInterval, 5);
  EXPECT_EQ(c.BatteryReportInterval, 720);
  EXPECT_EQ(c.PingTimeout, 30);
  EXPECT_EQ(c.SmokeSensorLost60minThreshold, 60);
  EXPECT_EQ(c.SmokeSensorLost3hThreshold, 180);
  EXPECT_EQ(c.SmokeSensorLost12hThreshold, 720);
  EXPECT_EQ(c.SmokeSensorLost24hThreshold, 1440);
  EXPECT_EQ(c.DiskFlushInterval, 60);
  EXPECT_EQ(c.MaxReconnectInterval, 30);
  // Defaults applied at use stay zero in the record.
  EXPECT_EQ(c.DeviceProbeInterval, 0);
  EXPECT_EQ(c.DeviceStatusReportInterval, 0);
  EXPECT_EQ(c.ZwDeviceSyncInterval, 0);
  EXPECT_EQ(c.NexusDeviceSyncInterval, 0);
  EXPECT_EQ(c.ZigBeeDeviceSyncInterval, 0);
  EXPECT_EQ(c.MaxPingRetries, 0);
  Config zero;
  ApplyDefaults(zero);
  EXPECT_EQ(zero.PingInterval, 180);
}

TEST(ConfigTest, PacingModeIsReadAndDefaultsToEveryRule) {
  for (const char* mode : {"every-rule", "probes", "radio-queue"}) {
    auto c = ParseConfig(std::string(R"({"PacingMode": ")") + mode + "\"}");
    ASSERT_TRUE(c.ok()) << c.status().message();
    ApplyDefaults(*c);
    EXPECT_EQ(c->PacingMode, mode);
  }
  auto absent = ParseConfig("{}");
  ASSERT_TRUE(absent.ok());
  EXPECT_EQ(absent->PacingMode, "");
  ApplyDefaults(*absent);
  EXPECT_EQ(absent->PacingMode, "every-rule");
}

TEST(ConfigTest, LoadAnnouncesReadsAndDefaults) {
  TempDir dir;
  std::ostringstream out;
  auto none = LoadConfig("", out);
  EXPECT_EQ(none.status().message(), "config file location is not set");
  EXPECT_EQ(out.str(), "");

  std::string missing = dir.path() + "/missing.json";
  auto r = LoadConfig(missing, out);
  EXPECT_EQ(out.str(), "Loading configs from file : " + missing + "\n");
  EXPECT_EQ(r.status().message(), "open " + missing + ": No such file or directory");

  out.str("");
  auto d = LoadConfig(dir.path(), out);  // a folder is unreadable as a file
  EXPECT_EQ(d.status().message(), "read " + dir.path() + ": Is a directory");

  std::string path = dir.Write("c.json", R"({"PingInterval": 0, "DeviceProbeInterval": 0})");
  out.str("");
  auto ok = LoadConfig(path, out);
  ASSERT_TRUE(ok.ok()) << ok.status().message();
  EXPECT_EQ(out.str(), "Loading configs from file : " + path + "\n");
  EXPECT_EQ(ok->PingInterval, 180);
  EXPECT_EQ(ok->DeviceProbeInterval, 0);
}

// The engine's settings: every key in its unit, as a duration.
TEST(ConfigTest, EngineSettingsTakeEachKeyInItsUnit) {
  using std::chrono::minutes;
  using std::chrono::seconds;
  auto c = ParseConfig(R"({"MaxPingRetries": 3, "DeviceProbeInterval": 7,
      "DeviceStatusReportInterval": 11, "BatteryReportInterval": 13, "PingInterval": 17,
      "PingTimeout": 19, "SmokeSensorLost60minThreshold": 23, "SmokeSensorLost3hThreshold": 29,
      "SmokeSensorLost12hThreshold": 31, "SmokeSensorLost24hThreshold": 37,
      "ZwDeviceSyncInterval": 41, "NexusDeviceSyncInterval": 43, "ZigBeeDeviceSyncInterval": 47,
      "DiskFlushInterval": 53, "PacingMode": "probes",
      "CustomProductMonitoringPolicies": [{"ProductHash": "h", "MonitoringType": "slp"}]})");
  ASSERT_TRUE(c.ok()) << c.status().message();
  ApplyDefaults(*c);
  engine::Settings s = EngineSettings(*c);
  EXPECT_EQ(s.MaxPingRetries, 3);
  EXPECT_EQ(s.DeviceProbeInterval, seconds(7));
  EXPECT_EQ(s.DeviceStatusReportInterval, minutes(11));
  EXPECT_EQ(s.BatteryReportInterval, minutes(13));
  EXPECT_EQ(s.PingInterval, minutes(17));
  EXPECT_EQ(s.PingTimeout, seconds(19));
  EXPECT_EQ(s.SmokeSensorLost60minThreshold, minutes(23));
  EXPECT_EQ(s.SmokeSensorLost3hThreshold, minutes(29));
  EXPECT_EQ(s.SmokeSensorLost12hThreshold, minutes(31));
  EXPECT_EQ(s.SmokeSensorLost24hThreshold, minutes(37));
  EXPECT_EQ(s.ZwDeviceSyncInterval, minutes(41));
  EXPECT_EQ(s.NexusDeviceSyncInterval, minutes(43));
  EXPECT_EQ(s.ZigBeeDeviceSyncInterval, minutes(47));
  EXPECT_EQ(s.DiskFlushInterval, seconds(53));
  EXPECT_EQ(s.PacingMode, engine::Pacing::kProbes);
  ASSERT_EQ(s.CustomProductMonitoringPolicies.size(), 1u);
  EXPECT_EQ(s.CustomProductMonitoringPolicies[0].MonitoringType, "slp");

  // A configuration that sets nothing: every default, in its unit (the
  // loops' periods from their defaults at use).
  Config none;
  ApplyDefaults(none);
  engine::Settings d = EngineSettings(none);
  EXPECT_EQ(d.DeviceProbeInterval, seconds(10));
  EXPECT_EQ(d.DeviceStatusReportInterval, minutes(60));
  EXPECT_EQ(d.BatteryReportInterval, minutes(720));
  EXPECT_EQ(d.PingInterval, minutes(180));
  EXPECT_EQ(d.PingTimeout, seconds(30));
  EXPECT_EQ(d.SmokeSensorLost24hThreshold, minutes(1440));
  EXPECT_EQ(d.ZwDeviceSyncInterval, minutes(720));
  EXPECT_EQ(d.NexusDeviceSyncInterval, minutes(5));
  EXPECT_EQ(d.ZigBeeDeviceSyncInterval, minutes(15));
  EXPECT_EQ(d.DiskFlushInterval, seconds(60));
  EXPECT_EQ(d.PacingMode, engine::Pacing::kEveryRule);
}

// A command line that asks for no run gives an error, and nothing is read
// or printed; a run loads the file it names.
TEST(ConfigTest, InitConfigurationReturnsTheCommandLineOutcome) {
  struct Case {
    std::vector<const char*> args;
    std::string error;
  } cases[] = {
      {{"waryfox", "-h"}, "the usage was asked for"},
      {{"waryfox", "--version"}, "the version was asked for"},
      {{"waryfox", "-x"}, "flag provided but not defined: -x"},
      {{"waryfox"}, "config file location is not set"},
  };
  for (const Case& c : cases) {
    auto config =
        InitConfiguration(CommandLine::Parse(static_cast<int>(c.args.size()), c.args.data()));
    ASSERT_FALSE(config.ok()) << c.error;
    EXPECT_EQ(config.status().message(), c.error);
  }
  TempDir dir;
  std::string path = dir.Write("c.json", R"({"PingTimeout": 45})");
  const char* args[] = {"waryfox", "-c", path.c_str()};
  auto loaded = InitConfiguration(CommandLine::Parse(3, args));
  ASSERT_TRUE(loaded.ok()) << loaded.status().message();
  EXPECT_EQ(loaded->PingTimeout, 45);
  EXPECT_EQ(loaded->PingInterval, 180);
}

TEST(ConfigTest, ExposureKeysAreReadAndOffByDefault) {
  auto c = ParseConfig(
      R"({"AvailabilityTopic": "waryfox/availability", "MetricsListen": "127.0.0.1:9780",
          "metricsperdevice": true})");
  ASSERT_TRUE(c.ok()) << c.status().message();
  EXPECT_EQ(c->AvailabilityTopic, "waryfox/availability");
  EXPECT_EQ(c->MetricsListen, "127.0.0.1:9780");
  EXPECT_TRUE(c->MetricsPerDevice);
  EXPECT_NE(c->ToString().find("AvailabilityTopic:waryfox/availability "
                               "MetricsListen:127.0.0.1:9780 MetricsPerDevice:true"),
            std::string::npos);
  auto absent = ParseConfig("{}");
  ASSERT_TRUE(absent.ok());
  ApplyDefaults(*absent);
  EXPECT_EQ(absent->AvailabilityTopic, "");
  EXPECT_EQ(absent->MetricsListen, "");
  EXPECT_FALSE(absent->MetricsPerDevice);
  EXPECT_EQ(absent->HomeAssistantDiscovery, "");
  auto discovery = ParseConfig(
      R"({"AvailabilityTopic": "waryfox/availability", "HomeAssistantDiscovery": "homeassistant"})");
  ASSERT_TRUE(discovery.ok()) << discovery.status().message();
  EXPECT_EQ(discovery->HomeAssistantDiscovery, "homeassistant");
  EXPECT_NE(discovery->ToString().find("HomeAssistantDiscovery:homeassistant}"), std::string::npos);
}

TEST(ConfigTest, AlertmanagerUrlIsOneOrAList) {
  auto one = ParseConfig(R"({"AlertmanagerURL": "http://127.0.0.1:9093"})");
  ASSERT_TRUE(one.ok()) << one.status().message();
  EXPECT_EQ(one->AlertmanagerURL, std::vector<std::string>{"http://127.0.0.1:9093"});
  auto three = ParseConfig(
      R"({"alertmanagerurl": ["http://am1:9093", "http://am2:9093", "https://am3/base"]})");
  ASSERT_TRUE(three.ok()) << three.status().message();
  EXPECT_EQ(three->AlertmanagerURL.size(), 3u);
  auto none = ParseConfig("{}");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->AlertmanagerURL.empty());
}

TEST(ConfigTest, ToStringMasksThePassword) {
  Config c;
  c.MqttUsername = "hub";
  c.MqttPassword = "s3cr3t-pw";
  c.Subscriptions = {"a/#"};
  c.AlertmanagerURL = {"https://ops:am-pw@am:9093", "http://am2:9093"};
  std::string s = c.ToString();
  EXPECT_EQ(s.find("s3cr3t-pw"), std::string::npos) << s;
  EXPECT_EQ(s.find("am-pw"), std::string::npos) << s;
  EXPECT_NE(s.find("AlertmanagerURL:[https://***@am:9093 http://am2:9093]"), std::string::npos)
      << s;
  EXPECT_NE(s.find("MqttPassword:******"), std::string::npos) << s;
  EXPECT_NE(s.find("MqttUsername:hub"), std::string::npos) << s;
  EXPECT_NE(s.find("Subscriptions:[a/#]"), std::string::npos) << s;
}

TEST(CommandLineTest, ParsesTheOptionForms) {
  using O = CommandLine::Outcome;
  struct Case {
    std::vector<const char*> args;
    O outcome;
    const char* path;
    const char* error;
    std::vector<std::string> rest;
  } cases[] = {
      {{}, O::kRun, "", "", {}},
      {{"-c", "a.json"}, O::kRun, "a.json", "", {}},
      {{"-c=a.json"}, O::kRun, "a.json", "", {}},
      {{"--c", "a.json"}, O::kRun, "a.json", "", {}},
      {{"--c=a=b.json"}, O::kRun, "a=b.json", "", {}},
      {{"-c", "-x"}, O::kRun, "-x", "", {}},  // the value may start with a dash
      {{"-c", "a", "-c", "b"}, O::kRun, "b", "", {}},
      {{"-c="}, O::kRun, "", "", {}},
      {{"run", "-c", "a"}, O::kRun, "", "", {"run", "-c", "a"}},
      {{"-", "-c", "a"}, O::kRun, "", "", {"-", "-c", "a"}},
      {{"--", "-c", "a"}, O::kRun, "", "", {"-c", "a"}},
      {{"-c", "a", "--", "-h"}, O::kRun, "a", "", {"-h"}},
      {{"-h"}, O::kHelp, "", "", {}},
      {{"-help"}, O::kHelp, "", "", {}},
      {{"--help"}, O::kHelp, "", "", {}},
      {{"-c", "a", "-h", "-x"}, O::kHelp, "a", "", {}},
      {{"-x"}, O::kError, "", "flag provided but not defined: -x", {}},
      {{"--config=a"}, O::kError, "", "flag provided but not defined: -config", {}},
      {{"-c"}, O::kError, "", "flag needs an argument: -c", {}},
      {{"---c"}, O::kError, "", "bad flag syntax: ---c", {}},
      {{"-=a"}, O::kError, "", "bad flag syntax: -=a", {}},
  };
  for (const auto& c : cases) {
    std::vector<const char*> argv = {"waryfox"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    CommandLine cl = CommandLine::Parse(static_cast<int>(argv.size()), argv.data());
    std::string where = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(cl.outcome, c.outcome) << where;
    EXPECT_EQ(cl.config_path, c.path) << where;
    EXPECT_EQ(cl.error, c.error) << where;
    if (c.outcome == O::kRun) {
      EXPECT_EQ(cl.rest, c.rest) << where;
    }
  }
  EXPECT_EQ(CommandLine::Usage("waryfox"),
            "Usage of waryfox:\n  -c string\n    \tConfig file\n"
            "  -check-config\n    \tCheck the configuration file and exit (0 when it is OK)\n"
            "  -store-wait int\n    \tSeconds to wait for a store file held by another process "
            "(1 to 120) (default 120)\n"
            "  -version\n    \tPrint the version and exit (also -V)\n");
}

}  // namespace
}  // namespace waryfox::app
