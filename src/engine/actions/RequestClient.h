// RequestClient: one request/response exchange on the bus, as the inventory
// loaders use it: publish a request, wait for the matching answer or the
// time-out, end at once on a stop. The service's implementation is a
// SyncClient on the shared transport; tests fake the exchange.
//
// Thread-safety: one client serves one loader run on one task; several
// clients may run at once on the same transport.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "client/VelmClient.h"
#include "util/Clock.h"
#include "util/Result.h"
#include "velmkit/VelmMessage.h"

namespace waryfox::engine::actions {

class RequestClient {
 public:
  virtual ~RequestClient() = default;
  // The answer, "request timed out" after timeout_sec, or "request stopped".
  virtual util::Result<velmkit::VelmMessage> SendVelmWithTopicResponse(
      const std::string& request_topic, const velmkit::VelmMessage& request,
      const std::string& response_topic, const std::string& response_service,
      const std::string& response_type, int64_t timeout_sec, std::stop_token stop) = 0;
  // Ends the client's use (no effect on the shared transport).
  virtual void Stop() = 0;
};

// Makes a fresh client for each loader run (nullptr when there is no bus to
// make one on).
using RequestClientFactory = std::function<std::shared_ptr<RequestClient>()>;

// A fresh SyncClient on the transport of `velm`, asked for anew at every
// call (nullptr while there is none); the response topics must be covered
// by the service's subscriptions.
RequestClientFactory SyncRequestClients(client::VelmClient* velm, util::Clock* clock);

}  // namespace waryfox::engine::actions
