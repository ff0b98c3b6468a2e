#include "client/GenericVelmClient.h"

#include "log/Logger.h"
#include "velmkit/SyncClient.h"

namespace waryfox::client {

GenericVelmClient::GenericVelmClient(db::MonDB* database, ConnectionSettings settings,
                                     velmkit::MqttTransportOptions options)
    : database_(database),
      settings_(std::move(settings)),
      options_(options),
      clock_(options.clock) {}

std::shared_ptr<velmkit::MessageCh> GenericVelmClient::MessageStream() { return msg_stream_; }

util::Status GenericVelmClient::Publish(const velmkit::Address& address,
                                        const velmkit::VelmMessage& msg) {
  if (!mqtt_) return util::Status::Error("client not started");
  return mqtt_->Publish(address, msg);
}

util::Result<velmkit::Bus::Outgoing> GenericVelmClient::Encode(const velmkit::Address& address,
                                                               const velmkit::VelmMessage& msg) {
  if (!mqtt_) return util::Status::Error("client not started");
  auto payload = msg.SerializeToJson();
  if (!payload.ok()) return payload.status();
  return Outgoing{mqtt_->TopicOf(address), std::move(*payload)};
}

util::Status GenericVelmClient::PublishAcknowledged(const std::string& topic,
                                                    const std::string& payload,
                                                    std::function<void()> acknowledged) {
  if (!mqtt_) return util::Status::Error("client not started");
  return mqtt_->PublishAcknowledged(topic, payload, std::move(acknowledged));
}

util::Status GenericVelmClient::PublishRetained(const std::string& topic,
                                                const std::string& payload) {
  if (!mqtt_) return util::Status::Error("client not started");
  return mqtt_->PublishRetained(topic, payload);
}

uint64_t GenericVelmClient::Connections() { return mqtt_ ? mqtt_->Connections() : 0; }

bool GenericVelmClient::Connected() { return mqtt_ && mqtt_->IsConnected(); }

util::Status GenericVelmClient::WatchTopic(
    const std::string& topic, std::function<void(const std::string& payload)> on_payload) {
  if (!mqtt_) return util::Status::Error("client not started");
  return mqtt_->WatchPlainTopic(topic, std::move(on_payload));
}

util::Result<std::vector<std::string>> GenericVelmClient::RetainedTopics(const std::string& filter,
                                                                         std::stop_token stop) {
  if (!mqtt_) return util::Status::Error("client not started");
  // A broker sends what it retains right after the subscription's answer.
  return mqtt_->ReadRetainedTopics(filter, std::chrono::seconds(1), std::chrono::seconds(10),
                                   std::move(stop));
}

void GenericVelmClient::RegisterChannelWithFilter(const std::string& name,
                                                  std::shared_ptr<velmkit::MessageCh> ch,
                                                  const velmkit::VelmFilter& filter) {
  if (mqtt_) mqtt_->RegisterChannelWithFilter(name, std::move(ch), filter);
}

void GenericVelmClient::UnregisterChannel(const std::string& name) {
  if (mqtt_) mqtt_->UnregisterChannel(name);
}

util::Result<velmkit::VelmMessage> GenericVelmClient::Request(
    const std::string& request_topic, const velmkit::VelmMessage& request,
    const std::string& response_topic, const std::string& response_service,
    const std::string& response_type, int64_t timeout_sec, std::stop_token stop) {
  if (!mqtt_) return util::Status::Error("client not started");
  // The service's subscriptions cover the answers: no automatic subscription.
  return velmkit::SyncClient(mqtt_, clock_)
      .SendVelmWithTopicResponse(request_topic, request, response_topic, response_service,
                                 response_type, timeout_sec, /*auto_subscribe=*/false, stop);
}

util::Status GenericVelmClient::Start() {
  log::Logger::Get().Infof("Staring velm client ...");
  util::Status st = Connect();
  if (!st.ok()) {
    log::Logger::Get().Errorf("Error response while connecting to MQTT : %s", st.message().c_str());
  }
  return st;
}

util::Status GenericVelmClient::Connect() {
  log::Logger& log = log::Logger::Get();
  log.Infof("Connecting to broker %s ", settings_.server_uri.c_str());
  mqtt_ = velmkit::NewMqttTransport(settings_.server_uri, settings_.client_id, settings_.username,
                                    settings_.password,
                                    /*clean_session=*/true, /*sub_qos=*/1, /*pub_qos=*/1, options_);
  msg_stream_ = std::make_shared<velmkit::MessageCh>(10, options_.clock);
  mqtt_->RegisterChannel("mon", msg_stream_);
  if (util::Status st = mqtt_->Start(); !st.ok()) return st;
  for (const auto& topic : settings_.subscriptions) {
    if (util::Status st = mqtt_->Subscribe(topic); !st.ok()) {
      log.Errorf("Failed to subscribe on [ %s ] topic. Error %s", topic.c_str(),
                 st.message().c_str());
    }
  }
  return util::Status::OK();
}

void GenericVelmClient::Stop() {
  if (mqtt_) mqtt_->Stop();
}

std::unique_ptr<GenericVelmClient> NewGenericVelmClient(db::MonDB* database,
                                                        ConnectionSettings settings,
                                                        velmkit::MqttTransportOptions options) {
  return std::make_unique<GenericVelmClient>(database, std::move(settings), options);
}

}  // namespace waryfox::client
