#include "tests/support/FakeMqttServer.h"

#include "tests/support/SocketIo.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

namespace waryfox::testsupport {

FakeMqttServer::FakeMqttServer(std::set<std::string> refused_filters)
    : refused_(std::move(refused_filters)) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(fd, 4) != 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) close(fd);
    return;
  }
  listen_fd_ = fd;
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { Serve(); });
}

FakeMqttServer::~FakeMqttServer() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) close(listen_fd_);
}

void FakeMqttServer::Refuse(const std::string& filter) {
  std::lock_guard lock(mu_);
  refused_.insert(filter);
}

void FakeMqttServer::Allow(const std::string& filter) {
  std::lock_guard lock(mu_);
  refused_.erase(filter);
}

int FakeMqttServer::Granted(const std::string& filter) {
  std::lock_guard lock(mu_);
  return granted_[filter];
}

void FakeMqttServer::DropConnection() {
  std::lock_guard lock(mu_);
  drop_ = true;
}

void FakeMqttServer::Serve() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    HandleConnection(fd);
    close(fd);
  }
}

void FakeMqttServer::HandleConnection(int fd) {
  while (!stopping_) {
    {
      std::lock_guard lock(mu_);
      if (drop_) {
        drop_ = false;
        return;
      }
    }
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    uint8_t header = 0;
    if (!ReadFull(fd, &header, 1)) return;
    size_t length = 0;
    for (int shift = 0;; shift += 7) {
      uint8_t b = 0;
      if (shift > 21 || !ReadFull(fd, &b, 1)) return;
      length |= static_cast<size_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) break;
    }
    std::vector<uint8_t> body(length);
    if (length > 0 && !ReadFull(fd, body.data(), length)) return;
    const uint8_t type = header >> 4;
    std::vector<uint8_t> reply;
    switch (type) {
      case 1:  // CONNECT
        // A 3.1.1 server refuses any other protocol level ("MQTT", level
        // 4) and closes the connection.
        if (body.size() < 7 || body[6] != 4) {
          const uint8_t refusal[] = {0x20, 0x02, 0x00, 0x01};
          if (!close_on_other_protocols_) (void)WriteFull(fd, refusal, sizeof refusal);
          return;
        }
        reply = {0x20, 0x02, 0x00, 0x00};
        break;
      case 3:  // PUBLISH: acknowledge QoS 1
        if (((header >> 1) & 3) == 1 && body.size() >= 2) {
          size_t topic_len = (size_t{body[0]} << 8) | body[1];
          if (body.size() >= 4 + topic_len) {
            reply = {0x40, 0x02, body[2 + topic_len], body[3 + topic_len]};
          }
        }
        break;
      case 8: {  // SUBSCRIBE
        if (body.size() < 2) return;
        std::vector<uint8_t> codes;
        for (size_t i = 2; i + 2 <= body.size();) {
          size_t n = (size_t{body[i]} << 8) | body[i + 1];
          if (i + 2 + n + 1 > body.size()) return;
          std::string filter(body.begin() + static_cast<long>(i + 2),
                             body.begin() + static_cast<long>(i + 2 + n));
          std::lock_guard lock(mu_);
          const bool refused = refused_.count(filter) > 0;
          if (!refused) granted_[filter]++;
          codes.push_back(refused ? 0x80 : 0x01);
          i += 2 + n + 1;
        }
        reply = {0x90, static_cast<uint8_t>(2 + codes.size()), body[0], body[1]};
        reply.insert(reply.end(), codes.begin(), codes.end());
        break;
      }
      case 10:  // UNSUBSCRIBE
        if (body.size() < 2) return;
        reply = {0xb0, 0x02, body[0], body[1]};
        break;
      case 12:  // PINGREQ
        reply = {0xd0, 0x00};
        break;
      case 14:  // DISCONNECT
        return;
      default:
        break;
    }
    if (!reply.empty() && !WriteFull(fd, reply.data(), reply.size())) return;
  }
}

}  // namespace waryfox::testsupport
