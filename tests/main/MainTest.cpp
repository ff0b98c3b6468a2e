// The daemon seen from outside: command line, start-up failures, log output
// and the shutdown on a signal.
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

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

std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

bool ExitedWith(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

// Writes a configuration that lets the daemon start in `dir`: `log_file` and
// the site-id file "site" there, plus `extra` members (a JSON fragment
// starting with a comma, e.g. the broker address). Returns its path.
std::string WriteConfig(const TempDir& dir, const std::string& log_file,
                        const std::string& extra = "") {
  return dir.Write("config.json", "{\"LogFile\": \"" + log_file + "\", \"SiteDataLocation\": \"" +
                                      dir.path() + "/site\", \"LogLevel\": \"info\"" + extra + "}");
}

TEST(MainTest, WithoutConfigOnlyTheStandardOutputLine) {
  TempDir dir;
  std::string out, err;
  int status = ServiceProcess::Run({}, dir.path(), &out, &err);
  EXPECT_TRUE(ExitedWith(status, 0)) << status;
  EXPECT_EQ(out, "Could not read/parse configuration config file location is not set");
  EXPECT_EQ(err, "");
  EXPECT_TRUE(Entries(dir.path()).empty());  // no log file, no store

  // An empty path, and options after a non-option or "--", are no config.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"-c="}, {"run", "-c", "x.json"}, {"--", "-c", "x.json"}}) {
    status = ServiceProcess::Run(args, dir.path(), &out, &err);
    EXPECT_TRUE(ExitedWith(status, 0)) << args[0];
    EXPECT_EQ(out, "Could not read/parse configuration config file location is not set") << args[0];
  }
}

TEST(MainTest, UnreadableConfigsEndTheStartWithStatusZero) {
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
    EXPECT_TRUE(ExitedWith(status, 0)) << c.name;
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
    EXPECT_TRUE(ExitedWith(status, 0)) << args[0];
    EXPECT_EQ(out, want) << args[0];
  }

  for (const char* help : {"-h", "-help", "--help"}) {
    std::string out, err;
    int status = ServiceProcess::Run({help}, dir.path(), &out, &err);
    EXPECT_TRUE(ExitedWith(status, 0)) << help;
    EXPECT_EQ(out, "") << help;
    EXPECT_EQ(err, "Usage of " WARYFOX_BINARY_DIR "/bin/waryfox:\n  -c string\n    \tConfig file\n")
        << help;
  }

  struct Bad {
    std::vector<std::string> args;
    std::string error;
  } bad[] = {{{"-x"}, "flag provided but not defined: -x"},
             {{"-c", path, "--verbose"}, "flag provided but not defined: -verbose"},
             {{"-c"}, "flag needs an argument: -c"}};
  for (const auto& b : bad) {
    std::string out, err;
    int status = ServiceProcess::Run(b.args, dir.path(), &out, &err);
    EXPECT_TRUE(ExitedWith(status, 2)) << b.error;
    EXPECT_EQ(out, "") << b.error;
    EXPECT_EQ(err, b.error + "\nUsage of " WARYFOX_BINARY_DIR
                             "/bin/waryfox:\n  -c string\n    \tConfig file\n");
  }
  EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{});
}

TEST(MainTest, LogFileThatCannotBeCreated) {
  TempDir dir;
  std::string blocker = dir.Write("file", "x");
  std::string config = WriteConfig(dir, blocker + "/logs/w.log");
  std::string out;
  int status = ServiceProcess::Run({"-c", config}, dir.path(), &out, nullptr);
  EXPECT_TRUE(ExitedWith(status, 0));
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
  EXPECT_TRUE(ExitedWith(status, 0)) << status;
  EXPECT_EQ(out, "Loading configs from file : " + config +
                     "\nCould not init logger open log file waryfox.log: symlink owned by uid "
                     "65534, neither root nor this daemon's user (uid 0): not followed");
  EXPECT_EQ(ReadAll(secret), "root only\n");
  EXPECT_EQ(testsupport::ModeOf(secret), 0600u);
  EXPECT_EQ(Entries(dir.path()),
            (std::vector<std::string>{"config.json", "secret", "waryfox.log"}));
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
    ASSERT_TRUE(broker.Start().ok()) << broker.Log();
    std::string config = WriteConfig(
        dir, log_file,
        ", \"MqttPassword\": \"pw-not-logged\", \"MqttServerURI\": \"" + broker.Uri() + "\"");
    if (c.site_file) dir.Write("site", "site-7\n");
    ServiceProcess p({"-c", config}, dir.path());
    ASSERT_TRUE(p.WaitForStarted(seconds(30), log_file)) << c.name;
    auto start = std::chrono::steady_clock::now();
    p.Signal(c.sig);
    // A second signal while stopping changes nothing.
    std::this_thread::sleep_for(milliseconds(300));
    p.Signal(SIGTERM);
    int status = p.Wait(seconds(30));
    double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_TRUE(ExitedWith(status, 0)) << c.name << " status " << status;
    EXPECT_GE(elapsed, 2.9) << c.name;
    EXPECT_LT(elapsed, 20.0) << c.name;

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
    size_t at = 0;
    const std::vector<std::string> lines = {
        "|--------------Starting WaryFox--------------|",
        "|---------------------------------------------|",
        "Loading DB ",
        "Reading site id",
        std::string("Application terminating on receiving os sig: ") + c.name,
        "Wait for 3 second to finish processing"};
    for (const std::string& line : lines) {
      size_t next = Find(log, "\x1b[36mINFO\x1b[0m[", at);
      ASSERT_NE(next, std::string::npos) << c.name << ": " << line << "\n" << log;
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
    size_t first = Find(log, "Application terminating");
    EXPECT_EQ(Find(log, "Application terminating", first + 1), std::string::npos) << log;
  }
}

// A signal while the bus connection is still being retried (no broker yet)
// stops the service gracefully instead of killing it.
TEST(MainTest, StopWhileConnectionRetriesIsGraceful) {
  TempDir dir;
  std::string config = WriteConfig(dir, "",
                                   ", \"MqttServerURI\": \"tcp://127.0.0.1:" +
                                       std::to_string(testsupport::FreeLoopbackPort()) + "\"");
  ServiceProcess p({"-c", config}, dir.path());
  ASSERT_TRUE(p.WaitForHandlers({SIGTERM, SIGINT}, seconds(30)));
  auto give_up = std::chrono::steady_clock::now() + seconds(30);
  while (p.Stderr().find("Connection failed , retrying") == std::string::npos) {
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << p.Stderr();
    std::this_thread::sleep_for(milliseconds(10));
  }
  auto start = std::chrono::steady_clock::now();
  p.Signal(SIGTERM);
  int status = p.Wait(seconds(30));
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_TRUE(ExitedWith(status, 0)) << status;
  EXPECT_GE(elapsed, 2.9);
  EXPECT_LT(elapsed, 3.5);
  std::string log = p.Stderr();
  size_t terminating = log.find("] Application terminating on receiving os sig: terminated ");
  ASSERT_NE(terminating, std::string::npos) << log;
  EXPECT_NE(log.find("] Wait for 3 second to finish processing ", terminating), std::string::npos);
  EXPECT_EQ(log.find("Starting monitoring core"), std::string::npos) << log;
  EXPECT_EQ(log.find("could not stop monitoring database"), std::string::npos) << log;
}

}  // namespace
}  // namespace waryfox
