/*
 * Adapts velmkit's SyncClient to the RequestClient interface. The factory wraps a new client
 * around the current transport, and the wrapper forwards the exchange and the stop to it.
 */
#include "engine/actions/RequestClient.h"

#include "velmkit/SyncClient.h"

namespace waryfox::engine::actions {
namespace {

class SyncRequestClient : public RequestClient {
 public:
  explicit SyncRequestClient(std::shared_ptr<velmkit::SyncClient> client)
      : client_(std::move(client)) {}

  util::Result<velmkit::VelmMessage> SendVelmWithTopicResponse(
      const std::string& request_topic, const velmkit::VelmMessage& request,
      const std::string& response_topic, const std::string& response_service,
      const std::string& response_type, int64_t timeout_sec, std::stop_token stop) override {
    // The service's subscriptions cover the answers: no automatic subscription.
    return client_->SendVelmWithTopicResponse(request_topic, request, response_topic,
                                              response_service, response_type, timeout_sec, false,
                                              stop);
  }
  void Stop() override { client_->Stop(); }

 private:
  std::shared_ptr<velmkit::SyncClient> client_;
};

}  // namespace

RequestClientFactory SyncRequestClients(client::VelmClient* velm, util::Clock* clock) {
  // Both raw pointers are captured, so velm and clock must outlive the returned factory and not
  // just this call.
  return [velm, clock]() -> std::shared_ptr<RequestClient> {
    // Looked up when a client is made, not when the factory is, so a transport that appears or
    // changes later is picked up by the next run.
    auto transport = velm ? velm->GetTransport() : nullptr;
    if (!transport) return nullptr;
    return std::make_shared<SyncRequestClient>(velmkit::NewSyncClient(transport, clock));
  };
}

}  // namespace waryfox::engine::actions
