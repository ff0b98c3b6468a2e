// waryfox-cli as an operator runs it: the program against a real broker,
// with hubsim playing the hub and the daemon as a process; and its answers
// to what goes wrong: no broker, a broker that does not answer, a refused
// login, no service, an answer it cannot read, bad usage.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <regex>

#include <nlohmann/json.hpp>

#include "tests/support/Eventually.h"
#include "tests/support/FakeMqttServer.h"
#include "tests/support/HubSimProcess.h"
#include "tests/support/ServiceProcess.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestBroker.h"
#include "tests/support/TestPeer.h"
#include "velmkit/VelmMessage.h"

namespace waryfox::cli {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testsupport::ServiceProcess;
using Steady = std::chrono::steady_clock;

constexpr const char* kEventTopic = "pt:j1/mt:evt/rt:app/rn:wary_fox/ad:1";
constexpr const char* kRequestTopic = "pt:j1/mt:cmd/rt:app/rn:wary_fox/ad:1";

struct CliResult {
  int exit_code = -1;  // -1: did not end by itself in time (then killed)
  std::string out, err;
  double seconds = 0;
};

// Runs the client in `cwd`, which is also its home folder; `env` is added
// to its environment (testsupport::CliTestEnv).
CliResult RunCli(const std::vector<std::string>& args, const std::string& cwd,
                 const std::vector<std::string>& env = {}, seconds limit = seconds(30)) {
  auto start = Steady::now();
  ServiceProcess p("waryfox-cli", args, cwd, testsupport::CliTestEnv(cwd, env));
  int st = p.Wait(limit);
  CliResult r;
  r.seconds = std::chrono::duration<double>(Steady::now() - start).count();
  if (st != -1 && WIFEXITED(st)) r.exit_code = WEXITSTATUS(st);
  r.out = p.Stdout();
  r.err = p.Stderr();
  return r;
}

// Waits until `text` shows in what `read` returns.
template <typename Read>
::testing::AssertionResult WaitFor(Read read, const std::string& text, seconds limit) {
  return testsupport::Eventually([&] { return read().find(text) != std::string::npos; }, limit,
                                 "\"" + text + "\"");
}

std::string Args(const CliResult& r) { return "stdout:\n" + r.out + "stderr:\n" + r.err; }

// ---------------------------------------------------------------- with the service

// Two smoke sensors that answer siren commands (one mains, one battery), one
// that does not, a mains plug and a Zigbee plug.
constexpr const char* kScenario = R"({
  "zwave": {"nodes": [
    {"address": "1", "hash": "ctrl", "power_source": "ac", "status": "UP", "wakeup_int": "0", "priority": 0},
    {"address": "5", "hash": "plug", "power_source": "ac", "status": "UP", "wakeup_int": "0", "priority": 1},
    {"address": "20", "hash": "smoke_ac", "power_source": "ac", "status": "UP", "wakeup_int": "0",
     "priority": 2, "siren": true, "siren_delay_ms": 100},
    {"address": "21", "hash": "smoke_batt", "power_source": "battery", "status": "SLEEP",
     "wakeup_int": "3600", "priority": 3, "battery": 80, "siren": true, "siren_delay_ms": 300},
    {"address": "22", "hash": "smoke_batt", "power_source": "battery", "status": "SLEEP",
     "wakeup_int": "3600", "priority": 3, "siren": true, "siren_answers": 0}]},
  "zigbee": {"nodes": [
    {"address": "31", "product_hash": "zb_plug", "power_source": "ac", "status": "UP", "wakeup_interval": "0"}]},
  "nexus": {}
})";

class CliServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testsupport::TempDir();
    broker_ = new testsupport::TestBroker();
    ASSERT_TRUE(broker_->Start().ok()) << broker_->Log();
    hubsim_ = new testsupport::HubSimProcess(dir_->path(), broker_->Uri(), kScenario);
    ASSERT_TRUE(hubsim_->ready()) << hubsim_->Output();
    nlohmann::json c = {
        {"MqttServerURI", broker_->Uri()},
        {"MqttClientId", "waryfox-cli-test-service"},
        {"Subscriptions",
         {"pt:j1/mt:evt/rt:ad/rn:zw/ad:1", "pt:j1/mt:evt/rt:ad/rn:zigbee/ad:1",
          "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/#", "pt:j1/mt:evt/rt:app/rn:clbridge/ad:1",
          kRequestTopic}},
        {"LogLevel", "debug"},
        {"DeviceProbeInterval", 1},
        {"PingTimeout", 10},
        {"SiteDataLocation", dir_->path() + "/site"},
        {"CustomProductMonitoringPolicies",
         {{{"ProductHash", "smoke_ac"}, {"MonitoringType", "ac_climax_smoke"}},
          {{"ProductHash", "smoke_batt"}, {"MonitoringType", "flir_climax_smoke"}}}},
    };
    config_ = new std::string(dir_->Write("waryfox.json", c.dump()));
    service_ = new ServiceProcess({"-c", *config_}, dir_->path());
    ASSERT_TRUE(service_->WaitForStarted(seconds(30))) << service_->Stderr();
    // The inventories are loaded when the service first answers.
    ASSERT_TRUE(
        WaitFor([] { return RunCli(Cli({"status"}), dir_->path()).out; }, "31  ", seconds(20)));
  }
  static void TearDownTestSuite() {
    delete service_;
    delete hubsim_;
    delete broker_;
    delete config_;
    delete dir_;
  }
  // Connection options for the broker, then `args`.
  static std::vector<std::string> Cli(std::vector<std::string> args) {
    std::vector<std::string> all = {"-h",        "127.0.0.1", "-p", std::to_string(broker_->port()),
                                    "--timeout", "5"};
    all.insert(all.end(), args.begin(), args.end());
    return all;
  }
  static CliResult Run(std::vector<std::string> args) { return RunCli(Cli(args), dir_->path()); }
  void TearDown() override {
    if (HasFailure()) ADD_FAILURE() << "service log:\n" << service_->Stderr();
  }

  static inline testsupport::TempDir* dir_ = nullptr;
  static inline testsupport::TestBroker* broker_ = nullptr;
  static inline testsupport::HubSimProcess* hubsim_ = nullptr;
  static inline std::string* config_ = nullptr;
  static inline ServiceProcess* service_ = nullptr;
};

TEST_F(CliServiceTest, DevicesAndStatusListTheHubsNodes) {
  auto r = Run({"devices"});
  ASSERT_EQ(r.exit_code, 0) << Args(r);
  EXPECT_TRUE(r.err.empty()) << r.err;
  EXPECT_NE(r.out.find("ADDRESS  TECH    STATUS"), std::string::npos) << r.out;
  for (const char* row : {R"(\n5 +zw +online +ac +- )", R"(\n20 +zw +\w+ +ac_climax_smoke )",
                          R"(\n21 +zw +\w+ +flir_climax_smoke )", R"(\n31 +zigbee +online +ac )"}) {
    EXPECT_TRUE(std::regex_search(r.out, std::regex(row))) << row << "\n" << r.out;
  }
  EXPECT_NE(r.out.find("\n6 devices\n"), std::string::npos) << r.out;
  // Times in the local zone with its offset, or in UTC; minutes against now.
  const std::regex local_contact(
      R"(\n5 +zw +online +ac +- +\d{4}-\d\d-\d\d \d\d:\d\d:\d\d [+-]\d\d:\d\d +\d+ )");
  EXPECT_TRUE(std::regex_search(r.out, local_contact)) << r.out;
  r = Run({"devices", "--utc"});
  ASSERT_EQ(r.exit_code, 0) << Args(r);
  EXPECT_TRUE(std::regex_search(
      r.out, std::regex(R"(\n5 +zw +online +ac +- +\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC +\d+ )")))
      << r.out;

  // Through the service's own configuration file.
  r = RunCli({"-c", *config_, "status"}, dir_->path());
  ASSERT_EQ(r.exit_code, 0) << Args(r);
  EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(\n20 +zw +\w+ +ac +ac_climax_smoke\n)")))
      << r.out;

  // --json: the answer as it came, one JSON object on one line.
  r = Run({"status", "--json"});
  ASSERT_EQ(r.exit_code, 0) << Args(r);
  ASSERT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
  auto j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["type"], "evt.wary_fox.get_devices_status");
  EXPECT_EQ(j["val"].size(), 6u);
}

TEST_F(CliServiceTest, ResyncIsConfirmedByTheService) {
  auto r = Run({"resync"});
  ASSERT_EQ(r.exit_code, 0) << Args(r);
  EXPECT_EQ(r.out, "resync: zwave-ad success\n");
}

TEST_F(CliServiceTest, ReportAtOnceOrTheNextPeriodicOne) {
  // At once, from the device list, saying so.
  auto r = Run({"report"});
  ASSERT_EQ(r.exit_code, 0) << Args(r);
  EXPECT_TRUE(r.err.empty()) << r.err;
  EXPECT_EQ(r.out.rfind("device report of ", 0), 0u) << r.out;
  EXPECT_NE(r.out.find(", from the device list (report --wait waits for the service's periodic "
                       "report)\nADDRESS  TECH"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\n6 devices\n"), std::string::npos) << r.out;

  // --wait: the service's next report, waited for as long as its period
  // (from the configuration: 60 minutes when not set) and the time-out.
  ServiceProcess report("waryfox-cli",
                        {"-c", *config_, "-h", "127.0.0.1", "-p", std::to_string(broker_->port()),
                         "report", "--wait"},
                        dir_->path(), testsupport::CliTestEnv(dir_->path()));
  ASSERT_TRUE(WaitFor([&] { return report.Stderr(); },
                      "waiting for the next device report (the service sends one every 60 min; "
                      "waiting up to 1h0m10s)",
                      seconds(5)))
      << report.Stderr();
  // A site sync of the cloud bridge makes the service send its report.
  testsupport::TestPeer peer(broker_->Uri(), "clbridge-peer");
  ASSERT_TRUE(peer.status().ok());
  auto sync = velmkit::NewMessage("evt.site.sync_report", "clbridge", "str_map",
                                  velmkit::StrMap{{"status", "ok"}});
  ASSERT_TRUE(peer.Publish("pt:j1/mt:evt/rt:app/rn:clbridge/ad:1", *sync.SerializeToJson()).ok());
  int st = report.Wait(seconds(10));
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st << report.Stderr();
  EXPECT_NE(report.Stdout().find("device report of "), std::string::npos) << report.Stdout();
  EXPECT_EQ(report.Stdout().find("from the device list"), std::string::npos) << report.Stdout();
  EXPECT_NE(report.Stdout().find("\n6 devices\n"), std::string::npos) << report.Stdout();
}

TEST_F(CliServiceTest, SirenTestRunsOverTheSmokeSensors) {
  ServiceProcess run("waryfox-cli", Cli({"siren-test", "run", "--no-activity-timeout", "3"}),
                     dir_->path(), testsupport::CliTestEnv(dir_->path()));
  ASSERT_TRUE(WaitFor([&] { return run.Stdout(); }, "siren test started\n", seconds(5)))
      << run.Stdout() << run.Stderr();
  // A second request while the test runs shows that test and fails.
  auto second = Run({"siren-test", "run"});
  EXPECT_EQ(second.exit_code, 1) << Args(second);
  EXPECT_NE(second.out.find("siren test: running, started "), std::string::npos) << second.out;
  EXPECT_NE(second.err.find("waryfox-cli: another siren test is already running"),
            std::string::npos)
      << second.err;

  int st = run.Wait(seconds(15));
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st << run.Stderr();
  const std::string out = run.Stdout();
  // Node 20 answers after 100 ms, node 21 after 300 ms, node 22 never: the
  // test ends 3 s after the last answer.
  EXPECT_NE(out.find("siren test: done_no_op_timeout, "), std::string::npos) << out;
  EXPECT_NE(out.find("sensors tested: 3 (1 mains, 2 battery) of 6 devices; answered: 2, "
                     "not answered: 1"),
            std::string::npos)
      << out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m,
                                std::regex(R"(\n- +22 +timeout +- +-\n1 +20 +ok +(\d+\.\d+) s +)"
                                           R"(\d+\.\d+ s\n2 +21 +ok +(\d+\.\d+) s)")))
      << out;
  EXPECT_GE(std::stod(m[1]), 0.09);
  EXPECT_GE(std::stod(m[2]), 0.29);

  // The report of the last run afterwards.
  auto again = Run({"siren-test", "report"});
  ASSERT_EQ(again.exit_code, 0) << Args(again);
  EXPECT_NE(again.out.find("siren test: done_no_op_timeout, "), std::string::npos) << again.out;
  EXPECT_NE(again.out.find(m[0].str().substr(1)), std::string::npos) << again.out;
}

TEST_F(CliServiceTest, WatchShowsAlertsOpeningAndClosing) {
  ServiceProcess first("waryfox-cli", Cli({"watch"}), dir_->path(),
                       testsupport::CliTestEnv(dir_->path()));
  ASSERT_TRUE(WaitFor([&] { return first.Stderr(); }, "watching", seconds(5))) << first.Stderr();
  testsupport::TestPeer peer(broker_->Uri(), "sensor-peer");
  ASSERT_TRUE(peer.status().ok());
  auto power = [&](const std::string& event) {
    auto m = velmkit::NewMessage("evt.alarm.report", "alarm_power", "str_map",
                                 velmkit::StrMap{{"event", event}, {"status", "activ"}});
    ASSERT_TRUE(
        peer.Publish("pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:alarm_power/ad:20_0", *m.SerializeToJson())
            .ok());
  };
  power("ac_off");
  ASSERT_TRUE(WaitFor([&] { return first.Stdout(); }, "smoke_sensor_ac_off", seconds(30)))
      << first.Stdout() << first.Stderr();
  EXPECT_TRUE(std::regex_search(
      first.Stdout(),
      std::regex(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d [+-]\d\d:\d\d  OPEN    zwave:20 +)"
                 R"(smoke_sensor_ac_off  )"
                 R"(The smoke sensor has power outage\n)")))
      << first.Stdout();

  // A watch started now has not seen the opening.
  ServiceProcess second("waryfox-cli", Cli({"watch"}), dir_->path(),
                        testsupport::CliTestEnv(dir_->path()));
  ASSERT_TRUE(WaitFor([&] { return second.Stderr(); }, "watching", seconds(5)));
  power("ac_on");
  ASSERT_TRUE(WaitFor([&] { return first.Stdout(); }, "CLOSED", seconds(15))) << first.Stdout();
  ASSERT_TRUE(WaitFor([&] { return second.Stdout(); }, "CLOSED", seconds(5))) << second.Stdout();
  EXPECT_TRUE(std::regex_search(
      first.Stdout(),
      std::regex(R"(\n.{26}  CLOSED  zwave:20 +smoke_sensor_ac_off  open for \d+s\n)")))
      << first.Stdout();
  EXPECT_TRUE(std::regex_search(
      second.Stdout(),
      std::regex(R"(CLOSED  zwave:20 +smoke_sensor_ac_off  open before watch started\n)")))
      << second.Stdout();

  // Ctrl-C ends a watch with status 0.
  for (ServiceProcess* p : {&first, &second}) {
    p->Signal(SIGINT);
    int st = p->Wait(seconds(5));
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st << p->Stderr();
  }
}

// ---------------------------------------------------------------- bad input

class CliBadInputTest : public ::testing::Test {
 protected:
  testsupport::TempDir dir_;
};

// One line on stderr naming the reason.
void ExpectOneLine(const CliResult& r, const std::string& starts) {
  EXPECT_EQ(r.err.rfind(starts, 0), 0u) << Args(r);
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << Args(r);
  EXPECT_TRUE(r.out.empty()) << Args(r);
}

// What starting the program may add to a time-out it is given (under a
// sanitizer, on a busy machine): the bounds stay far below the connection's
// own time-outs.
constexpr double kStartSlack = 2.5;

TEST_F(CliBadInputTest, NoBrokerEndsWithinTheTimeOut) {
  const int port = testsupport::FreeLoopbackPort();
  auto r = RunCli({"-h", "127.0.0.1", "-p", std::to_string(port), "--timeout", "2", "devices"},
                  dir_.path());
  EXPECT_EQ(r.exit_code, 1) << Args(r);
  ExpectOneLine(
      r, "waryfox-cli: cannot reach the broker at tcp://127.0.0.1:" + std::to_string(port) + ": ");
  EXPECT_LT(r.seconds, 2 + kStartSlack);

  // A broker that takes the connection but never answers.
  testsupport::TestBroker frozen;
  ASSERT_TRUE(frozen.Start().ok());
  frozen.Pause();
  r = RunCli({"-h", "127.0.0.1", "-p", std::to_string(frozen.port()), "--timeout", "2", "watch"},
             dir_.path());
  frozen.Resume();
  EXPECT_EQ(r.exit_code, 1) << Args(r);
  ExpectOneLine(r, "waryfox-cli: cannot reach the broker at tcp://127.0.0.1:" +
                       std::to_string(frozen.port()) + ": ");
  EXPECT_LT(r.seconds, 2 + kStartSlack);
}

TEST_F(CliBadInputTest, LoginAndAbsentService) {
  testsupport::TestBrokerOptions login;
  login.username = "operator";
  login.password = "s3cret-pw";
  login.more_users = {{"waryfox", "fox-pw"}};
  testsupport::TestBroker broker(login);
  ASSERT_TRUE(broker.Start().ok()) << broker.Log();
  const std::string port = std::to_string(broker.port());
  const std::string refused = "waryfox-cli: the broker at tcp://127.0.0.1:" + port +
                              " refused the connection: not authorized";
  const std::string where = dir_.File(".config/waryfox/cli.json");
  // The service's configuration, with the daemon's login.
  const std::string config =
      dir_.Write("waryfox.json", nlohmann::json({{"MqttServerURI", broker.Uri()},
                                                 {"MqttUsername", "waryfox"},
                                                 {"MqttPassword", "fox-pw"}})
                                     .dump());

  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string says;
  };
  const std::vector<std::string> at = {"-h", "127.0.0.1", "-p", port};
  auto with = [](std::vector<std::string> a, const std::vector<std::string>& more) {
    a.insert(a.end(), more.begin(), more.end());
    return a;
  };
  const std::vector<Case> cases = {
      {with(at, {"-u", "operator", "-P", "wrong-pw"}), {}, refused + "\n"},
      {at,
       {},
       refused +
           " (no user name given: use -u USER with $WARYFOX_MQTT_PASSWORD, or put the login in " +
           where + ")\n"},
      // The operator's password in the environment pairs with -u; the
      // configuration's password does not.
      {{"-c", config, "-u", "operator"}, {}, refused + "\n"},
      {{"-c", config, "-u", "operator"},
       {"WARYFOX_MQTT_PASSWORD=s3cret-pw"},
       "waryfox-cli: no answer within 1 s"},
  };
  for (const auto& c : cases) {
    auto r = RunCli(with(c.args, {"--timeout", "1", "status"}), dir_.path(), c.env);
    EXPECT_EQ(r.exit_code, 1) << Args(r);
    ExpectOneLine(r, c.says);
    EXPECT_LT(r.seconds, 1 + kStartSlack);
    for (const char* pw : {"wrong-pw", "s3cret-pw", "fox-pw"}) {
      EXPECT_EQ(r.err.find(pw), std::string::npos) << r.err;
    }
  }

  // The operator's own file: connected, but no service answers. One that
  // others may read is refused before connecting.
  std::filesystem::create_directories(dir_.File(".config/waryfox"));
  dir_.Write(
      ".config/waryfox/cli.json",
      nlohmann::json({{"uri", broker.Uri()}, {"username", "operator"}, {"password", "s3cret-pw"}})
          .dump());
  ASSERT_EQ(::chmod(where.c_str(), 0600), 0);
  auto r = RunCli({"--timeout", "1", "devices"}, dir_.path());
  EXPECT_EQ(r.exit_code, 1) << Args(r);
  ExpectOneLine(r, "waryfox-cli: no answer within 1 s");
  EXPECT_GE(r.seconds, 1.0);
  ASSERT_EQ(::chmod(where.c_str(), 0644), 0);
  r = RunCli({"--timeout", "1", "devices"}, dir_.path());
  EXPECT_EQ(r.exit_code, 2) << Args(r);
  ExpectOneLine(r,
                "waryfox-cli: " + where + " holds a password but others may read it (mode 0644)");
  EXPECT_EQ(r.err.find("s3cret-pw"), std::string::npos);
}

// Under the hub's access list: a request the account may not make is
// refused by the broker, which the client says (and not "no answer").
TEST_F(CliBadInputTest, RefusedRequestsSaySo) {
  testsupport::TestBrokerOptions o;
  o.username = "waryfox";
  o.password = "fox-pw";
  o.more_users = {{"operator", "op-pw"}, {"zw", "zw-pw"}};
  o.acl = testsupport::ReadAll(WARYFOX_SOURCE_DIR "/examples/mosquitto/acl");
  ASSERT_FALSE(o.acl.empty());
  testsupport::TestBroker broker(o);
  ASSERT_TRUE(broker.Start().ok()) << broker.Log();
  const std::string config =
      dir_.Write("waryfox.json", nlohmann::json({{"MqttServerURI", broker.Uri()},
                                                 {"MqttUsername", "waryfox"},
                                                 {"MqttPassword", "fox-pw"}})
                                     .dump());
  const std::string refused = std::string("waryfox-cli: the broker refused the request on ") +
                              kRequestTopic + ": not authorized\n";
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string says;
  };
  const std::vector<Case> cases = {
      // The daemon's own account, and an adapter's.
      {{"-c", config, "devices"}, {}, refused},
      {{"-c", config, "resync"}, {}, refused},
      {{"-c", config, "-u", "zw", "status"}, {"WARYFOX_MQTT_PASSWORD=zw-pw"}, refused},
      // The operator may ask; no service answers here.
      {{"-c", config, "-u", "operator", "--timeout", "1", "devices"},
       {"WARYFOX_MQTT_PASSWORD=op-pw"},
       "waryfox-cli: no answer within 1 s"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"--timeout", "3"};  // the last one given wins
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = RunCli(args, dir_.path(), c.env);
    EXPECT_EQ(r.exit_code, 1) << Args(r);
    ExpectOneLine(r, c.says);
    if (c.says == refused) {
      EXPECT_LT(r.seconds, 3.0) << "the refusal is told at once";
    }
  }

  // A broker that speaks only MQTT 3.1.1, whether it refuses MQTT 5 with
  // "unacceptable protocol version" or just closes the connection (as
  // RabbitMQ's MQTT plugin does): the client falls back to it (the client
  // library takes a second to report the first refusal). There a refused
  // subscription is told; a refused publish cannot be.
  for (bool closes : {false, true}) {
    SCOPED_TRACE(closes ? "closes the connection" : "answers the refusal");
    testsupport::FakeMqttServer old({kEventTopic});
    ASSERT_TRUE(old.ok());
    if (closes) old.CloseOnOtherProtocols();
    const std::string old_port = old.Uri().substr(old.Uri().rfind(':') + 1);
    auto r = RunCli({"-h", "127.0.0.1", "-p", old_port, "--timeout", "3", "watch"}, dir_.path());
    EXPECT_EQ(r.exit_code, 1) << Args(r);
    ExpectOneLine(r, std::string("waryfox-cli: the broker refused the request on ") + kEventTopic +
                         ": failure\n");
  }
}

TEST_F(CliBadInputTest, AnAnswerThatCannotBeReadIsReported) {
  testsupport::TestBroker broker;
  ASSERT_TRUE(broker.Start().ok()) << broker.Log();
  testsupport::TestPeer peer(broker.Uri(), "garbage-service");
  ASSERT_TRUE(peer.status().ok());
  ASSERT_TRUE(peer.Subscribe(kRequestTopic).ok());
  struct Case {
    const char* val_t;
    const char* val;
    const char* reason;
  };
  const Case cases[] = {
      {"object", R"({"devices": 3})", "the device list is not an array"},
      {"object", R"([{"dev_address": 12}])", "device 1: \"dev_address\" is not a text"},
      {"string", R"("no devices today")", "the answer's value type is \"string\""},
  };
  for (const auto& c : cases) {
    ServiceProcess cli(
        "waryfox-cli",
        {"-h", "127.0.0.1", "-p", std::to_string(broker.port()), "--timeout", "5", "devices"},
        dir_.path());
    auto request = peer.Receive(milliseconds(5000));
    ASSERT_TRUE(request.has_value());
    auto uid = nlohmann::json::parse(request->payload)["uid"].get<std::string>();
    nlohmann::json answer = {{"type", "evt.wary_fox.device_list_report"},
                             {"serv", "wary_fox"},
                             {"val_t", c.val_t},
                             {"val", nlohmann::json::parse(c.val)},
                             {"corid", uid},
                             {"uid", "answer-" + uid},
                             {"ver", "1"},
                             {"ctime", "2026-12-15T13:00:00Z"}};
    ASSERT_TRUE(peer.Publish(kEventTopic, answer.dump()).ok());
    int st = cli.Wait(seconds(10));
    CliResult r{WIFEXITED(st) ? WEXITSTATUS(st) : -1, cli.Stdout(), cli.Stderr(), 0};
    EXPECT_EQ(r.exit_code, 1) << c.val << Args(r);
    ExpectOneLine(r, "waryfox-cli: cannot read the answer evt.wary_fox.device_list_report: ");
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
  }
}

TEST_F(CliBadInputTest, WatchGoesOnAfterAnUnreadableEventAndABrokerRestart) {
  testsupport::TestBroker broker;
  ASSERT_TRUE(broker.Start().ok()) << broker.Log();
  ServiceProcess watch("waryfox-cli",
                       {"-h", "127.0.0.1", "-p", std::to_string(broker.port()), "watch", "--utc"},
                       dir_.path(), testsupport::CliTestEnv(dir_.path()));
  ASSERT_TRUE(WaitFor([&] { return watch.Stderr(); }, "watching", seconds(5))) << watch.Stderr();
  testsupport::TestPeer peer(broker.Uri(), "odd-service");
  ASSERT_TRUE(peer.status().ok());
  auto alert = [](const nlohmann::json& val) {
    return nlohmann::json({{"type", "evt.alert.sys_report"},
                           {"serv", "waryfox"},
                           {"val_t", "object"},
                           {"val", val},
                           {"corid", ""},
                           {"uid", "u-" + val.dump()},
                           {"ver", "1"},
                           {"ctime", "2026-12-15T13:00:00Z"}})
        .dump();
  };
  ASSERT_TRUE(peer.Publish(kEventTopic, alert({{"state", "open"}})).ok());
  ASSERT_TRUE(peer.Publish(kEventTopic, "not an envelope").ok());
  ASSERT_TRUE(peer.Publish(kEventTopic, alert({{"name", "contact_lost"},
                                               {"state", "open"},
                                               {"event_id", "id-1"},
                                               {"text", "Ping timeout 7"},
                                               {"payload", {{"device_addr", "zwave:7"}}}}))
                  .ok());
  ASSERT_TRUE(WaitFor([&] { return watch.Stdout(); }, "contact_lost", seconds(5)))
      << watch.Stdout() << watch.Stderr();
  EXPECT_EQ(watch.Stdout(),
            "2026-12-15 13:00:00 UTC  OPEN    zwave:7       contact_lost  Ping timeout 7\n");
  EXPECT_NE(watch.Stderr().find("waryfox-cli: cannot read evt.alert.sys_report: alert: \"name\" "
                                "is missing\n"),
            std::string::npos)
      << watch.Stderr();

  // The broker goes away and comes back: the watch says so and goes on.
  broker.Stop();
  ASSERT_TRUE(WaitFor([&] { return watch.Stderr(); }, "connection to the broker lost", seconds(5)))
      << watch.Stderr();
  ASSERT_TRUE(broker.Start().ok());
  ASSERT_TRUE(WaitFor([&] { return watch.Stderr(); }, "connected to the broker again", seconds(10)))
      << watch.Stderr();
  testsupport::TestPeer again(broker.Uri(), "odd-service-again");
  ASSERT_TRUE(again.status().ok());
  auto closing = alert({{"name", "contact_lost"},
                        {"state", "closed"},
                        {"event_id", "zwave:7_closed"},
                        {"event_cor_id", "id-1"},
                        {"payload", {{"device_addr", "zwave:7"}}}});
  // The subscription is restored just after the connection; publish until
  // the watch shows the closing.
  ASSERT_TRUE(WaitFor(
      [&] {
        (void)again.Publish(kEventTopic, closing);
        return watch.Stdout();
      },
      "CLOSED", seconds(10)))
      << watch.Stdout() << watch.Stderr();
  EXPECT_NE(watch.Stdout().find("CLOSED  zwave:7       contact_lost  open for 0s\n"),
            std::string::npos)
      << watch.Stdout();

  watch.Signal(SIGTERM);
  int st = watch.Wait(seconds(5));
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
}

// devices --sites on a central broker: each listed site's next periodic
// device report (as the hubs' bridges deliver it under sites/<site>/), every
// line headed by its site; a site not asked for, a second report of a site
// and an unreadable report are not shown; the command ends once every listed
// site has reported.
TEST_F(CliBadInputTest, DevicesOfManySitesFromTheirDeviceReports) {
  testsupport::TestBroker central;
  ASSERT_TRUE(central.Start().ok()) << central.Log();
  ServiceProcess devices("waryfox-cli",
                         {"-h", "127.0.0.1", "-p", std::to_string(central.port()), "--utc",
                          "devices", "--sites", "hubA,hubB"},
                         dir_.path(), testsupport::CliTestEnv(dir_.path()));
  ASSERT_TRUE(WaitFor([&] { return devices.Stderr(); }, "waiting for the sites'", seconds(5)))
      << devices.Stderr();
  testsupport::TestPeer bridges(central.Uri(), "bridges");
  ASSERT_TRUE(bridges.status().ok());
  auto report = [](const std::string& address, const nlohmann::json& devices_value) {
    return nlohmann::json({{"type", "evt.device.sys_report"},
                           {"serv", "waryfox"},
                           {"val_t", "object"},
                           {"val", {{"name", "device_sys_report"}, {"devices", devices_value}}},
                           {"corid", ""},
                           {"uid", "report-" + address + devices_value.dump()},
                           {"ver", "1"},
                           {"ctime", "2026-12-15T13:00:00Z"}})
        .dump();
  };
  auto one = [&](const std::string& address, const std::string& status) {
    return report(address, nlohmann::json::array({{{"dev_address", address},
                                                   {"tech", "zw"},
                                                   {"status", status},
                                                   {"mon_type", "ac"},
                                                   {"power_source", "ac"},
                                                   {"last_contact", "2026-12-15T12:59:00Z"}}}));
  };
  auto topic = [](const std::string& site) {
    return "sites/" + site + "/" + std::string(kEventTopic);
  };
  ASSERT_TRUE(bridges.Publish(topic("hubC"), one("99", "online")).ok());
  ASSERT_TRUE(bridges.Publish(topic("hubA"), one("5", "online")).ok());
  ASSERT_TRUE(bridges.Publish(topic("hubA"), one("6", "offline")).ok());
  ASSERT_TRUE(bridges.Publish(topic("hubB"), report("x", 3)).ok());
  ASSERT_TRUE(bridges.Publish(topic("hubB"), one("7", "offline")).ok());
  int st = devices.Wait(seconds(10));
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st << devices.Stderr();
  std::regex expected(
      "hubA          device report of 2026-12-15 13:00:00 UTC\n"
      "hubA          ADDRESS  TECH  STATUS  +MONITORING  BATTERY  LAST CONTACT {13}MIN AGO  "
      "ACTIVE RULES\n"
      "hubA          5        zw    online  ac          -        2026-12-15 12:59:00 UTC  \\d+ +-\n"
      "hubA          1 device\n"
      "hubB          device report of 2026-12-15 13:00:00 UTC\n"
      "hubB          ADDRESS  TECH  STATUS  +MONITORING  BATTERY  LAST CONTACT {13}MIN AGO  "
      "ACTIVE RULES\n"
      "hubB          7        zw    offline  ac          -        2026-12-15 12:59:00 UTC  \\d+ "
      "+-\n"
      "hubB          1 device\n");
  EXPECT_TRUE(std::regex_match(devices.Stdout(), expected)) << devices.Stdout();
  EXPECT_NE(devices.Stderr().find("waryfox-cli: cannot read evt.device.sys_report of hubB: "),
            std::string::npos)
      << devices.Stderr();
}

TEST_F(CliBadInputTest, CtrlCEndsAWaitAtOnce) {
  testsupport::TestBroker broker;
  ASSERT_TRUE(broker.Start().ok()) << broker.Log();
  ServiceProcess report(
      "waryfox-cli", {"-h", "127.0.0.1", "-p", std::to_string(broker.port()), "report", "--wait"},
      dir_.path());
  ASSERT_TRUE(WaitFor([&] { return report.Stderr(); }, "waiting", seconds(5))) << report.Stderr();
  auto start = Steady::now();
  report.Signal(SIGINT);
  int st = report.Wait(seconds(5));
  EXPECT_LT(std::chrono::duration<double>(Steady::now() - start).count(), 1.5);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << st;
  EXPECT_NE(report.Stderr().find("\nwaryfox-cli: interrupted\n"), std::string::npos)
      << report.Stderr();
}

TEST_F(CliBadInputTest, TlsWithAClientCertificate) {
  testsupport::TestBrokerOptions tls;
  tls.tls = true;
  tls.require_client_cert = true;
  testsupport::TestBroker broker(tls);
  ASSERT_TRUE(broker.Start().ok()) << broker.Log();
  const std::string certs = broker.CertDir();
  std::vector<std::string> args = {"-h",        "127.0.0.1",
                                   "-p",        std::to_string(broker.port()),
                                   "--cafile",  certs + "/root-ca-1.pem",
                                   "--timeout", "2",
                                   "devices"};
  // Without the client's certificate the broker refuses the connection.
  auto r = RunCli(args, dir_.path());
  EXPECT_EQ(r.exit_code, 1) << Args(r);
  ExpectOneLine(r, "waryfox-cli: cannot reach the broker at ssl://127.0.0.1:");
  // With it, the connection stands and only the service is missing.
  args.insert(args.begin(), {"--cert", certs + "/client.crt", "--key", certs + "/client.key"});
  r = RunCli(args, dir_.path());
  EXPECT_EQ(r.exit_code, 1) << Args(r);
  ExpectOneLine(r, "waryfox-cli: no answer within 2 s");
}

TEST_F(CliBadInputTest, GlobalPrefixOnRequestsAndAnswers) {
  testsupport::TestBroker broker;
  ASSERT_TRUE(broker.Start().ok()) << broker.Log();
  testsupport::TestPeer peer(broker.Uri(), "prefixed-service");
  ASSERT_TRUE(peer.status().ok());
  ASSERT_TRUE(peer.Subscribe(std::string("site7/") + kRequestTopic).ok());
  ServiceProcess cli("waryfox-cli",
                     {"-h", "127.0.0.1", "-p", std::to_string(broker.port()), "--prefix", "site7",
                      "--timeout", "5", "status"},
                     dir_.path(), testsupport::CliTestEnv(dir_.path()));
  auto request = peer.Receive(milliseconds(5000));
  ASSERT_TRUE(request.has_value()) << cli.Stderr();
  auto req = nlohmann::json::parse(request->payload);
  EXPECT_EQ(req["type"], "cmd.wary_fox.get_devices_status");
  EXPECT_EQ(req["serv"], "wary_fox");
  nlohmann::json answer = {{"type", "evt.wary_fox.get_devices_status"},
                           {"serv", "wary_fox"},
                           {"val_t", "object"},
                           {"val",
                            {{{"address", "7"},
                              {"status", "offline"},
                              {"tech", "zw"},
                              {"power_source", "ac"},
                              {"monitoring_type", "ac"}}}},
                           {"corid", req["uid"]},
                           {"uid", "answer-1"},
                           {"ver", "1"},
                           {"ctime", "2026-12-15T13:00:00Z"}};
  ASSERT_TRUE(peer.Publish(std::string("site7/") + kEventTopic, answer.dump()).ok());
  int st = cli.Wait(seconds(10));
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st << cli.Stderr();
  EXPECT_EQ(cli.Stdout(),
            "ADDRESS  TECH  STATUS   POWER  MONITORING\n"
            "7        zw    offline  ac     ac\n"
            "1 device\n");
}

TEST_F(CliBadInputTest, BadUsageExitsWithTwo) {
  struct Case {
    std::vector<std::string> args;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {{}, "no command given"},
      {{"devices", "--frobnicate"}, "unknown option --frobnicate"},
      {{"siren-test", "run", "--mode", "x"}, "--mode needs a whole number"},
      {{"siren-test", "run", "--mode", "7"}, "--mode needs a whole number from 0 to 2"},
      {{"-c", dir_.File("missing.json"), "devices"}, "cannot read the configuration"},
  };
  for (const auto& c : cases) {
    auto r = RunCli(c.args, dir_.path());
    EXPECT_EQ(r.exit_code, 2) << Args(r);
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << Args(r);
    EXPECT_TRUE(r.out.empty()) << Args(r);
  }
  for (const std::vector<std::string>& help : {std::vector<std::string>{"--help"},
                                               {"siren-test", "run", "--help"},
                                               {"help"},
                                               {"help", "watch"}}) {
    auto r = RunCli(help, dir_.path());
    EXPECT_EQ(r.exit_code, 0) << Args(r);
    EXPECT_EQ(r.out.rfind("usage: waryfox-cli", 0), 0u) << r.out;
  }
  for (const char* version : {"--version", "-V"}) {
    auto r = RunCli({version}, dir_.path());
    EXPECT_EQ(r.exit_code, 0) << Args(r);
    EXPECT_TRUE(std::regex_match(r.out, std::regex(R"(waryfox-cli \d+\.\d+\.\d+(\+\S+)?\n)")))
        << r.out;
  }
}

// A broker host name that does not resolve is named as such, not as a bare
// connect failure.
TEST_F(CliBadInputTest, UnknownBrokerHostSaysSo) {
  auto r = RunCli({"-h", "no-such-broker.invalid", "--timeout", "5", "devices"}, dir_.path());
  EXPECT_EQ(r.exit_code, 1) << Args(r);
  EXPECT_NE(r.err.find("waryfox-cli: cannot reach the broker at tcp://no-such-broker.invalid:1883: "
                       "the host name \"no-such-broker.invalid\" does not resolve ("),
            std::string::npos)
      << Args(r);
}

}  // namespace
}  // namespace waryfox::cli
