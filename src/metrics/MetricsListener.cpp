#include "metrics/MetricsListener.h"

#include <civetweb.h>

#include <mutex>
#include <string>

#include "log/Logger.h"

namespace waryfox::metrics {
namespace {

int LogLibraryMessage(const mg_connection*, const char* message) {
  log::Logger::Get().Debugf("metrics listener: %s", message);
  return 1;
}

const char* Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 408:
      return "Request Timeout";
    case 413:
      return "Content Too Large";
    case 431:
      return "Request Header Fields Too Large";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    default:
      return "Service Unavailable";
  }
}

// Writes the whole answer ourselves: the library's own header functions
// stamp a Date header through gmtime(), which is not safe across its
// worker threads.
// A HEAD request gets the head a GET would get, without the body.
void Answer(mg_connection* conn, bool head_only, int status, const char* content_type,
            const std::string& body, const char* allow = nullptr) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) +
                     "\r\nContent-Type: " + content_type +
                     "\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\nCache-Control: no-store\r\nConnection: close\r\n";
  if (allow) head += std::string("Allow: ") + allow + "\r\n";
  head += "\r\n";
  mg_write(conn, head.data(), head.size());
  if (!head_only) mg_write(conn, body.data(), body.size());
}

// The library's own error answers (a head cut at its time-out, one too
// large or malformed) would stamp a Date header through gmtime(), from
// several workers at once: they are written here instead.
int AnswerError(mg_connection* conn, int status, const char*) {
  Answer(conn, false, status, "text/plain; charset=utf-8",
         std::to_string(status) + " " + Reason(status) + "\n");
  return 0;  // handled
}

}  // namespace

util::Result<std::unique_ptr<MetricsListener>> MetricsListener::Start(const ListenAddress& address,
                                                                      const Registry* registry,
                                                                      const Health* health,
                                                                      ListenerLimits limits) {
  static std::once_flag library_ready;
  std::call_once(library_ready, [] { mg_init_library(0); });

  std::unique_ptr<MetricsListener> listener(new MetricsListener(registry, health));
  const std::string ports = address.ToString();
  const std::string threads = std::to_string(limits.worker_threads);
  const std::string queue = std::to_string(limits.queued_connections);
  const std::string head = std::to_string(limits.max_request_head_bytes);
  const std::string timeout = std::to_string(limits.io_timeout_ms);
  const char* options[] = {"listening_ports",
                           ports.c_str(),
                           "num_threads",
                           threads.c_str(),
                           "connection_queue",
                           queue.c_str(),
                           "listen_backlog",
                           queue.c_str(),
                           "max_request_size",
                           head.c_str(),
                           "request_timeout_ms",
                           timeout.c_str(),
                           "enable_keep_alive",
                           "no",
                           "decode_url",
                           "yes",
                           nullptr};
  mg_callbacks callbacks{};
  callbacks.begin_request = &MetricsListener::OnRequest;
  callbacks.log_message = &LogLibraryMessage;
  callbacks.http_error = &AnswerError;
  mg_init_data init{&callbacks, listener.get(), options};
  char text[256] = "";
  unsigned code = 0;
  mg_error_data error{&code, text, sizeof(text)};
  listener->context_ = mg_start2(&init, &error);
  if (listener->context_ == nullptr) {
    std::string why = BindProblem(address);
    if (why.empty()) why = text[0] ? text : "the HTTP server did not start";
    return util::Status::Error("cannot listen for metrics on " + ports + ": " + why);
  }
  mg_server_port bound[1];
  if (mg_get_server_ports(listener->context_, 1, bound) == 1) listener->port_ = bound[0].port;
  return listener;
}

MetricsListener::~MetricsListener() {
  if (context_) mg_stop(context_);
}

int MetricsListener::OnRequest(mg_connection* conn) {
  auto* self = static_cast<const MetricsListener*>(mg_get_user_data(mg_get_context(conn)));
  self->Serve(conn);
  return 1;  // handled: the library adds nothing
}

void MetricsListener::Serve(mg_connection* conn) const {
  const mg_request_info* info = mg_get_request_info(conn);
  const std::string_view path = info->local_uri ? info->local_uri : "";
  const std::string_view method = info->request_method ? info->request_method : "";
  const bool metrics = path == "/metrics";
  const bool head_only = method == "HEAD";
  if (!metrics && path != "/healthz") {
    Answer(conn, head_only, 404, "text/plain; charset=utf-8",
           "not found: only /metrics and /healthz\n");
    return;
  }
  if (method != "GET" && !head_only) {
    Answer(conn, false, 405, "text/plain; charset=utf-8", "method not allowed: only GET, HEAD\n",
           "GET, HEAD");
    return;
  }
  if (metrics) {
    std::string body;
    registry_->RenderTo(&body);
    Answer(conn, head_only, 200, kTextContentType, body);
    return;
  }
  Health::Report report = health_->Evaluate();
  Answer(conn, head_only, report.healthy ? 200 : 503, "text/plain; charset=utf-8", report.text);
}

}  // namespace waryfox::metrics
