// MetricsListener: the HTTP listener of the metrics and health endpoints.
// It answers GET /metrics with the registry's exposition text and GET
// /healthz with the health report (200 "ok", or 503 with one line per
// problem); HEAD gets the same head without the body; any other path gets
// 404, any other method on these paths 405.
// The listener is bounded: a fixed number of worker threads and queued
// connections (beyond, connections wait in the kernel's backlog), a limit
// on the size of a request's head, and a short time-out on reading a head
// and on every write, so a slow or idle connection is cut after it. There
// are more workers than a handful of slow clients can hold, so /healthz
// still finds one. Serving reads atomics and the registry's own lock: never
// a lock a monitoring loop holds (the device counts are set by the loops).
//
// Built on civetweb (Debian's libcivetweb).
//
// Thread-safety: Start and the destructor from one thread; the listener
// serves on its own threads.
#pragma once

#include <memory>

#include "metrics/Health.h"
#include "metrics/ListenAddress.h"
#include "metrics/Registry.h"
#include "util/Result.h"

struct mg_context;
struct mg_connection;

namespace waryfox::metrics {

struct ListenerLimits {
  // Each worker serves one connection at a time, from its first byte on.
  int worker_threads = 64;
  int queued_connections = 64;
  int max_request_head_bytes = 8192;
  // The whole head must arrive within it; each write must progress within it.
  int io_timeout_ms = 1000;
};

class MetricsListener {
 public:
  // Binds `address` and starts serving; `registry` and `health` outlive the
  // listener. Fails with "cannot listen for metrics on <address>: <reason>"
  // when the address cannot be bound.
  static util::Result<std::unique_ptr<MetricsListener>> Start(const ListenAddress& address,
                                                              const Registry* registry,
                                                              const Health* health,
                                                              ListenerLimits limits = {});
  // Stops serving: waits for the requests in progress.
  ~MetricsListener();
  MetricsListener(const MetricsListener&) = delete;
  MetricsListener& operator=(const MetricsListener&) = delete;

  // The bound port (the one taken when the address asked for port 0).
  int port() const { return port_; }

 private:
  MetricsListener(const Registry* registry, const Health* health)
      : registry_(registry), health_(health) {}
  static int OnRequest(mg_connection* conn);
  void Serve(mg_connection* conn) const;

  const Registry* const registry_;
  const Health* const health_;
  mg_context* context_ = nullptr;
  int port_ = 0;
};

}  // namespace waryfox::metrics
