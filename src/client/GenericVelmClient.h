// GenericVelmClient: the service's own entry to the bus. Start builds the MQTT
// transport from the connection settings (clean session, QoS 1 both
// ways), registers the one channel "mon" (room for 10, no filter: every
// message the transport receives) that the monitoring core reads, connects
// and subscribes to the configured topics. The client owns the transport
// and the channel; the channel is never closed.
//
// Thread-safety: Start runs once on the entry's task before anything else
// uses the client; Start and Stop are called by the entry only; the bus
// operations are safe from any thread once Start has returned.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "velmkit/Bus.h"
#include "velmkit/MqttTransport.h"

namespace waryfox::db {
class MonDB;
}

namespace waryfox::client {

// What the client needs to reach the broker: its address, the client
// identifier, the credentials (the password is never logged) and the
// topics to subscribe to, in order.
struct ConnectionSettings {
  std::string server_uri;
  std::string client_id;
  std::string username;
  std::string password;
  std::vector<std::string> subscriptions;
};

class GenericVelmClient : public velmkit::Bus {
 public:
  // Keeps the database reference and the settings; nothing is connected
  // until Start. `options` tunes the transport's waits (tests shorten them).
  GenericVelmClient(db::MonDB* database, ConnectionSettings settings,
                    velmkit::MqttTransportOptions options = {});

  std::shared_ptr<velmkit::MessageCh> MessageStream() override;
  // Fails with "client not started" before Start.
  util::Status Publish(const velmkit::Address& address, const velmkit::VelmMessage& msg) override;
  // Both fail with "client not started" before Start.
  util::Result<Outgoing> Encode(const velmkit::Address& address,
                                const velmkit::VelmMessage& msg) override;
  util::Status PublishAcknowledged(const std::string& topic, const std::string& payload,
                                   std::function<void()> acknowledged) override;
  // Fails with "client not started" before Start.
  util::Status PublishRetained(const std::string& topic, const std::string& payload) override;
  // Read until a second has passed without a retained message, ten seconds
  // at most. Fails with "client not started" before Start.
  util::Result<std::vector<std::string>> RetainedTopics(const std::string& filter,
                                                        std::stop_token stop) override;
  // The transport's connections (0 before Start).
  uint64_t Connections() override;
  bool Connected() override;
  // Before Start: "client not started".
  util::Status WatchTopic(const std::string& topic,
                          std::function<void(const std::string& payload)> on_payload) override;
  // Before Start registering does nothing.
  void RegisterChannelWithFilter(const std::string& name, std::shared_ptr<velmkit::MessageCh> ch,
                                 const velmkit::VelmFilter& filter) override;
  void UnregisterChannel(const std::string& name) override;
  // True once Start has made the transport.
  bool CanRequest() override { return mqtt_ != nullptr; }
  // A SyncClient exchange on the transport; the service's subscriptions
  // cover the answers. Fails with "client not started" before Start.
  util::Result<velmkit::VelmMessage> Request(const std::string& request_topic,
                                             const velmkit::VelmMessage& request,
                                             const std::string& response_topic,
                                             const std::string& response_service,
                                             const std::string& response_type, int64_t timeout_sec,
                                             std::stop_token stop) override;
  // Creates the transport and the channel, connects (bounded retries) and
  // subscribes to the settings' subscriptions in order; a failed subscription is
  // logged and skipped. Only the connection error fails Start.
  util::Status Start();
  // Disconnects, allowing 250 ms for work in progress.
  void Stop();

  db::MonDB* database() const { return database_; }
  // The transport (none before Start), for the entry to build the hub-core
  // API client on the same connection; the rest of the service sees only
  // the bus.
  std::shared_ptr<velmkit::MqttTransport> transport() const { return mqtt_; }

 private:
  util::Status Connect();

  std::shared_ptr<velmkit::MqttTransport> mqtt_;
  db::MonDB* database_;  // kept for the service; not read by the client itself
  const ConnectionSettings settings_;
  std::shared_ptr<velmkit::MessageCh> msg_stream_;
  const velmkit::MqttTransportOptions options_;
  util::Clock* clock_;  // of the request time-outs
};

// The service message client on the database and the connection settings.
std::unique_ptr<GenericVelmClient> NewGenericVelmClient(db::MonDB* database,
                                                        ConnectionSettings settings,
                                                        velmkit::MqttTransportOptions options = {});

}  // namespace waryfox::client
