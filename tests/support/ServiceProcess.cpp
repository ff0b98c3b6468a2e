#include "tests/support/ServiceProcess.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/Eventually.h"
#include "tests/support/TempDir.h"

namespace waryfox::testsupport {

namespace {

// The bit mask of the signals the process takes itself, from
// /proc/<pid>/status: those it has a handler for and those its main task
// blocks (to wait for them).
unsigned long long TakenSignals(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  unsigned long long taken = 0;
  while (std::getline(in, line)) {
    if (line.rfind("SigCgt:", 0) == 0 || line.rfind("SigBlk:", 0) == 0) {
      taken |= std::stoull(line.substr(7), nullptr, 16);
    }
  }
  return taken;
}

}  // namespace

ServiceProcess::ServiceProcess(const std::vector<std::string>& args, const std::string& cwd)
    : ServiceProcess("waryfox", args, cwd) {}

ServiceProcess::ServiceProcess(const std::string& program, const std::vector<std::string>& args,
                               const std::string& cwd, const std::vector<std::string>& env) {
  static int counter = 0;
  std::string tag = std::to_string(::getpid()) + "-" + std::to_string(counter++);
  // Outside the working folder, so the folder holds only what the daemon makes.
  out_path_ = "/tmp/waryfox-main-test-" + tag + ".out";
  err_path_ = "/tmp/waryfox-main-test-" + tag + ".err";
  // An absolute path names a program of the system (a peer such as an
  // Alertmanager).
  std::vector<std::string> argv_s = {
      program.starts_with('/') ? program : std::string(WARYFOX_BINARY_DIR "/bin/") + program};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  // The child's environment, made before the fork.
  std::vector<std::string> env_s;
  auto changed = [&](const std::string& entry) {
    const std::string name = entry.substr(0, entry.find('='));
    for (const std::string& e : env) {
      if (e.substr(0, e.find('=')) == name) return true;
    }
    return false;
  };
  for (char** e = environ; *e != nullptr; ++e) {
    if (!changed(*e)) env_s.emplace_back(*e);
  }
  for (const std::string& e : env) {
    if (e.find('=') != std::string::npos) env_s.push_back(e);
  }
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0 || ::chdir(cwd.c_str()) != 0)
      ::_exit(127);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
}

ServiceProcess::~ServiceProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  }
  ::unlink(out_path_.c_str());
  ::unlink(err_path_.c_str());
}

bool ServiceProcess::WaitForSignalsTaken(const std::vector<int>& signals,
                                         std::chrono::milliseconds timeout) {
  unsigned long long want = 0;
  for (int s : signals) want |= 1ULL << (s - 1);
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (pid_ <= 0 || ::kill(pid_, 0) != 0) return false;
    if ((TakenSignals(pid_) & want) == want) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

bool ServiceProcess::WaitForStarted(std::chrono::milliseconds timeout,
                                    const std::string& log_file) {
  auto end = std::chrono::steady_clock::now() + timeout;
  if (!WaitForSignalsTaken({SIGTERM, SIGINT}, timeout)) return false;
  while (std::chrono::steady_clock::now() < end) {
    if (pid_ <= 0 || ::kill(pid_, 0) != 0) return false;
    std::string log = log_file.empty() ? Stderr() : ReadAll(log_file);
    if (log.find("] Starting monitoring core ") != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

void ServiceProcess::Signal(int sig) { ::kill(pid_, sig); }

int ServiceProcess::Wait(std::chrono::milliseconds timeout) {
  int status = 0;
  if (Eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, timeout)) {
    pid_ = -1;
    return status;
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  return -1;
}

std::string ServiceProcess::Stdout() const { return ReadAll(out_path_); }
std::string ServiceProcess::Stderr() const { return ReadAll(err_path_); }

int ServiceProcess::Run(const std::vector<std::string>& args, const std::string& cwd,
                        std::string* out, std::string* err) {
  ServiceProcess p(args, cwd);
  int status = p.Wait(std::chrono::seconds(60));
  if (out) *out = p.Stdout();
  if (err) *err = p.Stderr();
  return status;
}

std::vector<std::string> CliTestEnv(const std::string& home, std::vector<std::string> more) {
  std::vector<std::string> env = {"HOME=" + home, "WARYFOX_MQTT_PASSWORD", "WARYFOX_CLI_CONFIG"};
  for (std::string& m : more) {
    const std::string name = m.substr(0, m.find('='));
    std::erase_if(env, [&](const std::string& e) { return e.substr(0, e.find('=')) == name; });
    env.push_back(std::move(m));
  }
  return env;
}

}  // namespace waryfox::testsupport
