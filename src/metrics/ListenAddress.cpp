#include "metrics/ListenAddress.h"

#include <arpa/inet.h>
#include <civetweb.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>

namespace waryfox::metrics {

std::string ListenAddress::ToString() const {
  return ipv6 ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
}

bool ListenerSupportsIpv6() { return mg_check_feature(8) != 0; }

namespace {

// The socket address of `address`; to connect to it, a listener on every
// address ("0.0.0.0", "::") is reached on the loopback address.
socklen_t SocketAddress(const ListenAddress& address, bool to_connect, sockaddr_storage* sa) {
  *sa = {};
  if (address.ipv6) {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(sa);
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(static_cast<uint16_t>(address.port));
    inet_pton(AF_INET6, address.host.c_str(), &s6->sin6_addr);
    if (to_connect && IN6_IS_ADDR_UNSPECIFIED(&s6->sin6_addr)) s6->sin6_addr = in6addr_loopback;
    return sizeof(*s6);
  }
  auto* s4 = reinterpret_cast<sockaddr_in*>(sa);
  s4->sin_family = AF_INET;
  s4->sin_port = htons(static_cast<uint16_t>(address.port));
  inet_pton(AF_INET, address.host.c_str(), &s4->sin_addr);
  if (to_connect && s4->sin_addr.s_addr == htonl(INADDR_ANY)) {
    s4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  }
  return sizeof(*s4);
}

}  // namespace

// Bound once ourselves, as the HTTP library binds it (SO_REUSEADDR), since
// the library reports only that it could not set up its port.
std::string BindProblem(const ListenAddress& address) {
  sockaddr_storage sa;
  socklen_t len = SocketAddress(address, /*to_connect=*/false, &sa);
  int fd = socket(sa.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::strerror(errno);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  std::string why;
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0 || listen(fd, 1) != 0) {
    why = std::strerror(errno);
  }
  close(fd);
  return why;
}

bool ServedByWaryfox(const ListenAddress& address) {
  static constexpr std::string_view kRequest = "GET /metrics HTTP/1.0\r\n\r\n";
  static constexpr size_t kMaxAnswer = 1 << 20;
  static constexpr auto kTimeLimit = std::chrono::seconds(3);
  sockaddr_storage sa;
  socklen_t len = SocketAddress(address, /*to_connect=*/true, &sa);
  int fd = socket(sa.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Every step is bounded: the connect and each read or write by the socket's
  // time-outs, the whole by the time limit.
  timeval tv{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  const auto deadline = std::chrono::steady_clock::now() + kTimeLimit;
  std::string answer;
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), len) == 0 &&
      send(fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(kRequest.size())) {
    char buf[4096];
    for (ssize_t n; answer.size() < kMaxAnswer && std::chrono::steady_clock::now() < deadline &&
                    (n = recv(fd, buf, sizeof(buf), 0)) > 0;) {
      answer.append(buf, static_cast<size_t>(n));
    }
  }
  close(fd);
  return answer.starts_with("HTTP/1.1 200 ") &&
         answer.find("\nwaryfox_build_info{") != std::string::npos;
}

util::Result<ListenAddress> ParseListenAddress(std::string_view text) {
  auto bad = [&](std::string_view why) {
    return util::Status::Error(fmt::format("listen address \"{}\": {}", text, why));
  };
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return bad("expected <address>:<port>");
  std::string_view host = text.substr(0, colon);
  std::string_view port_text = text.substr(colon + 1);
  ListenAddress a;
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) return bad("IPv6 address without its closing ]");
    host = host.substr(1, host.size() - 2);
    in6_addr v6;
    if (inet_pton(AF_INET6, std::string(host).c_str(), &v6) != 1) {
      return bad("not an IPv6 address");
    }
    if (!ListenerSupportsIpv6()) return bad("this build of the HTTP library has no IPv6");
    a.ipv6 = true;
  } else if (host == "localhost") {
    host = "127.0.0.1";
  } else {
    in_addr v4;
    if (inet_pton(AF_INET, std::string(host).c_str(), &v4) != 1) {
      return bad("not an IPv4 address (write IPv6 in brackets, [::1]:9780)");
    }
  }
  a.host = std::string(host);
  int port = -1;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() ||
      port < 0 || port > 65535) {
    return bad("port is not a number from 0 to 65535");
  }
  a.port = port;
  return a;
}

}  // namespace waryfox::metrics
