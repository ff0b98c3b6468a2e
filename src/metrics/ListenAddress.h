// ListenAddress: where the metrics listener binds, from the MetricsListen
// setting: "<IPv4 address>:<port>", "localhost:<port>" or, where the HTTP
// library supports IPv6, "[<IPv6 address>]:<port>". Port 0 takes any free
// port (for tests). Host names other than localhost are refused: the
// listener binds one address, never a name that resolves to several.
//
// Thread-safety: a plain value; the parser is safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "util/Result.h"

namespace waryfox::metrics {

struct ListenAddress {
  std::string host;  // numeric: "127.0.0.1", "::1"
  int port = 0;
  bool ipv6 = false;

  // "127.0.0.1:9780", "[::1]:9780".
  std::string ToString() const;
  bool operator==(const ListenAddress&) const = default;
};

// Fails with a one-line reason naming what is wrong.
util::Result<ListenAddress> ParseListenAddress(std::string_view text);

// Whether this build of the HTTP library listens on IPv6 addresses.
bool ListenerSupportsIpv6();

// Why `address` cannot be bound for listening ("" when it can: it was bound
// and released again), for instance "Address already in use".
std::string BindProblem(const ListenAddress& address);

// Whether a waryfox serves its metrics on `address` (it answers GET
// /metrics with its build info): one that holds the address it would
// listen on. Asks for at most 3 seconds.
bool ServedByWaryfox(const ListenAddress& address);

}  // namespace waryfox::metrics
