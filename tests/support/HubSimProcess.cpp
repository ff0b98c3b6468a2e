#include "tests/support/HubSimProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace waryfox::testsupport {

HubSimProcess::HubSimProcess(const std::string& dir, const std::string& broker_uri,
                             const std::string& scenario, std::chrono::milliseconds timeout,
                             const std::vector<std::string>& more_args) {
  std::string path = dir + "/scenario.json";
  std::ofstream(path) << scenario;
  out_path_ = dir + "/hubsim.out";
  const char* bin = WARYFOX_BINARY_DIR "/bin/hubsim";
  std::vector<std::string> args = {bin, "-q", "-s", path, "-b", broker_uri};
  args.insert(args.end(), more_args.begin(), more_args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    int fd = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    ::execv(bin, argv.data());
    ::_exit(127);
  }
  if (pid_ < 0) return;
  auto give_up = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < give_up) {
    if (Output().find("hubsim: connected to") != std::string::npos) {
      ready_ = true;
      return;
    }
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

HubSimProcess::~HubSimProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::string HubSimProcess::Output() const {
  std::ifstream in(out_path_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace waryfox::testsupport
