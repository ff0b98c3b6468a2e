// RifleBus: what the siren sweep test needs of the bus: publishing a command
// and registering the channel of the sensors' reports under a filter.
// TransportBus wraps the service's MQTT transport; tests use a fake.
//
// Thread-safety: implementations are safe to use from any thread.
#pragma once

#include <memory>
#include <string>

#include "util/Status.h"
#include "velmkit/Address.h"
#include "velmkit/Message.h"
#include "velmkit/MqttTransport.h"
#include "velmkit/VelmMessage.h"

namespace waryfox::systest {

class RifleBus {
 public:
  virtual ~RifleBus() = default;
  virtual util::Status Publish(const velmkit::Address& address,
                               const velmkit::VelmMessage& msg) = 0;
  virtual void RegisterChannelWithFilter(const std::string& name,
                                         std::shared_ptr<velmkit::MessageCh> ch,
                                         const velmkit::VelmFilter& filter) = 0;
  // Once it returns, nothing more is delivered to the channel.
  virtual void UnregisterChannel(const std::string& name) = 0;
};

// The bus over `transport`; with no transport, publishing fails ("no
// transport") and registering does nothing.
std::shared_ptr<RifleBus> TransportBus(std::shared_ptr<velmkit::MqttTransport> transport);

}  // namespace waryfox::systest
