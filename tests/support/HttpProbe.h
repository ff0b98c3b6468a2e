// HttpProbe: a plain HTTP/1.1 client on a loopback port for tests of the
// metrics listener: sends one raw request and reads the answer until the
// server closes the connection (every read waits at most 10 seconds).
//
// Thread-safety: plain functions; each call has its own socket.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>

#include "tests/support/SocketIo.h"

namespace waryfox::testsupport {

struct HttpAnswer {
  int status = 0;    // 0: no answer (connection failed or closed first)
  std::string head;  // status line and headers
  std::string body;
};

// A connected socket to 127.0.0.1:`port` (-1 on failure); reads time out
// after `timeout_s` seconds.
inline int ConnectLoopback(int port, int timeout_s = 10) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval tv{timeout_s, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Everything the peer sends until it closes (or a read times out).
inline std::string ReadUntilClosed(int fd) {
  std::string all;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof(buf))) > 0;) all.append(buf, static_cast<size_t>(n));
  return all;
}

// `timeout_s`: how long each read may wait.
inline HttpAnswer HttpExchange(int port, const std::string& request, int timeout_s = 10) {
  HttpAnswer answer;
  int fd = ConnectLoopback(port, timeout_s);
  if (fd < 0) return answer;
  std::string all;
  if (WriteFull(fd, request.data(), request.size())) all = ReadUntilClosed(fd);
  close(fd);
  size_t end = all.find("\r\n\r\n");
  if (!all.starts_with("HTTP/1.") || end == std::string::npos || all.size() < 12) return answer;
  answer.status = std::stoi(all.substr(9, 3));
  answer.head = all.substr(0, end);
  answer.body = all.substr(end + 4);
  return answer;
}

// GET `path` with a plain request that asks the server to close after it.
inline HttpAnswer HttpGet(int port, const std::string& path, int timeout_s = 10) {
  return HttpExchange(
      port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", timeout_s);
}

}  // namespace waryfox::testsupport
