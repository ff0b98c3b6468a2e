#include "client/GenericVelmClient.h"

#include "log/Logger.h"

namespace waryfox::client {

velmClient::velmClient(db::MonDB* database, app::Config* configs,
                       velmkit::MqttTransportOptions options)
    : mdb_(database), configs_(configs), options_(options) {}

std::shared_ptr<velmkit::MqttTransport> velmClient::GetTransport() { return mqtt_; }

std::shared_ptr<velmkit::MessageCh> velmClient::MessageStream() { return msgStream_; }

util::Status velmClient::Publish(const velmkit::Address& address, const velmkit::VelmMessage& msg) {
  if (!mqtt_) return util::Status::Error("client not started");
  return mqtt_->Publish(address, msg);
}

util::Status velmClient::Start() {
  log::Logger::Get().Infof("Staring velm client ...");
  util::Status st = connect();
  if (!st.ok()) {
    log::Logger::Get().Errorf("Error response while connecting to MQTT : %s", st.message().c_str());
  }
  return st;
}

util::Status velmClient::connect() {
  log::Logger& log = log::Logger::Get();
  log.Infof("Connecting to broker %s ", configs_->MqttServerURI.c_str());
  mqtt_ = velmkit::NewMqttTransport(configs_->MqttServerURI, configs_->MqttClientId,
                                    configs_->MqttUsername, configs_->MqttPassword,
                                    /*cleanSession=*/true, /*subQos=*/1, /*pubQos=*/1, options_);
  msgStream_ = std::make_shared<velmkit::MessageCh>(10, options_.clock);
  mqtt_->RegisterChannel("mon", msgStream_);
  if (util::Status st = mqtt_->Start(); !st.ok()) return st;
  for (const auto& topic : configs_->Subscriptions) {
    if (util::Status st = mqtt_->Subscribe(topic); !st.ok()) {
      log.Errorf("Failed to subscribe on [ %s ] topic. Error %s", topic.c_str(),
                 st.message().c_str());
    }
  }
  return util::Status::OK();
}

void velmClient::Stop() {
  if (mqtt_) mqtt_->Stop();
}

std::unique_ptr<velmClient> NewGenericVelmClient(db::MonDB* database, app::Config* configs,
                                                 velmkit::MqttTransportOptions options) {
  return std::make_unique<velmClient>(database, configs, options);
}

}  // namespace waryfox::client
