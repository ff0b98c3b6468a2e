// ServiceProcess: runs build/bin/waryfox (or another program of the build)
// as a child process for tests, with its standard output and error captured
// in files.
//
// Thread-safety: used by one test thread.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace waryfox::testsupport {

class ServiceProcess {
 public:
  // Starts the daemon with `args` (after the program name) in folder `cwd`.
  ServiceProcess(const std::vector<std::string>& args, const std::string& cwd);
  // Starts another program of the build (bin/`program`, such as
  // "waryfox-cli"), or the system's program at an absolute path, the same way. `env` changes the
  // environment it inherits: "NAME=value" sets a variable, "NAME" alone removes it.
  ServiceProcess(const std::string& program, const std::vector<std::string>& args,
                 const std::string& cwd, const std::vector<std::string>& env = {});
  ~ServiceProcess();  // kills the process if it still runs
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Waits (really) until the process takes all of `signals` itself (a
  // handler, or blocked to be waited for) instead of ending on them; false
  // if it ended or `timeout` passed first.
  bool WaitForSignalsTaken(const std::vector<int>& signals, std::chrono::milliseconds timeout);
  // Waits until the daemon takes the stop signals and has logged "Starting
  // monitoring core" (to standard error, or to `log_file` when given): the
  // start-up steps before the core are done. Signals are handled from the
  // moment the configuration is read, so WaitForSignalsTaken alone does not
  // mean the service is up.
  bool WaitForStarted(std::chrono::milliseconds timeout, const std::string& log_file = "");
  void Signal(int sig);
  // Waits for the end; returns the raw wait status, or -1 on time-out (the
  // process is then killed).
  int Wait(std::chrono::milliseconds timeout);

  std::string Stdout() const;
  std::string Stderr() const;

  // Runs to completion and returns the wait status.
  static int Run(const std::vector<std::string>& args, const std::string& cwd, std::string* out,
                 std::string* err);

 private:
  pid_t pid_ = -1;
  std::string out_path_, err_path_;
};

// The environment changes for running waryfox-cli in a test, so that it
// reads nothing of the user running the tests: HOME is `home` (holding no
// operator file unless the test writes one there), and the login variables
// are removed; `more` is added last (and wins).
std::vector<std::string> CliTestEnv(const std::string& home, std::vector<std::string> more = {});

}  // namespace waryfox::testsupport
