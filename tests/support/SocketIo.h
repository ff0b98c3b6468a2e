// Whole-buffer reads and writes on a socket, for the harness's own MQTT
// client and server.
//
// Thread-safety: plain functions; callers serialise use of one socket.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>

namespace waryfox::testsupport {

// Reads exactly n bytes; false on end of stream or error.
inline bool ReadFull(int fd, void* buf, size_t n) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    ssize_t r = read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// Writes exactly n bytes (no SIGPIPE); false on error.
inline bool WriteFull(int fd, const void* buf, size_t n) {
  const auto* p = static_cast<const char*>(buf);
  while (n > 0) {
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace waryfox::testsupport
