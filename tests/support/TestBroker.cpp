#include "tests/support/TestBroker.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace waryfox::testsupport {
namespace {

constexpr const char* kMosquitto = "/usr/sbin/mosquitto";

util::Status Errno(const std::string& what) {
  return util::Status::Error(what + ": " + std::strerror(errno));
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

util::Status SpawnProgram(const std::vector<std::string>& argv, const std::string& log_file,
                          pid_t* pid) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  const std::string out = log_file.empty() ? "/dev/null" : log_file;
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  int rc = posix_spawnp(pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return util::Status::Error(argv[0] + ": " + std::strerror(rc));
  return util::Status::OK();
}

bool CanConnectLoopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

util::Status StartServer(const std::vector<std::string>& argv, const std::string& log_file,
                         const std::vector<int>& ports, std::chrono::seconds timeout, pid_t* pid) {
  if (auto st = SpawnProgram(argv, log_file, pid); !st.ok()) {
    *pid = -1;
    return st;
  }
  const std::string name = std::filesystem::path(argv[0]).filename().string();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (waitpid(*pid, &status, WNOHANG) == *pid) {
      *pid = -1;
      return util::Status::Error(name + " exited at start: " + ReadFile(log_file));
    }
    if (std::all_of(ports.begin(), ports.end(), CanConnectLoopback)) return util::Status::OK();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(*pid, SIGKILL);
  int status = 0;
  while (waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
  }
  *pid = -1;
  return util::Status::Error(name + " did not listen within " + std::to_string(timeout.count()) +
                             " s: " + ReadFile(log_file));
}

int FreeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int port = 0;
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  close(fd);
  return port;
}

util::Status RunProgram(const std::vector<std::string>& argv, const std::string& log_file) {
  pid_t pid = -1;
  if (auto st = SpawnProgram(argv, log_file, &pid); !st.ok()) return st;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Errno("waitpid " + argv[0]);
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return util::Status::Error(argv[0] + " failed with status " + std::to_string(status));
  }
  return util::Status::OK();
}

util::Status MakeSelfSignedCa(const std::string& cert_path, const std::string& key_path,
                              const std::string& common_name) {
  return RunProgram({"openssl",
                     "req",
                     "-x509",
                     "-newkey",
                     "ec",
                     "-pkeyopt",
                     "ec_paramgen_curve:prime256v1",
                     "-nodes",
                     "-keyout",
                     key_path,
                     "-out",
                     cert_path,
                     "-days",
                     "2",
                     "-subj",
                     "/CN=" + common_name,
                     "-addext",
                     "basicConstraints=critical,CA:TRUE",
                     "-addext",
                     "keyUsage=critical,keyCertSign,cRLSign"});
}

TestBroker::TestBroker(TestBrokerOptions options) : options_(std::move(options)) {
  setup_ = Setup();
}

TestBroker::~TestBroker() {
  Stop();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

util::Status TestBroker::Setup() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "waryfox-broker-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) return Errno("mkdtemp");
  dir_ = tmpl;
  port_ = FreeLoopbackPort();
  if (port_ == 0) return util::Status::Error("no free loopback port");
  if (!options_.username.empty()) {
    auto st = RunProgram(
        {"mosquitto_passwd", "-b", "-c", dir_ + "/passwd", options_.username, options_.password},
        dir_ + "/setup.log");
    if (!st.ok()) return util::Status::Wrap("password file", st);
    for (const auto& [user, password] : options_.more_users) {
      st = RunProgram({"mosquitto_passwd", "-b", dir_ + "/passwd", user, password},
                      dir_ + "/setup.log");
      if (!st.ok()) return util::Status::Wrap("password file", st);
    }
  }
  if (!options_.acl.empty()) {
    if (auto st = SetAcl(options_.acl); !st.ok()) return st;
  }
  if (options_.tls) {
    auto st = MakeCertificates();
    if (!st.ok()) return util::Status::Wrap("certificates", st);
  }
  return WriteConfig();
}

util::Status TestBroker::MakeCertificates() const {
  const std::string certs = CertDir();
  std::filesystem::create_directories(certs);
  const std::string log = dir_ + "/setup.log";
  const std::string ca = certs + "/root-ca-1.pem";
  const std::string ca_key = dir_ + "/ca.key";
  if (auto st = MakeSelfSignedCa(ca, ca_key, "waryfox test CA"); !st.ok()) return st;
  {
    std::ofstream ext(dir_ + "/server.ext");
    ext << "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
           "extendedKeyUsage=serverAuth\n";
    std::ofstream cext(dir_ + "/client.ext");
    cext << "extendedKeyUsage=clientAuth\n";
  }
  struct Leaf {
    std::string key, cert, cn, ext;
  };
  const Leaf leaves[] = {
      {dir_ + "/server.key", dir_ + "/server.crt", "localhost", dir_ + "/server.ext"},
      {certs + "/client.key", certs + "/client.crt", "waryfox-test-client", dir_ + "/client.ext"},
  };
  for (const auto& leaf : leaves) {
    const std::string csr = leaf.cert + ".csr";
    auto st = RunProgram(
        {"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
         "-nodes", "-keyout", leaf.key, "-out", csr, "-subj", "/CN=" + leaf.cn},
        log);
    if (!st.ok()) return st;
    st = RunProgram({"openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key,
                     "-CAcreateserial", "-out", leaf.cert, "-days", "2", "-extfile", leaf.ext},
                    log);
    if (!st.ok()) return st;
  }
  return util::Status::OK();
}

util::Status TestBroker::WriteConfig() const {
  std::ofstream conf(dir_ + "/mosquitto.conf");
  // Running as root, mosquitto would otherwise switch to its own user and
  // lose access to this private folder.
  conf << "user root\n"
       << "persistence false\n"
       << "log_dest stderr\n"
       << "log_type error\nlog_type warning\nlog_type notice\nlog_type information\n"
       << "listener " << port_ << " 127.0.0.1\n";
  if (options_.username.empty()) {
    conf << "allow_anonymous true\n";
  } else {
    conf << "allow_anonymous false\n"
         << "password_file " << dir_ << "/passwd\n";
  }
  if (!options_.acl.empty()) conf << "acl_file " << dir_ << "/acl\n";
  if (options_.tls) {
    conf << "cafile " << CertDir() << "/root-ca-1.pem\n"
         << "certfile " << dir_ << "/server.crt\n"
         << "keyfile " << dir_ << "/server.key\n";
    if (options_.require_client_cert) conf << "require_certificate true\n";
  }
  conf << options_.extra_config;
  conf.close();
  if (!conf) return util::Status::Error("cannot write mosquitto.conf");
  return util::Status::OK();
}

util::Status TestBroker::Start() {
  if (!setup_.ok()) return setup_;
  if (running()) return util::Status::OK();
  return StartServer({kMosquitto, "-c", dir_ + "/mosquitto.conf"}, dir_ + "/mosquitto.log", {port_},
                     std::chrono::seconds(10), &pid_);
}

util::Status TestBroker::SetAcl(const std::string& text) {
  if (options_.acl.empty()) return util::Status::Error("broker made without an ACL");
  std::ofstream acl(dir_ + "/acl");
  acl << text << "\n";
  if (!acl) return util::Status::Error("cannot write acl file");
  return util::Status::OK();
}

void TestBroker::Reload() {
  if (pid_ > 0) kill(pid_, SIGHUP);
}

void TestBroker::Pause() {
  if (pid_ > 0) kill(pid_, SIGSTOP);
}

void TestBroker::Resume() {
  if (pid_ > 0) kill(pid_, SIGCONT);
}

void TestBroker::Stop() {
  if (pid_ <= 0) return;
  // mosquitto notices SIGTERM only at its next loop turn (up to a second);
  // with no persistence there is nothing to save, so end it at once.
  kill(pid_, SIGKILL);
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

util::Status TestBroker::Restart() {
  Stop();
  return Start();
}

std::string TestBroker::Uri() const {
  return std::string(options_.tls ? "ssl" : "tcp") + "://127.0.0.1:" + std::to_string(port_);
}

std::string TestBroker::Log() const { return ReadFile(dir_ + "/mosquitto.log"); }

}  // namespace waryfox::testsupport
