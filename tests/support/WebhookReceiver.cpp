#include "tests/support/WebhookReceiver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <string_view>

#include "tests/support/SocketIo.h"

namespace waryfox::testsupport {

WebhookReceiver::WebhookReceiver() {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      listen(listen_fd_, 16) != 0) {
    ADD_FAILURE_AT(__FILE__, __LINE__);
    return;
  }
  socklen_t len = sizeof a;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  task_ = std::jthread([this](std::stop_token stop) { Serve(stop); });
}

WebhookReceiver::~WebhookReceiver() {
  task_.request_stop();
  if (task_.joinable()) task_.join();
  if (listen_fd_ >= 0) close(listen_fd_);
}

std::string WebhookReceiver::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<std::string> WebhookReceiver::Bodies() const {
  util::MutexLock lock(&mu_);
  return bodies_;
}

std::vector<std::string> WebhookReceiver::Paths() const {
  util::MutexLock lock(&mu_);
  return paths_;
}

void WebhookReceiver::Serve(std::stop_token stop) {
  while (!stop.stop_requested()) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    Answer(fd);
    close(fd);
  }
}

// One request per connection is enough for a test (the answer closes it).
void WebhookReceiver::Answer(int fd) {
  std::string in;
  size_t head_end;
  char buf[4096];
  while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return;
    in.append(buf, static_cast<size_t>(n));
  }
  size_t length = 0;
  std::string head = in.substr(0, head_end);
  for (char& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (size_t at = head.find("content-length:"); at != std::string::npos) {
    length = std::strtoul(head.c_str() + at + 15, nullptr, 10);
  }
  std::string body = in.substr(head_end + 4);
  while (body.size() < length) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return;
    body.append(buf, static_cast<size_t>(n));
  }
  std::string_view line(in.data(), in.find("\r\n"));
  size_t sp1 = line.find(' ');
  size_t sp2 = line.find(' ', sp1 + 1);
  std::string method(line.substr(0, sp1));
  if (method == "POST") {
    util::MutexLock lock(&mu_);
    paths_.emplace_back(line.substr(sp1 + 1, sp2 - sp1 - 1));
    bodies_.push_back(std::move(body));
  }
  static constexpr std::string_view kOk =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 0\r\n"
      "Connection: close\r\n\r\n";
  WriteFull(fd, kOk.data(), kOk.size());
}

}  // namespace waryfox::testsupport
