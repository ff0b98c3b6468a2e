#include "tests/support/TestPeer.h"

#include <mqtt/async_client.h>

namespace waryfox::testsupport {
namespace {
constexpr auto kWait = std::chrono::seconds(10);
}

TestPeer::TestPeer(const std::string& uri, const std::string& client_id,
                   const std::string& username, const std::string& password,
                   const std::string& ca_file) {
  try {
    client_ = std::make_unique<mqtt::async_client>(uri, client_id);
    client_->start_consuming();
    mqtt::connect_options opts;
    opts.set_clean_session(true);
    opts.set_mqtt_version(MQTTVERSION_3_1_1);
    opts.set_keep_alive_interval(30);
    if (!username.empty()) {
      opts.set_user_name(username);
      opts.set_password(password);
    }
    if (!ca_file.empty()) {
      mqtt::ssl_options ssl;
      ssl.set_trust_store(ca_file);
      opts.set_ssl(ssl);
    }
    if (!client_->connect(opts)->wait_for(kWait))
      status_ = util::Status::Error("connect timed out");
  } catch (const std::exception& e) {
    status_ = util::Status::Error(std::string("peer connect: ") + e.what());
  }
}

TestPeer::~TestPeer() {
  if (!client_) return;
  try {
    if (client_->is_connected()) client_->disconnect(0)->wait_for(kWait);
  } catch (const std::exception&) {
    // Already gone; nothing to clean up.
  }
}

util::Status TestPeer::Subscribe(const std::string& filter, int qos) {
  try {
    auto tok = client_->subscribe(filter, qos);
    if (!tok->wait_for(kWait)) return util::Status::Error("subscribe timed out");
    return util::Status::OK();
  } catch (const std::exception& e) {
    return util::Status::Error(std::string("peer subscribe: ") + e.what());
  }
}

util::Status TestPeer::Publish(const std::string& topic, const std::string& payload, int qos) {
  try {
    auto tok = client_->publish(topic, payload.data(), payload.size(), qos, false);
    if (!tok->wait_for(kWait)) return util::Status::Error("publish timed out");
    return util::Status::OK();
  } catch (const std::exception& e) {
    return util::Status::Error(std::string("peer publish: ") + e.what());
  }
}

std::optional<PeerMessage> TestPeer::Receive(std::chrono::milliseconds timeout) {
  mqtt::const_message_ptr msg;
  if (!client_ || !client_->try_consume_message_for(&msg, timeout) || !msg) return std::nullopt;
  return PeerMessage{msg->get_topic(), msg->to_string()};
}

}  // namespace waryfox::testsupport
