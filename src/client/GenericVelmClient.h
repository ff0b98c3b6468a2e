// velmClient: the service's own entry to the bus. Start builds the MQTT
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

class velmClient : public VelmClient {
 public:
  // Keeps the database reference and the settings; nothing is connected
  // until Start. `options` tunes the transport's waits (tests shorten them).
  velmClient(db::MonDB* database, ConnectionSettings settings,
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

  db::MonDB* database() const { return mdb_; }

 private:
  util::Status connect();

  std::shared_ptr<velmkit::MqttTransport> mqtt_;
  db::MonDB* mdb_;  // kept for the service; not read by the client itself
  const ConnectionSettings settings_;
  std::shared_ptr<velmkit::MessageCh> msgStream_;
  const velmkit::MqttTransportOptions options_;
  // The request/response client and the siren sweep test holder of the
  // original design are never set by this service and are not kept.
};

// The service message client on the database and the connection settings.
std::unique_ptr<velmClient> NewGenericVelmClient(db::MonDB* database, ConnectionSettings settings,
                                                 velmkit::MqttTransportOptions options = {});

}  // namespace waryfox::client
