// HubSimProcess: runs build/bin/hubsim as a child process for tests, with a
// scenario file, against a broker. The constructor returns once hubsim's
// subscriptions are acknowledged by the broker (its "hubsim: connected to"
// line), so a request sent right after it is answered.
//
// Thread-safety: used by one test thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace waryfox::testsupport {

class HubSimProcess {
 public:
  // Writes `scenario` (JSON text) to `dir`/scenario.json and starts hubsim
  // on it against `broker_uri`, with `more_args` (a login: "-u", user, "-P",
  // password); waits up to `timeout` for it to be ready.
  HubSimProcess(const std::string& dir, const std::string& broker_uri, const std::string& scenario,
                std::chrono::milliseconds timeout = std::chrono::seconds(30),
                const std::vector<std::string>& more_args = {});
  ~HubSimProcess();  // kills the process
  HubSimProcess(const HubSimProcess&) = delete;
  HubSimProcess& operator=(const HubSimProcess&) = delete;

  // True once hubsim was ready within the time-out.
  bool ready() const { return ready_; }
  // What hubsim printed so far (standard output and error).
  std::string Output() const;

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
  std::string out_path_;
};

}  // namespace waryfox::testsupport
