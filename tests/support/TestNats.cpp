#include "tests/support/TestNats.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "tests/support/SocketIo.h"
#include "tests/support/TestBroker.h"

namespace waryfox::testsupport {
namespace {

constexpr const char* kNatsServer = "/usr/sbin/nats-server";

std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

}  // namespace

// ---------------------------------------------------------------- TestNats

TestNats::TestNats() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "waryfox-nats-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) {
    setup_ = util::Status::Error("mkdtemp: " + std::string(std::strerror(errno)));
    return;
  }
  dir_ = tmpl;
  port_ = FreeLoopbackPort();
  mqtt_port_ = FreeLoopbackPort();
  if (port_ == 0 || mqtt_port_ == 0 || port_ == mqtt_port_) {
    setup_ = util::Status::Error("no free loopback ports");
    return;
  }
  std::ofstream conf(dir_ + "/nats.conf");
  conf << "server_name: waryfox-test\n"
       << "listen: 127.0.0.1:" << port_ << "\n"
       << "jetstream { store_dir: \"" << dir_ << "/js\" }\n"
       << "mqtt { listen: 127.0.0.1:" << mqtt_port_ << " }\n";
  if (!conf) setup_ = util::Status::Error("cannot write nats.conf");
}

TestNats::~TestNats() {
  Stop();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

bool TestNats::Available() { return access(kNatsServer, X_OK) == 0; }

util::Status TestNats::Start() {
  if (!setup_.ok()) return setup_;
  if (pid_ > 0) return util::Status::OK();
  return StartServer({kNatsServer, "-c", dir_ + "/nats.conf"}, dir_ + "/nats.log",
                     {mqtt_port_, port_}, std::chrono::seconds(15), &pid_);
}

void TestNats::Stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

std::string TestNats::MqttUri() const { return "tcp://127.0.0.1:" + std::to_string(mqtt_port_); }

std::string TestNats::Log() const {
  std::ifstream in(dir_ + "/nats.log");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// ---------------------------------------------------------------- NatsPeer

NatsPeer::NatsPeer(int port, const std::string& name) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    status_ = util::Status::Error("cannot connect to NATS on port " + std::to_string(port));
    return;
  }
  // The reader looks at its stop token at least this often.
  timeval tv{0, 100 * 1000};
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  reader_ = std::jthread([this](std::stop_token stop) { ReadLoop(stop); });
  status_ = Send("CONNECT {\"verbose\":false,\"pedantic\":false,\"name\":\"" + name +
                 "\",\"lang\":\"c++\",\"version\":\"1\",\"protocol\":1,\"headers\":true}\r\n");
  if (status_.ok()) status_ = Flush();
}

NatsPeer::~NatsPeer() {
  if (reader_.joinable()) {
    reader_.request_stop();
    reader_.join();
  }
  if (fd_ >= 0) close(fd_);
}

bool NatsPeer::closed() {
  std::lock_guard lock(mu_);
  return closed_;
}

util::Status NatsPeer::Send(const std::string& text) {
  std::lock_guard lock(write_mu_);
  if (!WriteFull(fd_, text.data(), text.size())) return util::Status::Error("NATS write failed");
  return util::Status::OK();
}

util::Status NatsPeer::Flush() {
  uint64_t want = 0;
  {
    std::lock_guard lock(mu_);
    want = pongs_ + 1;
  }
  if (auto st = Send("PING\r\n"); !st.ok()) return st;
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, std::chrono::seconds(5), [&] { return pongs_ >= want || closed_; }) ||
      pongs_ < want) {
    return util::Status::Error("no answer from NATS");
  }
  return util::Status::OK();
}

util::Status NatsPeer::Subscribe(const std::string& subject, const std::string& queue) {
  if (!status_.ok()) return status_;
  std::string line = "SUB " + subject + (queue.empty() ? "" : " " + queue) + " " +
                     std::to_string(next_sid_++) + "\r\n";
  if (auto st = Send(line); !st.ok()) return st;
  return Flush();
}

std::optional<NatsMessage> NatsPeer::Receive(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, timeout, [&] { return !messages_.empty(); })) return std::nullopt;
  NatsMessage m = std::move(messages_.front());
  messages_.pop_front();
  return m;
}

util::Status NatsPeer::Publish(const std::string& subject, const std::string& payload,
                               const std::string& reply) {
  if (!status_.ok()) return status_;
  return Send("PUB " + subject + (reply.empty() ? "" : " " + reply) + " " +
              std::to_string(payload.size()) + "\r\n" + payload + "\r\n");
}

util::Result<std::string> NatsPeer::Request(const std::string& subject, const std::string& payload,
                                            std::chrono::milliseconds timeout) {
  const std::string inbox =
      "_INBOX.waryfox." + std::to_string(getpid()) + "." + std::to_string(next_sid_);
  const int sid = next_sid_++;
  if (auto st = Send("SUB " + inbox + " " + std::to_string(sid) + "\r\n"); !st.ok()) return st;
  if (auto st = Flush(); !st.ok()) return st;
  if (auto st = Publish(subject, payload, inbox); !st.ok()) return st;
  std::unique_lock lock(mu_);
  auto is_answer = [&](const NatsMessage& m) { return m.subject == inbox; };
  std::optional<std::string> answer;
  cv_.wait_for(lock, timeout, [&] {
    for (auto it = answers_.begin(); it != answers_.end(); ++it) {
      if (is_answer(*it)) {
        answer = it->payload;
        answers_.erase(it);
        return true;
      }
    }
    return closed_;
  });
  lock.unlock();
  (void)Send("UNSUB " + std::to_string(sid) + "\r\n");
  if (!answer) return util::Status::Error("no answer to " + subject);
  return *answer;
}

void NatsPeer::ReadLoop(std::stop_token stop) {
  std::string buf;
  char chunk[4096];
  // Takes `n` bytes followed by CRLF from the buffer, reading more as needed.
  auto take = [&](size_t n, std::string* out) {
    while (buf.size() < n + 2) {
      if (stop.stop_requested()) return false;
      ssize_t r = recv(fd_, chunk, sizeof chunk, 0);
      if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        return false;
      }
      if (r > 0) buf.append(chunk, static_cast<size_t>(r));
    }
    *out = buf.substr(0, n);
    buf.erase(0, n + 2);
    return true;
  };
  while (!stop.stop_requested()) {
    size_t eol = buf.find("\r\n");
    if (eol == std::string::npos) {
      ssize_t r = recv(fd_, chunk, sizeof chunk, 0);
      if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) break;
      if (r > 0) buf.append(chunk, static_cast<size_t>(r));
      continue;
    }
    std::string line = buf.substr(0, eol);
    buf.erase(0, eol + 2);
    auto w = Words(line);
    if (w.empty()) continue;
    if (w[0] == "PING") {
      if (!Send("PONG\r\n").ok()) break;
    } else if (w[0] == "PONG") {
      std::lock_guard lock(mu_);
      pongs_++;
      cv_.notify_all();
    } else if ((w[0] == "MSG" && (w.size() == 4 || w.size() == 5)) ||
               (w[0] == "HMSG" && (w.size() == 5 || w.size() == 6))) {
      // MSG <subject> <sid> [reply] <bytes>; HMSG ... <header bytes> <bytes>.
      const bool with_headers = w[0] == "HMSG";
      const size_t total = std::stoul(w.back());
      const size_t headers = with_headers ? std::stoul(w[w.size() - 2]) : 0;
      const bool has_reply = w.size() == (with_headers ? 6u : 5u);
      std::string body;
      if (headers > total || !take(total, &body)) break;
      NatsMessage m{w[1], body.substr(headers), has_reply ? w[3] : ""};
      std::lock_guard lock(mu_);
      (m.subject.rfind("_INBOX.waryfox.", 0) == 0 ? answers_ : messages_).push_back(std::move(m));
      cv_.notify_all();
    }
    // INFO, +OK and -ERR need nothing here.
  }
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

}  // namespace waryfox::testsupport
