#include "velmkit/SyncClient.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "log/Logger.h"
#include "util/Channel.h"
#include "util/Uuid.h"

namespace waryfox::velmkit {
namespace {

log::Logger& Log() { return log::Logger::Library(); }

using ResponseCh = util::Channel<std::shared_ptr<const VelmMessage>>;

}  // namespace

SyncClient::SyncClient(std::shared_ptr<MqttTransport> transport, util::Clock* clock)
    : mqtt_transport_(std::move(transport)), clock_(clock) {}

bool SyncClient::IsResponse(const Message& m, const VelmMessage& request,
                            const std::string& response_type, const std::string& response_service,
                            const std::string& response_topic) {
  if (!m.Payload) return false;
  const VelmMessage& env = *m.Payload;
  if (!request.UID.empty() && env.CorrelationID == request.UID) return true;
  // Without an expected type and service only the correlation decides: an
  // unreadable payload (empty type and service) on the response topic is
  // no answer.
  if (response_type.empty() && response_service.empty()) return false;
  return env.Type == response_type && env.Service == response_service && m.Topic == response_topic;
}

util::Result<VelmMessage> SyncClient::SendVelmWithTopicResponse(
    const std::string& request_topic, const VelmMessage& request, const std::string& response_topic,
    const std::string& response_service, const std::string& response_type, int64_t timeout_sec,
    bool auto_subscribe, std::stop_token stop) {
  if (!mqtt_transport_) return util::Status::Error("no transport");
  // Far beyond any real wait, and clear of overflow in nanoseconds.
  constexpr int64_t kMaxTimeoutSec = int64_t{10} * 365 * 24 * 3600;
  const util::Duration timeout =
      std::chrono::seconds(std::clamp<int64_t>(timeout_sec, 0, kMaxTimeoutSec));
  auto inbound = std::make_shared<MessageCh>(inbound_buffer_size_, clock_);
  const std::string name = util::NewUUID();
  // The channel sees every message of the transport while the request runs.
  mqtt_transport_->RegisterChannel(name, inbound);

  // The response listener: drains the inbound channel and offers matches.
  Log().Debugf("<SyncClient> Msg listener is started");
  ResponseCh responses(0, clock_);
  std::jthread listener([&, inbound](std::stop_token stop) {
    while (auto m = inbound->Receive(stop)) {
      if (!IsResponse(**m, request, response_type, response_service, response_topic)) continue;
      // Not taken within the time-out (answered already, or given up): drop.
      (void)responses.SendFor((*m)->Payload, timeout, stop);
    }
  });

  const bool subscribed = auto_subscribe && !response_topic.empty();
  if (subscribed) (void)mqtt_transport_->SubscribeAs(name, response_topic);
  auto published = refusals_reported_
                       ? mqtt_transport_->PublishToTopicSync(request_topic, request, stop)
                       : mqtt_transport_->PublishToTopic(request_topic, request);
  if (!published.ok())
    Log().Debugf("<SyncClient> Request not published: %s", published.message().c_str());
  const bool refused = refusals_reported_ && BrokerRefusal(published).has_value();

  std::shared_ptr<const VelmMessage> answer;
  util::RecvStatus got =
      refused ? util::RecvStatus::kClosed : responses.ReceiveFor(&answer, timeout, stop);

  // Clean-up: once unregistered, the transport delivers nothing more to the
  // inbound channel, so closing it is safe; closing ends the listener.
  if (subscribed) (void)mqtt_transport_->UnsubscribeAs(name, response_topic);
  mqtt_transport_->UnregisterChannel(name);
  inbound->Close();
  listener.request_stop();  // a pending offer of a second match is dropped
  listener.join();

  if (refused) return published;
  if (got == util::RecvStatus::kStopped) return util::Status::Error("request stopped");
  if (got != util::RecvStatus::kOk || !answer) {
    Log().Infof("<SyncClient> No response from queue for %lld",
                static_cast<long long>(timeout_sec));
    return util::Status::Error("request timed out");
  }
  return *answer;
}

void SyncClient::Stop() {}

std::shared_ptr<SyncClient> NewSyncClient(std::shared_ptr<MqttTransport> transport,
                                          util::Clock* clock) {
  return std::make_shared<SyncClient>(std::move(transport), clock);
}

}  // namespace waryfox::velmkit
