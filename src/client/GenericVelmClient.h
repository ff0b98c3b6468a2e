// GenericVelmClient: the service's own entry to the bus. Start builds the MQTT
// transport from the connection settings (clean session, QoS 1 both
// ways), registers the one channel "mon" (room for 10, no filter: every
// message the transport receives) that the monitoring core reads, connects
// and subscribes to the configured topics. The client owns the transport
// and the channel; the channel is never closed.
//
// Thread-safety: see VelmClient. Start and Stop are called by the entry
// only; the accessors are safe from any thread once Start has returned.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "client/VelmClient.h"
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

class GenericVelmClient : public VelmClient {
 public:
  // Keeps the database reference and the settings; nothing is connected
  // until Start. `options` tunes the transport's waits (tests shorten them).
  GenericVelmClient(db::MonDB* database, ConnectionSettings settings,
                    velmkit::MqttTransportOptions options = {});

  std::shared_ptr<velmkit::MqttTransport> GetTransport() override;
  std::shared_ptr<velmkit::MessageCh> MessageStream() override;
  // Fails with "client not started" before Start.
  util::Status Publish(const velmkit::Address& address, const velmkit::VelmMessage& msg) override;
  // Creates the transport and the channel, connects (bounded retries) and
  // subscribes to the settings' subscriptions in order; a failed subscription is
  // logged and skipped. Only the connection error fails Start.
  util::Status Start() override;
  // Disconnects, allowing 250 ms for work in progress.
  void Stop() override;

  db::MonDB* database() const { return database_; }

 private:
  util::Status Connect();

  std::shared_ptr<velmkit::MqttTransport> mqtt_;
  db::MonDB* database_;  // kept for the service; not read by the client itself
  const ConnectionSettings settings_;
  std::shared_ptr<velmkit::MessageCh> msg_stream_;
  const velmkit::MqttTransportOptions options_;
  // The client holds no request/response client and no siren sweep test:
  // those are built by their users on GetTransport().
};

// The service message client on the database and the connection settings.
std::unique_ptr<GenericVelmClient> NewGenericVelmClient(db::MonDB* database,
                                                        ConnectionSettings settings,
                                                        velmkit::MqttTransportOptions options = {});

}  // namespace waryfox::client
