// The command-line client's own logic without a broker: the command line,
// where the connection settings come from, reading the service's answers
// (and refusing what is not one), the tables and the pairing of alert
// openings and closings in the live view.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>

#include "AlertWatch.h"
#include "Answers.h"
#include "CliOptions.h"
#include "CliSession.h"
#include "Formatting.h"
#include "db/DeviceJson.h"
#include "tests/support/TempDir.h"

namespace waryfox::cli {
namespace {

using std::chrono::seconds;

// Cuts a command line at spaces the way a simple shell would. A run of spaces yields no empty
// words, because a word is kept only when end is past at: in "a  b" the second space gives end ==
// at == 2 and nothing is pushed. An empty line gives an empty vector, which is the "no command
// given" case below. There is no quoting, so a path used with it must not contain a space.
std::vector<std::string> Split(const std::string& line) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < line.size()) {
    size_t end = line.find(' ', at);
    if (end == std::string::npos) end = line.size();
    if (end > at) out.push_back(line.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

TEST(CliOptionsTest, AcceptsCommandsWithTheirOptionsAnywhere) {
  auto o = ParseCliOptions(Split("-h hub.local -p 1884 -u op -P pw --prefix site7 devices --json"));
  ASSERT_TRUE(o.ok()) << o.status().message();
  EXPECT_EQ(o->command, Command::kDevices);
  // value_or turns an option the parser left unset into a value that cannot match, so a missing
  // one shows as a failed comparison instead of a read of an empty optional.
  EXPECT_EQ(o->host.value_or(""), "hub.local");
  EXPECT_EQ(o->port.value_or(0), 1884);
  EXPECT_EQ(o->username.value_or(""), "op");
  EXPECT_EQ(o->password.value_or(""), "pw");
  EXPECT_EQ(o->prefix, "site7");
  EXPECT_TRUE(o->json);
  // No --timeout was given, so this is the default. The next command line overrides it with 3.
  EXPECT_EQ(o->timeout_sec, 10);

  // A command of two words, with its own options and a general one after it. The three timeouts
  // carry different numbers, so that one stored in another's field would show.
  o =
      ParseCliOptions(Split("siren-test run --mode 2 --global-timeout 90 --no-activity-timeout 15 "
                            "--timeout 3"));
  ASSERT_TRUE(o.ok()) << o.status().message();
  EXPECT_EQ(o->command, Command::kSirenTestRun);
  EXPECT_EQ(o->mode, 2);
  EXPECT_EQ(o->global_timeout, 90);
  EXPECT_EQ(o->no_activity_timeout, 15);
  EXPECT_EQ(o->timeout_sec, 3);

  // Asking for help still records the command, because HelpText picks its text by it. The "help
  // watch" form below must lead to the same result.
  o = ParseCliOptions(Split("watch --help"));
  ASSERT_TRUE(o.ok());
  EXPECT_TRUE(o->help);
  EXPECT_EQ(o->command, Command::kWatch);
  EXPECT_NE(HelpText(o->command).find("usage: waryfox-cli [options] watch"), std::string::npos);
  // Help without a command is accepted with kNone, whereas an empty command line is refused in the
  // next test.
  o = ParseCliOptions(Split("--help"));
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(o->command, Command::kNone);
  o = ParseCliOptions(Split("help watch"));
  ASSERT_TRUE(o.ok()) << o.status().message();
  EXPECT_TRUE(o->help);
  EXPECT_EQ(o->command, Command::kWatch);
  // The version can be asked for with no command at all, or after one.
  for (const char* version : {"--version", "-V", "devices -V"}) {
    o = ParseCliOptions(Split(version));
    ASSERT_TRUE(o.ok()) << version;
    EXPECT_TRUE(o->version) << version;
  }
  o = ParseCliOptions(Split("report --wait --utc"));
  ASSERT_TRUE(o.ok()) << o.status().message();
  EXPECT_EQ(o->command, Command::kReport);
  EXPECT_TRUE(o->wait);
  EXPECT_TRUE(o->utc);
  for (const char* name :
       {"devices", "status", "resync", "report", "siren-test run", "siren-test report", "watch"}) {
    // The two spaces in front tie the name to an indented entry of the list, so a mention in
    // running text after a single space does not count.
    EXPECT_NE(HelpText(Command::kNone).find(std::string("  ") + name), std::string::npos) << name;
  }
}

TEST(CliOptionsTest, RefusesBadUsageWithTheReason) {
  struct Case {
    const char* args;
    const char* reason;
  };
  // Each reason is a part of the message, so wording around it may change. The numbers probe both
  // ends of a range and trailing characters: 0 and 70000 lie outside 1 to 65535, and "18x" must
  // not be read as 18. 3000000000 is a whole number but above 2147483647, the largest signed
  // 32-bit value. "-3" after --timeout is taken as the option's value, hence the complaint about
  // the number and not about an unknown option. "+" is refused within a list, though it is
  // accepted alone in a later test.
  const Case cases[] = {
      {"", "no command given"},
      {"list", "unknown command \"list\""},
      {"siren-test", "needs 'run' or 'report'"},
      {"siren-test start", "unknown siren-test command"},
      {"devices extra", "unexpected argument \"extra\""},
      {"devices --verbose", "unknown option --verbose"},
      {"devices -p", "option -p needs a value"},
      {"devices -p 0", "-p needs a whole number from 1 to 65535"},
      {"devices -p 70000", "-p needs a whole number"},
      {"devices -p 18x", "-p needs a whole number"},
      {"devices --timeout 0", "--timeout needs a whole number"},
      {"devices --timeout -3", "--timeout needs a whole number"},
      {"devices --mode 1", "--mode belongs to 'siren-test run'"},
      {"siren-test run --mode -1", "--mode needs a whole number"},
      {"siren-test run --mode 3", "--mode needs a whole number from 0 to 2, got \"3\""},
      {"siren-test run --mode 7", "--mode needs a whole number from 0 to 2"},
      {"devices --wait", "--wait belongs to 'report'"},
      {"siren-test run --global-timeout 1.5", "--global-timeout needs a whole number"},
      {"siren-test run --no-activity-timeout 3000000000", "--no-activity-timeout needs"},
      {"devices --cafile ca.pem --key k.pem", "--key needs --cert"},
      {"devices --cert c.pem --key k.pem", "need --cafile"},
      {"status --sites a", "--sites belongs to 'watch' and 'devices'"},
      {"watch --sites", "option --sites needs a value"},
      {"watch --sites a,,b", "--sites needs site identifiers separated by commas"},
      {"watch --sites a/b", "--sites needs site identifiers"},
      {"watch --sites a,+", "--sites needs site identifiers"},
      {"watch --sites #", "--sites needs site identifiers"},
  };
  for (const auto& c : cases) {
    auto o = ParseCliOptions(Split(c.args));
    ASSERT_FALSE(o.ok()) << c.args;
    EXPECT_NE(o.status().message().find(c.reason), std::string::npos)
        << c.args << " gave: " << o.status().message();
    // A refusal must stay on one line.
    EXPECT_EQ(o.status().message().find('\n'), std::string::npos) << c.args;
  }
}

// The login's sources, each taken for what those before it leave open:
// -u/-P, $WARYFOX_MQTT_PASSWORD, the operator's file, -c.
TEST(ResolveConnectionTest, EachSourceFillsWhatTheOnesBeforeLeaveOpen) {
  testsupport::TempDir dir;
  const std::string config = dir.Write("waryfox.json",
                                       R"({"MqttServerURI": "tcp://10.0.0.2:1999",
                                           "MqttUsername": "svc", "MqttPassword": "from-file"})");
  const std::string op_file = dir.Write("cli.json", R"({"uri": "tcp://hub:1884",
      "username": "operator", "password": "op-pw"})");
  // The file holds a password, and ResolveConnection refuses such a file when others have access
  // to it, so the mode is set explicitly and not left to what Write produced.
  ASSERT_EQ(::chmod(op_file.c_str(), 0600), 0);
  // An env_password without a value means the variable is not set, which differs from one that is
  // set but empty; the rows with "-u other" try both. with_file says whether the environment names
  // the operator file.
  struct Case {
    std::string args;
    std::optional<std::string> env_password;
    bool with_file;
    std::string uri, user, password;
  };
  const std::string c = "-c " + config + " ";
  const std::vector<Case> cases = {
      {c + "devices", {}, false, "tcp://10.0.0.2:1999", "svc", "from-file"},
      {c + "devices", "from-env", false, "tcp://10.0.0.2:1999", "svc", "from-env"},
      // A user of one's own never takes the service's password.
      {c + "-u op devices", {}, false, "tcp://10.0.0.2:1999", "op", ""},
      {c + "-u op devices", "from-env", false, "tcp://10.0.0.2:1999", "op", "from-env"},
      {c + "-p 1884 -u op -P typed devices", "from-env", false, "tcp://localhost:1884", "op",
       "typed"},
      {c + "devices", {}, true, "tcp://hub:1884", "operator", "op-pw"},
      {c + "devices", "from-env", true, "tcp://hub:1884", "operator", "from-env"},
      {c + "-h 10.1.1.1 devices", {}, true, "tcp://10.1.1.1:1883", "operator", "op-pw"},
      {"-u operator devices", {}, true, "tcp://hub:1884", "operator", "op-pw"},
      {"-u other devices", {}, true, "tcp://hub:1884", "other", ""},
      {"-u other devices", "", true, "tcp://hub:1884", "other", ""},
      {"devices", "from-env", false, "tcp://localhost:1883", "", "from-env"},
      {"-h hub --cafile ca.pem devices", {}, true, "ssl://hub:8883", "operator", "op-pw"},
  };
  for (const auto& k : cases) {
    auto o = ParseCliOptions(Split(k.args));
    ASSERT_TRUE(o.ok()) << k.args;
    CliEnvironment env;
    env.password = k.env_password;
    env.home = dir.File("home");  // holds no operator file
    // Without this the field stays unset, and only the home folder would be searched.
    if (k.with_file) env.operator_file = op_file;
    auto got = ResolveConnection(*o, env);
    ASSERT_TRUE(got.ok()) << k.args << ": " << got.status().message();
    EXPECT_EQ(got->uri, k.uri) << k.args;
    EXPECT_EQ(got->username, k.user) << k.args;
    EXPECT_EQ(got->password, k.password) << k.args;
    // A refused login says where a login goes only when none was found.
    EXPECT_EQ(got->login_hint.empty(), !k.user.empty()) << k.args << ": " << got->login_hint;
  }
}

TEST(ResolveConnectionTest, OperatorFileInTheHomeFolderWithItsTlsSettings) {
  testsupport::TempDir dir;
  // The folder has to exist before the file is written into it. This is the place under the home
  // folder where ResolveConnection looks when no operator file is named.
  std::filesystem::create_directories(dir.File("home/.config/waryfox"));
  const std::string op_file = dir.Write("home/.config/waryfox/cli.json",
                                        R"({"username": "operator", "password": "op-pw",
      "cafile": "ca.pem", "cert": "/etc/ssl/op.crt", "key": "op.key"})");
  ASSERT_EQ(::chmod(op_file.c_str(), 0600), 0);
  CliEnvironment env;
  // Only the home folder is given; operator_file stays unset, so the file has to be found by its
  // place.
  env.home = dir.File("home");
  auto o = ParseCliOptions(Split("devices"));
  auto got = ResolveConnection(*o, env);
  ASSERT_TRUE(got.ok()) << got.status().message();
  // The file names no address. Its cafile alone makes the default localhost use ssl and port 8883.
  EXPECT_EQ(got->uri, "ssl://localhost:8883");
  EXPECT_EQ(got->username, "operator");
  // A relative path in the file counts from the file's own folder, not from where the client was
  // started. The absolute certificate path below is kept as it is.
  EXPECT_EQ(got->cafile, dir.File("home/.config/waryfox/ca.pem"));
  EXPECT_EQ(got->certfile, "/etc/ssl/op.crt");
  EXPECT_EQ(got->keyfile, dir.File("home/.config/waryfox/op.key"));
  // TLS options on the command line replace the file's as a whole.
  o = ParseCliOptions(Split("--cafile other-ca.pem devices"));
  got = ResolveConnection(*o, env);
  ASSERT_TRUE(got.ok());
  // A path typed on the command line stays as typed. The key from the file must be gone, or one
  // source's key would be combined with another source's CA.
  EXPECT_EQ(got->cafile, "other-ca.pem");
  EXPECT_EQ(got->keyfile, "");

  // Many sites through a central broker: every site under the root is
  // subscribed to, the list says which to show.
  o = ParseCliOptions(Split("watch --sites hubA,hubB"));
  // An empty environment keeps the operator file of the part above out of this one. With no
  // --prefix the root is "sites", and "+" is the MQTT wildcard for one topic level.
  got = ResolveConnection(*o, {});
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->prefix, "sites/+");
  EXPECT_EQ(got->site_root, "sites");
  EXPECT_EQ(got->sites, (std::vector<std::string>{"hubA", "hubB"}));
  // With --sites, a given --prefix becomes the root under which the sites lie, here of two levels.
  // A lone "+" is passed on in the list unchanged.
  o = ParseCliOptions(Split("watch --sites + --prefix fleet/eu"));
  got = ResolveConnection(*o, {});
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->prefix, "fleet/eu/+");
  EXPECT_EQ(got->sites, (std::vector<std::string>{"+"}));
}

// A login file others may read, or one that cannot be read as a login, is
// refused with its name and never its contents.
TEST(ResolveConnectionTest, OperatorFileThatCannotServeIsRefused) {
  testsupport::TempDir dir;
  struct Case {
    std::string content;
    mode_t mode;
    std::string reason;
  };
  // The first three rows have good content and a bad mode. 0620 gives the group write access
  // without read access and is refused too, so the check covers more than the read bits. The
  // remaining rows have mode 0600, so only their content can be the cause. The fourth lacks its
  // closing brace, and the misspelt "pasword" must be reported, since ignoring it would leave a
  // login without a password.
  const std::vector<Case> cases = {
      {R"({"username": "op", "password": "s3cret"})", 0644,
       "holds a password but others may read it (mode 0644): make it private with chmod 600 "},
      {R"({"username": "op", "password": "s3cret"})", 0640, "(mode 0640)"},
      {R"({"username": "op", "password": "s3cret"})", 0620, "(mode 0620)"},
      {R"({"username": "op", "password": "s3cret")", 0600, "is not valid JSON"},
      {R"(["op", "s3cret"])", 0600, "must hold one JSON object"},
      {R"({"username": "op", "pasword": "s3cret"})", 0600, "unknown key \"pasword\""},
      {R"({"username": "op", "password": 7})", 0600, "\"password\" must be a string"},
      {R"({"cafile": "ca", "cert": "c.crt"})", 0600, "\"cert\" and \"key\" go together"},
      {R"({"cert": "c.crt", "key": "c.key"})", 0600, "need \"cafile\""},
  };
  auto o = ParseCliOptions(Split("devices"));
  ASSERT_TRUE(o.ok());
  for (const auto& k : cases) {
    // The same file is rewritten for each row. That works because every mode in the table leaves
    // the owner write access.
    const std::string path = dir.Write("cli.json", k.content);
    ASSERT_EQ(::chmod(path.c_str(), k.mode), 0);
    CliEnvironment env;
    env.operator_file = path;
    auto got = ResolveConnection(*o, env);
    ASSERT_FALSE(got.ok()) << k.content;
    EXPECT_NE(got.status().message().find(path), std::string::npos) << got.status().message();
    EXPECT_NE(got.status().message().find(k.reason), std::string::npos)
        << k.content << " gave: " << got.status().message();
    // The row with broken JSON matters most here: a parser's error that quotes its input would put
    // the password into the message.
    EXPECT_EQ(got.status().message().find("s3cret"), std::string::npos) << got.status().message();
  }
  // Named by the environment, it must exist; in the home folder it need not.
  CliEnvironment env;
  env.operator_file = dir.File("missing.json");
  auto got = ResolveConnection(*o, env);
  ASSERT_FALSE(got.ok());
  // The whole message is compared, including the C library's text for a file that does not exist.
  EXPECT_EQ(got.status().message(),
            "cannot read " + dir.File("missing.json") + ": No such file or directory");
  env = {};
  env.home = dir.File("nobody");
  EXPECT_TRUE(ResolveConnection(*o, env).ok());

  // One configuration that is absent and one cut off before its closing brace. Both must be
  // refused by name, since going on without a file given with -c would connect somewhere else.
  for (const std::string& bad :
       {dir.File("missing.json"), dir.Write("bad.json", "{\"PingInterval\": \"x\"")}) {
    auto with_c = ParseCliOptions(Split("-c " + bad + " devices"));
    got = ResolveConnection(*with_c, {});
    ASSERT_FALSE(got.ok()) << bad;
    EXPECT_NE(got.status().message().find("cannot read the configuration " + bad),
              std::string::npos)
        << got.status().message();
  }
  if (::geteuid() == 0) return;  // root reads every file
  const std::string locked = dir.Write("locked.json", R"({"MqttUsername": "svc"})");
  // Mode 0 takes the read permission from the owner as well, so opening the file fails for the
  // user running the test.
  ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
  auto with_c = ParseCliOptions(Split("-c " + locked + " devices"));
  got = ResolveConnection(*with_c, {});
  ASSERT_FALSE(got.ok());
  // Here the message adds advice to the system's reason, so that an operator logs in under an own
  // name instead of trying to open up the service's file.
  EXPECT_EQ(got.status().message(),
            "cannot read the configuration " + locked +
                ": Permission denied; it is the service's own configuration: log in as yourself "
                "(-u, or an operator file)");
}

// Devices as the service writes them (its own JSON writer), so that a key
// the client reads under another name shows here.
db::Device MakeDevice(const std::string& address, const std::string& tech, const std::string& power,
                      const std::string& status, const std::string& mon_type) {
  // Sets the text fields only. Times, battery level and rules keep their defaults, which is what
  // the rows below rely on for "never" and "-" in the table.
  db::Device d;
  d.Address = address;
  d.Technology = tech;
  d.PowerSource = power;
  d.Status = status;
  d.MonitoringType = mon_type;
  return d;
}

// Four devices, each standing for a different state of battery, last contact and rules. Their
// order is the order of the table rows expected below.
std::string DeviceListJson() {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  db::Device plug = MakeDevice("5", "zw", "ac", "online", "ac");
  plug.TimeSinceLastContact = 3;
  // Civil time with an offset of 3600 seconds: 13:06:45 here is 12:06:45 in UTC, as the table
  // shows it. The fraction of 89 milliseconds is not shown.
  plug.LastContact = util::Time::FromCivil(2026, 12, 15, 13, 6, 45, 89000000, 3600, false);
  plug.ActiveRules = db::NewActiveRules();
  // A rule and an alert both end up in the ACTIVE RULES column. The alert is listed first there,
  // although it is added second.
  plug.ActiveRules->AddActiveRule("onPowerOutageActiv");
  plug.ActiveRules->AddActiveAlert("isItPingTimeout", db::ActiveAlert{"id-1", "contact_lost"});
  list.push_back(db::DeviceToJSON(plug));

  // Never heard from, battery level known.
  db::Device smoke = MakeDevice("12", "zw", "battery", "sleep", "flir_climax_smoke");
  // No answer time is set although a request is, yet the level counts as known because it is not
  // 0: the table shows 86%.
  smoke.BatteryLevel = 86;
  smoke.LastBatteryRequest = util::Time::FromCivil(2026, 12, 15, 13, 0, 0, 0, 0, true);
  smoke.ActiveRules = db::NewActiveRules();
  list.push_back(db::DeviceToJSON(smoke));

  // A battery device asked for its level after it was loaded, with no
  // answer yet: its level is not known. Rules absent.
  db::Device door = MakeDevice("32", "zigbee", "battery", "online", "slp");
  door.LastContact = util::Time::FromCivil(2026, 12, 15, 13, 6, 45, 0, 0, true);
  door.LastBatteryResponse = door.LastContact;
  // The request at 13:07:00 is later than the last answer at 13:06:45, so the level of 0 is only
  // the default and the table shows "-".
  door.LastBatteryRequest = util::Time::FromCivil(2026, 12, 15, 13, 7, 0, 0, 0, true);
  list.push_back(db::DeviceToJSON(door));

  // A battery device that did answer with 0.
  db::Device flat = MakeDevice("33", "zigbee", "battery", "online", "slp");
  flat.LastBatteryRequest = util::Time::FromCivil(2026, 12, 15, 13, 7, 0, 0, 0, true);
  // The answer comes one second after the request, so the same level of 0 is a real one and the
  // table shows 0%.
  flat.LastBatteryResponse = util::Time::FromCivil(2026, 12, 15, 13, 7, 1, 0, 0, true);
  list.push_back(db::DeviceToJSON(flat));
  return list.dump();
}

TEST(AnswersTest, ReadsTheDeviceListAndShowsItAsATable) {
  const std::string list = DeviceListJson();
  auto rows = DecodeDeviceList(list);
  ASSERT_TRUE(rows.ok()) << rows.status().message();
  ASSERT_EQ(rows->size(), 4u);

  // MIN AGO counts from the last contact to now, whatever count the answer
  // carried (3 for the plug, as old as the answer itself).
  const util::Time now = util::Time::FromCivil(2026, 12, 15, 13, 14, 15, 0, 0, true);
  // Minutes are cut off, not rounded: from 13:06:45 to 13:14:15 is 7 and a half minutes and shows
  // 7. The plug's 12:06:45 gives 67. A device never heard from has no count. Each column is as
  // wide as its widest cell, so a longer value in any row moves the columns after it.
  EXPECT_EQ(
      FormatDevices(*rows, now, Zone::kUtc),
      "ADDRESS  TECH    STATUS  MONITORING         BATTERY  LAST CONTACT             MIN AGO  "
      "ACTIVE RULES\n"
      "5        zw      online  ac                 -        2026-12-15 12:06:45 UTC  67       "
      "isItPingTimeout,onPowerOutageActiv\n"
      "12       zw      sleep   flir_climax_smoke  86%      never                    -        "
      "-\n"
      "32       zigbee  online  slp                -        2026-12-15 13:06:45 UTC  7        "
      "-\n"
      "33       zigbee  online  slp                0%       never                    -        "
      "-\n"
      "4 devices\n");
  // A contact "after" now (clocks apart) is 0 minutes ago.
  EXPECT_NE(
      FormatDevices(*rows, now.Add(-std::chrono::hours(1)), Zone::kUtc).find("13:06:45 UTC  0  "),
      std::string::npos);

  // An empty list is a valid answer, not an error. With no rows the columns shrink to the width of
  // their headings.
  auto empty = DecodeDeviceList("[]");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(FormatDevices(*empty, now, Zone::kUtc),
            "ADDRESS  TECH  STATUS  MONITORING  BATTERY  LAST CONTACT  MIN AGO  ACTIVE RULES\n"
            "0 devices\n");

  // The report wraps the same list in an object under "devices". The two forms are not
  // interchangeable: the next test has DecodeDeviceList refuse such an object.
  auto report = DecodeDeviceReport(R"({"devices": )" + list + R"(, "name": "device_sys_report"})");
  ASSERT_TRUE(report.ok()) << report.status().message();
  EXPECT_EQ(report->size(), 4u);
}

TEST(AnswersTest, ReadsTheStatusReport) {
  // The fields stand in the order address, status, technology, power, monitoring, while the table
  // puts the technology before the status. The second row has different power and monitoring
  // values, so swapping those two would show.
  db::DevicesStatusReport sent = {{"5", "online", "zw", "ac", "ac"},
                                  {"31", "offline", "zigbee", "dc", "ac"}};
  auto rows = DecodeStatusRows(db::DevicesStatusReportToJSON(sent).dump());
  ASSERT_TRUE(rows.ok()) << rows.status().message();
  EXPECT_EQ(*rows, sent);
  EXPECT_EQ(FormatStatusRows(*rows),
            "ADDRESS  TECH    STATUS   POWER  MONITORING\n"
            "5        zw      online   ac     ac\n"
            "31       zigbee  offline  dc     ac\n"
            "2 devices\n");
}

TEST(AnswersTest, RefusesWhatIsNotAnAnswer) {
  struct Case {
    const char* val;
    const char* reason;
  };
  // One bad entry refuses the whole list, and the message counts devices from 1: in the row with
  // two devices the first is good, so the fault is reported for device 2. Types are not converted,
  // so 5 is no address and "3" is no number.
  const Case devices[] = {
      {"not json", "not JSON"},
      {R"({"devices": []})", "not an array"},
      {"[1]", "device 1 is not an object"},
      {R"([{"tech": "zw"}])", "device 1: \"dev_address\" is missing"},
      {R"([{"dev_address": 5}])", "\"dev_address\" is not a text"},
      {R"([{"dev_address": "5"}, {"dev_address": "6", "time_since_last_contact": "3"}])",
       "device 2: \"time_since_last_contact\" is not a whole number"},
      {R"([{"dev_address": "5", "rules:active": []}])", "\"rules:active\" is not an object"},
  };
  for (const auto& c : devices) {
    auto r = DecodeDeviceList(c.val);
    ASSERT_FALSE(r.ok()) << c.val;
    EXPECT_NE(r.status().message().find(c.reason), std::string::npos) << r.status().message();
  }
  const Case others[] = {
      {R"([{"status": "online"}])", "row 1: \"address\" is missing"},
      {R"([{"address": "5", "tech": 7}])", "row 1: \"tech\" is not a text"},
      {R"({"address": "5"})", "not an array"},
  };
  for (const auto& c : others) {
    auto r = DecodeStatusRows(c.val);
    ASSERT_FALSE(r.ok()) << c.val;
    EXPECT_NE(r.status().message().find(c.reason), std::string::npos) << r.status().message();
  }
  // For these only the refusal is checked, not its reason. The first siren report fails although
  // null for its devices is allowed, as the initial report in the next test shows; it has no
  // status.
  EXPECT_FALSE(DecodeDeviceReport(R"({"name": "device_sys_report"})").ok());
  EXPECT_FALSE(DecodeSirenReport(R"({"Devices": null})").ok());
  EXPECT_FALSE(DecodeSirenReport(R"({"Status": "done", "Devices": {}})").ok());
  EXPECT_FALSE(DecodeSirenReport(R"({"Status": "done", "Devices": [{"SeqNumber": 1}]})").ok());
  EXPECT_FALSE(DecodeAlertEvent(R"({"name": "contact_lost", "state": "pending"})").ok());
  EXPECT_FALSE(DecodeAlertEvent(R"({"state": "open"})").ok());
  EXPECT_FALSE(DecodeServiceStatus("[]").ok());

  // A message of the text type is refused by its type, and the reason names the type that arrived.
  velmkit::VelmMessage text_answer = velmkit::NewStringMessage("evt.x", "wary_fox", "garbage");
  auto val = ObjectValue(text_answer);
  ASSERT_FALSE(val.ok());
  EXPECT_NE(val.status().message().find("value type is \"string\""), std::string::npos);
}

TEST(AnswersTest, SirenReportShowsEverySensorWithItsLatency) {
  // The last two numbers of a record are the time since the previous answer and the time since the
  // start: 0.25 + 1.5 = 1.75 for node 20. The table shows them the other way round. A sensor that
  // did not answer has sequence number 0, which the table turns into "-" along with both times.
  // Quarters and halves are exact in a float, so the printed digits do not depend on rounding
  // errors.
  systest::RifleTestReport sent;
  sent.Devices = std::vector<systest::StatRecord>{
      {0, "7", {}, {}, 0, 0, "timeout"},
      {1, "12", {}, {}, 0.25f, 0.25f, "ok"},
      {2, "20", {}, {}, 1.5f, 1.75f, "ok"},
  };
  sent.Status = "done_no_op_timeout";
  sent.ElapsedTime = 1.75f;
  sent.NumOfHealthyDev = 2;
  sent.NumOfUnhealthyDev = 1;
  sent.TotalNodes = 9;
  sent.TotalTestedNodes = 3;
  sent.TotalBattTestedNodes = 3;
  sent.StartTime = "2026-12-15T13:10:00Z";
  sent.StopTime = "2026-12-15T13:10:12Z";
  auto r = DecodeSirenReport(systest::RifleTestReportToJSON(sent).dump());
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(FormatSirenReport(*r, Zone::kUtc),
            "siren test: done_no_op_timeout, started 2026-12-15 13:10:00 UTC, stopped 2026-12-15 "
            "13:10:12 UTC\n"
            "sensors tested: 3 (0 mains, 3 battery) of 9 devices; answered: 2, not answered: 1\n"
            "#  NODE  STATUS   LATENCY  SINCE PREVIOUS\n"
            "-  7     timeout  -        -\n"
            "1  12    ok       0.250 s  0.250 s\n"
            "2  20    ok       1.750 s  1.500 s\n");
  // The progress line gives one decimal, so 1.75 appears as 1.8, while the table above uses three.
  EXPECT_EQ(FormatSirenProgress(*r),
            "siren test done_no_op_timeout: 2 of 3 sensors answered, 1.8 s since the start\n");

  // The initial report has no records (null) and no stop time.
  systest::RifleTestReport initial;
  initial.Status = "started";
  initial.StartTime = "2026-12-15T13:10:00Z";
  auto first = DecodeSirenReport(systest::RifleTestReportToJSON(initial).dump());
  ASSERT_TRUE(first.ok()) << first.status().message();
  // No records yet must stay distinct from an empty list of records.
  EXPECT_FALSE(first->Devices.has_value());
  EXPECT_EQ(FormatSirenProgress(*first), "siren test started\n");
}

TEST(FormattingTest, DurationsAndTimes) {
  struct Case {
    util::Duration d;
    const char* text;
  };
  // Rounds to whole seconds, so 400 ms becomes 0s and 1500 ms becomes 2s. Leading units of zero
  // are left out, but one in the middle stays: 3603 seconds is 1h0m3s. A negative duration carries
  // a single sign in front.
  const Case cases[] = {
      {std::chrono::milliseconds(400), "0s"},
      {std::chrono::milliseconds(1500), "2s"},
      {seconds(59), "59s"},
      {seconds(125), "2m5s"},
      {seconds(3600 + 3), "1h0m3s"},
      {seconds(-90), "-1m30s"},
  };
  for (const auto& c : cases) EXPECT_EQ(ShowDuration(c.d), c.text);
  // The year 1 value means "never" in either zone, so it has to be recognised before any shift to
  // local time. Text that is not a time is passed through unchanged, so what the service sent
  // stays visible.
  for (Zone zone : {Zone::kLocal, Zone::kUtc}) {
    EXPECT_EQ(ShowTime(std::string("0001-01-01T00:00:00Z"), zone), "never");
    EXPECT_EQ(ShowTime(std::string(""), zone), "-");
    EXPECT_EQ(ShowTime(std::string("yesterday"), zone), "yesterday");
  }
}

// Every time shown names its zone: this machine's local time with its
// offset (whatever zone the service wrote), or UTC.
TEST(FormattingTest, TimesCarryTheirZone) {
  const char* saved = std::getenv("TZ");
  // Copied now, because the setenv calls below may invalidate the pointer from getenv. After that
  // the pointer serves only to tell whether TZ was set at all.
  const std::string old_tz = saved ? saved : "";
  struct Case {
    const char* tz;  // POSIX zone rule: no zone database needed
    const char* sent;
    Zone zone;
    const char* shown;
  };
  // In POSIX rules the sign is reversed: CET-1 is one hour east of UTC, NST3:30 is three and a
  // half hours west. 13:06:45 at +02:00 is 11:06:45 UTC, and so 12:06:45 in the winter zone; in
  // July the same rule gives +02:00. The last row shows that local time in a zone equal to UTC is
  // still written with its offset.
  const Case cases[] = {
      {"CET-1CEST,M3.5.0,M10.5.0/3", "2026-12-15T13:06:45.5+02:00", Zone::kLocal,
       "2026-12-15 12:06:45 +01:00"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", "2026-07-01T10:00:00Z", Zone::kLocal,
       "2026-07-01 12:00:00 +02:00"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", "2026-12-15T13:06:45.5+02:00", Zone::kUtc,
       "2026-12-15 11:06:45 UTC"},
      {"NST3:30", "2026-07-01T10:00:00Z", Zone::kLocal, "2026-07-01 06:30:00 -03:30"},
      {"UTC0", "2026-07-01T10:00:00+05:00", Zone::kLocal, "2026-07-01 05:00:00 +00:00"},
  };
  for (const auto& c : cases) {
    ::setenv("TZ", c.tz, 1);
    ::tzset();
    // EXPECT and not ASSERT: leaving the test here would skip the restoring below and let later
    // tests in this process run in the wrong zone.
    EXPECT_EQ(ShowTime(std::string(c.sent), c.zone), c.shown) << c.tz << " " << c.sent;
  }
  // A variable that was not set must be removed again, since an empty TZ does not mean the same as
  // none.
  if (saved) {
    ::setenv("TZ", old_tz.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

// Builds an opening: it carries its own id and a text, and its correlation id is empty.
AlertEvent Open(const std::string& id, const std::string& device, const std::string& name,
                const std::string& text) {
  return AlertEvent{name, "open", id, "", text, device};
}
// Builds a closing, which points to its opening through the correlation id. Its own id depends
// only on the device, so the two closings for zwave:5 below share one and must both still be
// shown.
AlertEvent Close(const std::string& cor_id, const std::string& device, const std::string& name) {
  return AlertEvent{name, "closed", device + "_closed", cor_id, "", device};
}

TEST(AlertWatchTest, PairsClosingsWithOpeningsByCorrelationId) {
  const util::Time t0 = util::Time::FromCivil(2026, 12, 15, 13, 0, 0, 0, 0, true);
  AlertWatch w(Zone::kUtc);
  // Two alerts on one device, closed in the other order: the id, not the
  // device or the name, decides which opening a closing belongs to.
  EXPECT_EQ(w.OnAlert(Open("id-a", "zwave:5", "smoke_sensor_ac_off", "Power outage"), t0),
            "2026-12-15 13:00:00 UTC  OPEN    zwave:5       smoke_sensor_ac_off  Power outage");
  // OnAlert gives the line to print, or nothing when there is nothing new to show, so the result
  // can be tested as a condition.
  EXPECT_TRUE(
      w.OnAlert(Open("id-b", "zwave:5", "smoke_sensor_ac_off_60min", "1h"), t0.Add(seconds(60))));
  EXPECT_EQ(w.OpenCount(), 2u);
  // The second alert opened at 60 seconds and closes at 90, hence 30s. Matching by device could
  // have picked the first opening and given 1m30s.
  EXPECT_EQ(
      w.OnAlert(Close("id-b", "zwave:5", "smoke_sensor_ac_off_60min"), t0.Add(seconds(90))),
      "2026-12-15 13:01:30 UTC  CLOSED  zwave:5       smoke_sensor_ac_off_60min  open for 30s");
  // Opened at t0 and closed 3725 seconds later, which is 1h2m5s.
  EXPECT_EQ(w.OnAlert(Close("id-a", "zwave:5", "smoke_sensor_ac_off"), t0.Add(seconds(3725))),
            "2026-12-15 14:02:05 UTC  CLOSED  zwave:5       smoke_sensor_ac_off  open for 1h2m5s");
  EXPECT_EQ(w.OpenCount(), 0u);

  // A closing whose opening came before the watch started.
  EXPECT_EQ(
      w.OnAlert(Close("id-old", "zigbee:31", "contact_lost"), t0),
      "2026-12-15 13:00:00 UTC  CLOSED  zigbee:31     contact_lost  open before watch started");

  // Repeated deliveries give no second line, and do not reopen a closed one.
  EXPECT_TRUE(w.OnAlert(Open("id-c", "zwave:14", "contact_lost", "Ping timeout"), t0));
  EXPECT_FALSE(w.OnAlert(Open("id-c", "zwave:14", "contact_lost", "Ping timeout"), t0));
  EXPECT_TRUE(w.OnAlert(Close("id-c", "zwave:14", "contact_lost"), t0.Add(seconds(5))));
  // The closed id has to be remembered: if it were simply dropped, this repeat would look like the
  // closing of an unknown opening and print a second line.
  EXPECT_FALSE(w.OnAlert(Close("id-c", "zwave:14", "contact_lost"), t0.Add(seconds(6))));
  // A late copy of the opening must not count as open either, since no further closing would come
  // to remove it.
  EXPECT_FALSE(w.OnAlert(Open("id-c", "zwave:14", "contact_lost", "Ping timeout"), t0));
  EXPECT_EQ(w.OpenCount(), 0u);

  // A service's status shares the layout of the alert lines: the service stands in the device
  // column, a fixed text in the name column, and state and reason are joined at the end.
  EXPECT_EQ(
      w.OnServiceStatus(ServiceStatus{"zwave-ad", "error", "request timed out"}, t0),
      "2026-12-15 13:00:00 UTC  STATUS  zwave-ad      service status  error: request timed out");
}

}  // namespace
}  // namespace waryfox::cli
