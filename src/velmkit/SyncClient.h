// SyncClient: turns a request/response exchange on the bus into one blocking
// call. It publishes the request envelope, watches all of the transport's
// incoming traffic through a channel of its own for the matching response
// (a "corid" equal to the request's "uid", or, when a response type or
// service is expected, the same type, service and topic), and returns it or
// fails with "request timed out".
//
// Only the mode the service uses exists: a client made on an existing,
// connected transport. The pooled mode (one borrowed connection per
// request) and the self-connecting mode (the client's own connection,
// inbound channel and subscriptions) are not part of this library.
//
// Thread-safety: any number of requests may run at once from any threads;
// each has its own inbound channel, listener task and response channel.
#pragma once

#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>

#include "util/Clock.h"
#include "util/Result.h"
#include "velmkit/Message.h"
#include "velmkit/MqttTransport.h"
#include "velmkit/VelmMessage.h"

namespace waryfox::velmkit {

class SyncClient {
 public:
  // The client on an existing transport; `clock` measures the time-outs.
  explicit SyncClient(std::shared_ptr<MqttTransport> transport,
                      util::Clock* clock = util::Clock::System());

  // Publishes `request` on `request_topic` and waits up to `timeout_sec`
  // seconds for the response. With `auto_subscribe`, the response topic is
  // subscribed for the duration of the call (as a user of its own: a
  // subscription the service holds on the topic stays); otherwise the transport's
  // subscriptions must already cover it. A publishing error is not
  // reported: the call then ends by time-out; but with
  // SetRefusalsReported, the broker's refusal of the request ends it at
  // once with that error (BrokerRefusal). A stop requested on `stop` ends
  // the wait at once with "request stopped".
  util::Result<VelmMessage> SendVelmWithTopicResponse(const std::string& request_topic,
                                                      const VelmMessage& request,
                                                      const std::string& response_topic,
                                                      const std::string& response_service,
                                                      const std::string& response_type,
                                                      int64_t timeout_sec, bool auto_subscribe,
                                                      std::stop_token stop = {});

  // From now on each request waits for the broker's acknowledgement (up to
  // 5 s, before the wait for the answer), so that a refusal (MQTT 5)
  // is told.
  void SetRefusalsReported(bool reported) { refusals_reported_ = reported; }

  // Leaves the shared transport connected (the client never makes its own
  // connection).
  void Stop();

  // True when `m` answers `request` under the matching rules.
  static bool IsResponse(const Message& m, const VelmMessage& request,
                         const std::string& response_type, const std::string& response_service,
                         const std::string& response_topic);

 private:
  std::shared_ptr<MqttTransport> mqtt_transport_;
  util::Clock* clock_;
  const size_t inbound_buffer_size_ = 10;
  bool refusals_reported_ = false;
};

// The client on an existing transport.
std::shared_ptr<SyncClient> NewSyncClient(std::shared_ptr<MqttTransport> transport,
                                          util::Clock* clock = util::Clock::System());

}  // namespace waryfox::velmkit
