// The daemon seen from outside: command line, start-up failures, log output
// and the shutdown on a signal.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/Eventually.h"
#include "tests/support/FileSafety.h"
#include "tests/support/ServiceProcess.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestBroker.h"

namespace waryfox {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testsupport::ReadAll;
using testsupport::ServiceProcess;
using testsupport::TempDir;

// Directory iteration has no defined order, so the names are sorted before tests compare them with
// a literal list. Subfolders are listed by name and not entered.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// WEXITSTATUS means something only after a normal exit, so WIFEXITED is tested first. A process
// killed by a signal therefore gives false whatever `code` is, which is how the tests tell a
// graceful stop from a kill.
bool ExitedWith(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

// The exit statuses of a failed start: a configuration that cannot be read
// or is invalid (EX_CONFIG), any other failure.
constexpr int kBadConfiguration = 78;
constexpr int kStartFailed = 1;

const std::string kUsage =
    "Usage of " WARYFOX_BINARY_DIR
    "/bin/waryfox:\n  -c string\n    \tConfig file\n"
    "  -check-config\n    \tCheck the configuration file and exit (0 when it "
    "is OK)\n"
    "  -store-wait int\n    \tSeconds to wait for a store file held by "
    "another process (1 to 120) (default 120)\n"
    "  -version\n    \tPrint the version and exit (also -V)\n";

// What `waryfox --version` prints, without the newline.
std::string VersionLine() {
  std::string out;
  // The text comes from the binary itself, so a new project version or a different "+" suffix
  // needs no edit in the tests that look for it in the log.
  int status = ServiceProcess::Run({"--version"}, ".", &out, nullptr);
  EXPECT_TRUE(ExitedWith(status, 0)) << status;
  // The log check looks for this text followed by a space, so a newline left at the end would keep
  // it from matching.
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Writes a configuration that lets the daemon start in `dir`: `log_file` and
// the site-id file "site" there, plus `extra` members (a JSON fragment
// starting with a comma, e.g. the broker address). Returns its path.
std::string WriteConfig(const TempDir& dir, const std::string& log_file,
                        const std::string& extra = "") {
  // The arguments are pasted in without JSON escaping, so they must not hold quotes or
  // backslashes. `extra` goes right after the last member, which is why it has to bring its own
  // leading comma. With an empty `log_file` the tests read the log from standard error.
  return dir.Write("config.json", "{\"LogFile\": \"" + log_file + "\", \"SiteDataLocation\": \"" +
                                      dir.path() + "/site\", \"LogLevel\": \"info\"" + extra + "}");
}

TEST(MainTest, WithoutConfigOnlyTheStandardOutputLine) {
  TempDir dir;
  std::string out, err;
  int status = ServiceProcess::Run({}, dir.path(), &out, &err);
  EXPECT_TRUE(ExitedWith(status, kBadConfiguration)) << status;
  EXPECT_EQ(out, "Could not read/parse configuration config file location is not set");
  EXPECT_EQ(err, "");
  EXPECT_TRUE(Entries(dir.path()).empty());  // no log file, no store

  // An empty path, and options after a non-option or "--", are no config.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"-c="}, {"run", "-c", "x.json"}, {"--", "-c", "x.json"}}) {
    status = ServiceProcess::Run(args, dir.path(), &out, &err);
    EXPECT_TRUE(ExitedWith(status, kBadConfiguration)) << args[0];
    EXPECT_EQ(out, "Could not read/parse configuration config file location is not set") << args[0];
  }
}

TEST(MainTest, UnreadableConfigsEndTheStartAsABadConfiguration) {
  TempDir dir;
  std::string log = dir.path() + "/w.log";
  struct Case {
    const char* name;
    const char* content;  // nullptr: the file does not exist
    std::string error;
  } cases[] = {
      {"missing.json", nullptr, "open " + dir.path() + "/missing.json: No such file or directory"},
      {"text.json", "LogFile = w.log", "invalid JSON: parse error at line 1, column 1"},
      {"type.json", "{\"LogFile\": \"w.log\", \"PingInterval\": \"5\"}",
       "config key \"PingInterval\": expected an integer, got string"},
      {"negative.json", "{\"LogFile\": \"w.log\", \"DiskFlushInterval\": -1}",
       "config key \"DiskFlushInterval\": -1 is negative; a period cannot be negative"},
      {"null.json", "null", "configuration must be a JSON object, got null"},
  };
  for (const auto& c : cases) {
    std::string path = dir.path() + "/" + c.name;
    if (c.content) dir.Write(c.name, c.content);
    std::string out;
    int status = ServiceProcess::Run({"-c", path}, dir.path(), &out, nullptr);
    EXPECT_TRUE(ExitedWith(status, kBadConfiguration)) << c.name;
    std::string head =
        "Loading configs from file : " + path + "\nCould not read/parse configuration " + c.error;
    EXPECT_EQ(out.substr(0, head.size()), head) << c.name;
    EXPECT_FALSE(fs::exists(dir.path() + "/w.log")) << c.name;
  }
}

TEST(MainTest, OptionForms) {
  TempDir dir;
  std::string path = dir.path() + "/none.json";
  std::string want = "Loading configs from file : " + path +
                     "\nCould not read/parse configuration open " + path +
                     ": No such file or directory";
  for (std::vector<std::string> args : {std::vector<std::string>{"-c", path},
                                        {"-c=" + path},
                                        {"--c", path},
                                        {"--c=" + path},
                                        {"-c", "other", "-c", path, "ignored"}}) {
    std::string out;
    int status = ServiceProcess::Run(args, dir.path(), &out, nullptr);
    EXPECT_TRUE(ExitedWith(status, kBadConfiguration)) << args[0];
    EXPECT_EQ(out, want) << args[0];
  }

  for (const char* help : {"-h", "-help", "--help"}) {
    std::string out, err;
    int status = ServiceProcess::Run({help}, dir.path(), &out, &err);
    EXPECT_TRUE(ExitedWith(status, 0)) << help;
    EXPECT_EQ(out, "") << help;
    EXPECT_EQ(err, kUsage) << help;
  }

  struct Bad {
    std::vector<std::string> args;
    std::string error;
  } bad[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"-c", path, "--verbose"}, "flag provided but not defined: -verbose"},
      {{"-c"}, "flag needs an argument: -c"},
      {{"--store-wait", "0", "-c", path},
       "invalid value \"0\" for flag -store-wait: seconds from 1 to 120"},
      {{"--store-wait=2m"}, "invalid value \"2m\" for flag -store-wait: seconds from 1 to 120"}};
  for (const auto& b : bad) {
    std::string out, err;
    int status = ServiceProcess::Run(b.args, dir.path(), &out, &err);
    EXPECT_TRUE(ExitedWith(status, 2)) << b.error;
    EXPECT_EQ(out, "") << b.error;
    EXPECT_EQ(err, b.error + "\n" + kUsage);
  }
  EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{});

  // The version: the project's, with the checkout's description when built
  // from one; nothing else happens.
  for (const char* version : {"-V", "--version", "-version"}) {
    std::string out, err;
    int status = ServiceProcess::Run({version, "-c", path}, dir.path(), &out, &err);
    EXPECT_TRUE(ExitedWith(status, 0)) << version;
    EXPECT_EQ(out.rfind("waryfox " WARYFOX_PROJECT_VERSION, 0), 0u) << out;
    EXPECT_TRUE(std::regex_match(out, std::regex(R"(waryfox \d+\.\d+\.\d+(\+\S+)?\n)"))) << out;
    EXPECT_EQ(err, "") << version;
  }
}

TEST(MainTest, LogFileThatCannotBeCreated) {
  TempDir dir;
  std::string blocker = dir.Write("file", "x");
  std::string config = WriteConfig(dir, blocker + "/logs/w.log");
  std::string out;
  int status = ServiceProcess::Run({"-c", config}, dir.path(), &out, nullptr);
  EXPECT_TRUE(ExitedWith(status, kStartFailed)) << status;
  EXPECT_EQ(out, "Loading configs from file : " + config +
                     "\nCould not init logger create log folder " + blocker +
                     "/logs: Not a directory");
}

// A "waryfox.log" symlink planted in the working folder by another user is
// not followed: the start ends with a line naming the path and why, and the
// file it points to is untouched.
TEST(MainTest, LogSymlinkOfAnotherUserIsRefused) {
  if (!testsupport::CanPlantForOthers()) {
    GTEST_SKIP() << "giving a link to another user needs root";
  }
  TempDir dir;
  std::string secret = dir.Write("secret", "root only\n");
  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
  ASSERT_EQ(testsupport::PlantLink(secret, dir.File("waryfox.log"), testsupport::kOtherUser), "");
  std::string config = WriteConfig(dir, "waryfox.log");
  std::string out;
  int status = ServiceProcess::Run({"-c", config}, dir.path(), &out, nullptr);
  EXPECT_TRUE(ExitedWith(status, kStartFailed)) << status;
  EXPECT_EQ(out, "Loading configs from file : " + config +
                     "\nCould not init logger open log file waryfox.log: symlink owned by uid "
                     "65534, neither root nor this daemon's user (uid 0): not followed");
  EXPECT_EQ(ReadAll(secret), "root only\n");
  EXPECT_EQ(testsupport::ModeOf(secret), 0600u);
  EXPECT_EQ(Entries(dir.path()),
            (std::vector<std::string>{"config.json", "secret", "waryfox.log"}));
}

// The line of `log` holding `text` ("" when none does).
std::string LineWith(const std::string& log, const std::string& text) {
  size_t at = log.find(text);
  if (at == std::string::npos) return "";
  // Goes back to the newline before the match; when there is none, the match is on the first line
  // and the result starts at 0. In "ab\ncd\n" a search for "d" hits 4, the newline before it is at
  // 2, and the characters from 3 up to 5 give "cd".
  size_t begin = log.rfind('\n', at);
  begin = begin == std::string::npos ? 0 : begin + 1;
  // Without a closing newline the count becomes huge, and substr cuts it to the end of the log.
  return log.substr(begin, log.find('\n', at) - begin);
}

// Position of `text` in `log`, after `from`; npos when missing.
size_t Find(const std::string& log, const std::string& text, size_t from = 0) {
  return log.find(text, from);
}

TEST(MainTest, StopsOnSignalAfterThreeSeconds) {
  struct Case {
    int sig;
    const char* name;
    bool log_to_file;
    bool site_file;
  } cases[] = {{SIGTERM, "terminated", true, true}, {SIGINT, "interrupt", false, false}};
  for (const auto& c : cases) {
    TempDir dir;
    // The log folder does not exist yet: it is created.
    std::string log_file = c.log_to_file ? dir.path() + "/logs/waryfox.log" : "";
    // The bus client connects at start: a local broker takes it.
    testsupport::TestBroker broker;
    // A fresh folder and broker for both cases, so no store, log or session carries over from one
    // to the next.
    ASSERT_TRUE(broker.Start().ok()) << broker.Log();
    std::string config = WriteConfig(
        dir, log_file,
        ", \"MqttPassword\": \"pw-not-logged\", \"MqttServerURI\": \"" + broker.Uri() + "\"");
    // The second case goes without the site-id file. That must cost an error line in the log and
    // nothing more: the daemon still starts and stops normally.
    if (c.site_file) dir.Write("site", "site-7\n");
    ServiceProcess p({"-c", config}, dir.path());
    // The signal may be sent only once the daemon is up, and the start is looked for in the log
    // file when the case has one.
    ASSERT_TRUE(p.WaitForStarted(seconds(30), log_file)) << c.name;
    auto start = std::chrono::steady_clock::now();
    p.Signal(c.sig);
    // A second signal while stopping changes nothing.
    std::this_thread::sleep_for(milliseconds(300));
    // Sent 0.3 s into the wait, and a SIGTERM even in the SIGINT case. The log must still name
    // "interrupt", and the exit must stay normal.
    p.Signal(SIGTERM);
    int status = p.Wait(seconds(30));
    double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_TRUE(ExitedWith(status, 0)) << c.name << " status " << status;
    // The daemon waits three seconds after the signal; 2.9 leaves a little room for timing. The
    // upper bound is loose because the remaining shutdown work comes on top.
    EXPECT_GE(elapsed, 2.9) << c.name;
    EXPECT_LT(elapsed, 20.0) << c.name;

    // Standard output holds just the loading line, here ended by a newline. A failed start carries
    // on after that newline with its reason.
    EXPECT_EQ(p.Stdout(), "Loading configs from file : " + config + "\n");
    std::string log = c.log_to_file ? ReadAll(log_file) : p.Stderr();
    if (c.log_to_file) {
      // It holds the device inventory: not for every user of the machine.
      EXPECT_EQ(testsupport::ModeOf(log_file), 0640u);
      // Only the message library writes to standard error then.
      std::istringstream err(p.Stderr());
      for (std::string line; std::getline(err, line);) {
        EXPECT_NE(line.find("<MqttAd>"), std::string::npos) << line;
      }
    }
    // `at` moves forward with each line found, so the list is checked for order as well as
    // presence. The escape codes around INFO are the terminal colours that the logger writes, into
    // the log file too.
    size_t at = 0;
    const std::vector<std::string> lines = {
        "|--------------Starting WaryFox--------------|",
        "|---------------------------------------------|",
        VersionLine(),
        "Loading DB ",
        "Reading site id",
        std::string("Application terminating on receiving os sig: ") + c.name,
        "Wait for 3 second to finish processing"};
    for (const std::string& line : lines) {
      size_t next = Find(log, "\x1b[36mINFO\x1b[0m[", at);
      ASSERT_NE(next, std::string::npos) << c.name << ": " << line << "\n" << log;
      // The "] " in front and the space behind tie the text to the start and the end of a log
      // message, so a longer message that merely contains it does not count.
      next = Find(log, "] " + line + " ", next);
      ASSERT_NE(next, std::string::npos) << c.name << ": " << line << "\n" << log;
      at = next;
    }
    if (!c.site_file) {
      EXPECT_NE(Find(log, "\x1b[31mERRO\x1b[0m["), std::string::npos) << log;
      EXPECT_NE(Find(log, "] Could not read siteId , calm wren notifications wont work. open " +
                              dir.path() + "/site: No such file or directory"),
                std::string::npos)
          << log;
    } else {
      EXPECT_EQ(Find(log, "Could not read siteId"), std::string::npos) << log;
    }
    EXPECT_EQ(Find(log, "pw-not-logged"), std::string::npos);
    // The loop above has already found this text, so `first` is a real position. Searching from
    // one further on shows that the second signal was not announced.
    size_t first = Find(log, "Application terminating");
    EXPECT_EQ(Find(log, "Application terminating", first + 1), std::string::npos) << log;
  }
}

// A signal while the bus connection is still being retried (no broker yet)
// stops the service gracefully instead of killing it.
TEST(MainTest, StopWhileConnectionRetriesIsGraceful) {
  TempDir dir;
  // No broker listens on this port, so the connection attempts fail and the client stays in its
  // retry loop.
  std::string config = WriteConfig(dir, "",
                                   ", \"MqttServerURI\": \"tcp://127.0.0.1:" +
                                       std::to_string(testsupport::FreeLoopbackPort()) + "\"");
  ServiceProcess p({"-c", config}, dir.path());
  // Until the daemon has taken over these signals, a SIGTERM would end it by the default action
  // and ExitedWith would be false.
  ASSERT_TRUE(p.WaitForSignalsTaken({SIGTERM, SIGINT}, seconds(30)));
  // Waiting for the retry line makes the signal arrive in the state under test and not earlier in
  // the start.
  ASSERT_TRUE(testsupport::Eventually(
      [&] { return p.Stderr().find("Connection failed , retrying") != std::string::npos; },
      seconds(30)))
      << p.Stderr();
  auto start = std::chrono::steady_clock::now();
  p.Signal(SIGTERM);
  int status = p.Wait(seconds(30));
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_TRUE(ExitedWith(status, 0)) << status;
  EXPECT_GE(elapsed, 2.9);
  // Much tighter than the 20 s of the test above: a pending retry must not lengthen the stop
  // beyond its three seconds.
  EXPECT_LT(elapsed, 3.5);
  std::string log = p.Stderr();
  size_t terminating = log.find("] Application terminating on receiving os sig: terminated ");
  ASSERT_NE(terminating, std::string::npos) << log;
  EXPECT_NE(log.find("] Wait for 3 second to finish processing ", terminating), std::string::npos);
  // The stop came before the connection stood, so the monitoring core must not have been started,
  // and shutting down must not complain about parts that never ran.
  EXPECT_EQ(log.find("Starting monitoring core"), std::string::npos) << log;
  EXPECT_EQ(log.find("could not stop monitoring database"), std::string::npos) << log;
}

// A loopback port that listens and never accepts: tells whether anything
// tried to connect.
class ListeningPort {
 public:
  ListeningPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed address leaves the port at 0, which lets the kernel pick a free one; getsockname
    // then reads back which it was. If any of the steps fails, `port_` stays 0, and the test
    // checks for that before using it.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) == 0 && ::listen(fd_, 4) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port_ = ntohs(a.sin_port);
    }
  }
  ~ListeningPort() { ::close(fd_); }
  int port() const { return port_; }
  bool Connected() const {
    // The kernel completes a connection to a listening socket without an accept and then reports
    // the socket as readable. The timeout of 0 makes this a look at the present state, so it
    // belongs after the runs it judges.
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Whether something on this machine listens on 127.0.0.1:`port`.
bool LoopbackPortTaken(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  bool taken = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0;
  ::close(fd);
  return taken;
}

// --check-config reads the file as a start does and names every problem
// with its key: errors (status 1), then warnings on what the service starts
// without (status 0 when they are all there is); it connects to no broker
// and creates nothing. (A metrics address in use by a running daemon is in
// MetricsProcessTest.)
TEST(MainTest, CheckConfigNamesEveryProblem) {
  TempDir dir;
  ListeningPort broker;
  ASSERT_GT(broker.port(), 0);
  ListeningPort taken;  // a metrics port in use by something that is no waryfox
  ASSERT_GT(taken.port(), 0);
  const std::string uri = "tcp://127.0.0.1:" + std::to_string(broker.port());
  const std::string site = dir.Write("site", "site-7\n");
  const std::string blocker = dir.Write("blocker", "x");
  fs::create_directory(dir.File("logdir"));
  // Members every case starts from; a case's own members come first and
  // win (the reader takes the last of a repeated key, so they come after).
  auto config = [&](const std::string& members) {
    return "{\"MqttServerURI\": \"" + uri + "\", \"SiteDataLocation\": \"" + site +
           "\", \"LogFile\": \"" + dir.File("logs/new/w.log") + "\"" +
           (members.empty() ? "" : ", " + members) + "}";
  };
  const std::string missing_site =
      "config key \"SiteDataLocation\": cannot read the site-id "
      "file: open " +
      dir.File("missing-site") + ": No such file or directory; the service runs without a site id";
  struct Case {
    const char* name;
    std::string content;  // "" : no file
    std::vector<std::string> lines;
    int status;
  };
  const std::vector<Case> cases = {
      {"ok",
       config("\"Subscriptions\": [\"pt:j1/mt:cmd/rt:app/rn:wary_fox/ad:1\", "
              "\"pt:j1/+/rt:dev/rn:zw/ad:1/#\", \"#\"], \"PingInterval\": 0, \"pinginterval\": 0, "
              "\"LogLevel\": \"DEBUG\", \"MetricsListen\": \"127.0.0.1:" +
              std::to_string(testsupport::FreeLoopbackPort()) + "\""),
       {"configuration OK"},
       0},
      {"keys",
       config("\"PingInterval\": \"5\", \"DiskFlushInterval\": -1, \"MaxPingRetries\": 1.5, "
              "\"MqttServerURI\": \"tcpx://hub:1883\", "
              "\"Subscriptions\": [\"pt:j1/#/ad:1\", \"pt:j1/mt:evt+\", \"\"], "
              "\"PacingMode\": \"probe\""),
       {"config key \"PingInterval\": expected an integer, got string",
        "config key \"DiskFlushInterval\": -1 is negative; a period cannot be negative",
        "config key \"MaxPingRetries\": expected an integer, got number 1.5",
        "config key \"PacingMode\": expected \"every-rule\", \"probes\" or \"radio-queue\", got "
        "\"probe\"",
        "config key \"MqttServerURI\": unknown scheme \"tcpx\" in \"tcpx://hub:1883\" (tcp, ssl, "
        "mqtt, mqtts, ws, wss)",
        "config key \"Subscriptions[0]\": \"pt:j1/#/ad:1\" is not a topic filter: \"#\" may only "
        "be the whole last level",
        "config key \"Subscriptions[1]\": \"pt:j1/mt:evt+\" is not a topic filter: \"+\" must be "
        "a whole level",
        "config key \"Subscriptions[2]\": \"\" is not a topic filter: an empty topic"},
       1},
      {"files",
       config("\"LogFile\": \"" + blocker + "/logs/w.log\", \"SiteDataLocation\": \"" +
              dir.File("missing-site") + "\", \"MqttServerURI\": \"tcp://hub:http\""),
       {"config key \"MqttServerURI\": bad port \"http\" in \"tcp://hub:http\"",
        "config key \"LogFile\": the log folder " + blocker + "/logs cannot be made: " + blocker +
            " is not a folder",
        "warning: " + missing_site},
       1},
      {"metrics port taken",
       config("\"MetricsListen\": \"127.0.0.1:" + std::to_string(taken.port()) + "\""),
       {"config key \"MetricsListen\": cannot listen on 127.0.0.1:" + std::to_string(taken.port()) +
        ": Address already in use"},
       1},
      // The service clears retained messages under the availability
      // prefix: a hub topic or a system one is not its own.
      {"availability under the hub's topics",
       config("\"AvailabilityTopic\": \"pt:j1/mt:evt/rt:dev\""),
       {"config key \"AvailabilityTopic\": lies under a hub topic (\"pt:\"); choose a prefix "
        "of the service's own"},
       1},
      {"availability under $SYS",
       config("\"AvailabilityTopic\": \"$SYS/waryfox\""),
       {"config key \"AvailabilityTopic\": starts with \"$\""},
       1},
      // Only warnings: the service would start.
      {"warnings",
       config("\"PingIntervall\": 5, \"LogLevel\": \"verbose\", \"SiteDataLocation\": \"" +
              dir.File("missing-site") + "\", \"_comment\": \"hub 7\""),
       {"warning: config key \"PingIntervall\": not a known key, ignored (the closest is "
        "\"PingInterval\")",
        "warning: config key \"_comment\": not a known key, ignored (the closest is \"LogFile\")",
        "warning: config key \"LogLevel\": \"verbose\" is not debug, info or error: the service "
        "logs at info",
        "warning: " + missing_site, "configuration OK"},
       0},
      {"unset",
       "{}",
       {"config key \"MqttServerURI\": not set: the service cannot reach the broker",
        "warning: config key \"SiteDataLocation\": not set: the service runs without a site id"},
       1},
      {"folder",
       config("\"LogFile\": \"" + dir.File("logdir") + "\""),
       {"config key \"LogFile\": " + dir.File("logdir") + " is a folder"},
       1},
      {"null", "null", {"configuration must be a JSON object, got null"}, 1},
      {"missing",
       "",
       {"cannot read the configuration: open " + dir.File("missing.json") +
        ": No such file or directory"},
       1},
  };
  for (const auto& c : cases) {
    const std::string path = c.content.empty()
                                 ? dir.File("missing.json")
                                 : dir.Write(std::string(c.name) + ".json", c.content);
    std::string out, err;
    int status = ServiceProcess::Run({"--check-config", "-c", path}, dir.path(), &out, &err);
    std::string want;
    for (const auto& line : c.lines) want += line + "\n";
    EXPECT_EQ(out, want) << c.name;
    EXPECT_TRUE(ExitedWith(status, c.status)) << c.name << " status " << status;
    EXPECT_EQ(err, "") << c.name;
  }
  std::string out;
  EXPECT_TRUE(ExitedWith(ServiceProcess::Run({"--check-config"}, dir.path(), &out, nullptr), 1));
  EXPECT_EQ(out, "config file location is not set\n");
  std::string garbled = dir.Write("garbled.json", "LogFile = w.log");
  EXPECT_TRUE(ExitedWith(
      ServiceProcess::Run({"-check-config", "-c=" + garbled}, dir.path(), &out, nullptr), 1));
  EXPECT_EQ(out.rfind("invalid JSON: parse error at line 1, column 1", 0), 0u) << out;

  // Nothing was connected to, created or opened.
  EXPECT_FALSE(broker.Connected());
  EXPECT_FALSE(fs::exists(dir.File("logs")));
  EXPECT_FALSE(fs::exists(dir.File("waryfox-store.db")));
}

// The packaged configuration and the example pass the check: at most
// warnings (their site-id files do not exist here). The packaged metrics
// port may be in use on this machine by something other than a waryfox,
// which is then the one error.
TEST(MainTest, ShippedConfigurationsPassTheCheck) {
  TempDir dir;
  for (const char* file : {"packaging/waryfox.json", "examples/waryfox.json"}) {
    const std::string path = std::string(WARYFOX_SOURCE_DIR) + "/" + file;
    std::string out;
    int status = ServiceProcess::Run({"--check-config", "-c", path}, dir.path(), &out, nullptr);
    std::istringstream lines(out);
    std::vector<std::string> errors;
    std::string last;
    for (std::string line; std::getline(lines, line); last = line) {
      if (line.rfind("warning: ", 0) != 0 && line != "configuration OK") errors.push_back(line);
    }
    const std::vector<std::string> metrics_taken = {
        "config key \"MetricsListen\": cannot listen on 127.0.0.1:9780: Address already in use"};
    if (std::string(file) == "packaging/waryfox.json" && LoopbackPortTaken(9780) &&
        errors == metrics_taken) {
      EXPECT_TRUE(ExitedWith(status, 1)) << file << " status " << status;
      continue;
    }
    EXPECT_EQ(errors, std::vector<std::string>{}) << file << ":\n" << out;
    EXPECT_EQ(last, "configuration OK") << file;
    EXPECT_TRUE(ExitedWith(status, 0)) << file << " status " << status;
  }
}

// A second daemon started on a store that another one holds says once that
// it waits, and how long; it gives up after that with an error line and ends
// the start, or starts once the holder is gone.
TEST(MainTest, SecondDaemonOnAHeldStore) {
  TempDir dir;
  testsupport::TestBroker broker;
  ASSERT_TRUE(broker.Start().ok()) << broker.Log();
  std::string config = WriteConfig(dir, "", ", \"MqttServerURI\": \"" + broker.Uri() + "\"");
  dir.Write("site", "site-7\n");
  ServiceProcess first({"-c", config}, dir.path());
  ASSERT_TRUE(first.WaitForStarted(seconds(30))) << first.Stderr();

  auto start = std::chrono::steady_clock::now();
  ServiceProcess gives_up({"-c", config, "--store-wait", "2"}, dir.path());
  int status = gives_up.Wait(seconds(30));
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_TRUE(ExitedWith(status, kStartFailed)) << status;
  EXPECT_GE(elapsed, 2.0);
  EXPECT_LT(elapsed, 20.0);
  const std::string log = gives_up.Stderr();
  const std::string waiting =
      "] The store file waryfox-store.db is in use by another process; waiting up to 2s for it ";
  EXPECT_EQ(LineWith(log, waiting).rfind("\x1b[33mWARN\x1b[0m[", 0), 0u) << log;
  EXPECT_EQ(log.find("waiting up to", log.find(waiting) + waiting.size()), std::string::npos)
      << log;
  EXPECT_EQ(LineWith(log,
                     "] database creation error. Cause:  lock waryfox-store.db: the file is in "
                     "use by another process; gave up after 2s")
                .rfind("\x1b[31mERRO\x1b[0m[", 0),
            0u)
      << log;
  EXPECT_EQ(log.find("Starting velm client"), std::string::npos) << log;

  // The holder stops while the next one waits: that one starts.
  ServiceProcess waits({"-c", config, "--store-wait", "60"}, dir.path());
  ASSERT_TRUE(testsupport::Eventually(
      [&] { return waits.Stderr().find("waiting up to 1m0s for it") != std::string::npos; },
      seconds(30)))
      << waits.Stderr();
  first.Signal(SIGTERM);
  EXPECT_TRUE(ExitedWith(first.Wait(seconds(30)), 0));
  ASSERT_TRUE(waits.WaitForStarted(seconds(40))) << waits.Stderr();
  EXPECT_EQ(waits.Stderr().find("database creation error"), std::string::npos);
  waits.Signal(SIGTERM);
  EXPECT_TRUE(ExitedWith(waits.Wait(seconds(30)), 0));
}

}  // namespace
}  // namespace waryfox
