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
    : mqttTransport_(std::move(transport)), clock_(clock) {}

bool SyncClient::IsResponse(const Message& m, const VelmMessage& request,
                            const std::string& responseType, const std::string& responseService,
                            const std::string& responseTopic) {
  if (!m.Payload) return false;
  const VelmMessage& env = *m.Payload;
  return (env.Type == responseType && env.Service == responseService && m.Topic == responseTopic) ||
         env.CorrelationID == request.UID;
}

util::Result<VelmMessage> SyncClient::SendVelmWithTopicResponse(
    const std::string& requestTopic, const VelmMessage& request, const std::string& responseTopic,
    const std::string& responseService, const std::string& responseType, int64_t timeoutSec,
    bool autoSubscribe, std::stop_token stop) {
  if (!mqttTransport_) return util::Status::Error("no transport");
  // Far beyond any real wait, and clear of overflow in nanoseconds.
  constexpr int64_t kMaxTimeoutSec = int64_t{10} * 365 * 24 * 3600;
  const util::Duration timeout =
      std::chrono::seconds(std::clamp<int64_t>(timeoutSec, 0, kMaxTimeoutSec));
  auto inbound = std::make_shared<MessageCh>(inboundBufferSize_, clock_);
  const std::string name = util::NewUUID();
  // The channel sees every message of the transport while the request runs.
  mqttTransport_->RegisterChannel(name, inbound);

  // The response listener: drains the inbound channel and offers matches.
  Log().Debugf("<SyncClient> Msg listener is started");
  ResponseCh responses(0, clock_);
  std::jthread listener([&, inbound](std::stop_token stop) {
    while (auto m = inbound->Receive(stop)) {
      if (!IsResponse(**m, request, responseType, responseService, responseTopic)) continue;
      // Not taken within the time-out (answered already, or given up): drop.
      (void)responses.SendFor((*m)->Payload, timeout, stop);
    }
  });

  const bool subscribed = autoSubscribe && !responseTopic.empty();
  if (subscribed) (void)mqttTransport_->Subscribe(responseTopic);
  auto published = mqttTransport_->PublishToTopic(requestTopic, request);
  if (!published.ok())
    Log().Debugf("<SyncClient> Request not published: %s", published.message().c_str());

  std::shared_ptr<const VelmMessage> answer;
  util::RecvStatus got = responses.ReceiveFor(&answer, timeout, stop);

  // Clean-up: once unregistered, the transport delivers nothing more to the
  // inbound channel, so closing it is safe; closing ends the listener.
  if (subscribed) (void)mqttTransport_->Unsubscribe(responseTopic);
  mqttTransport_->UnregisterChannel(name);
  inbound->Close();
  listener.request_stop();  // a pending offer of a second match is dropped
  listener.join();

  if (got == util::RecvStatus::kStopped) return util::Status::Error("request stopped");
  if (got != util::RecvStatus::kOk || !answer) {
    Log().Infof("<SyncClient> No response from queue for %lld", static_cast<long long>(timeoutSec));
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
