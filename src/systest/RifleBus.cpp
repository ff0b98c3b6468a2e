/*
 * Adapts the MQTT transport to the RifleBus interface by forwarding each call, with a null check
 * in every method so that a missing transport needs no special case in the callers.
 */
#include "systest/RifleBus.h"

namespace waryfox::systest {
namespace {

class MqttRifleBus : public RifleBus {
 public:
  explicit MqttRifleBus(std::shared_ptr<velmkit::MqttTransport> transport)
      : transport_(std::move(transport)) {}

  util::Status Publish(const velmkit::Address& address, const velmkit::VelmMessage& msg) override {
    if (!transport_) return util::Status::Error("no transport");
    return transport_->Publish(address, msg);
  }
  void RegisterChannelWithFilter(const std::string& name, std::shared_ptr<velmkit::MessageCh> ch,
                                 const velmkit::VelmFilter& filter) override {
    // The method returns nothing, so without a transport the caller gets no sign that the channel
    // was not registered.
    if (transport_) transport_->RegisterChannelWithFilter(name, std::move(ch), filter);
  }
  void UnregisterChannel(const std::string& name) override {
    if (transport_) transport_->UnregisterChannel(name);
  }

 private:
  // Shared ownership keeps the transport alive as long as this bus.
  const std::shared_ptr<velmkit::MqttTransport> transport_;
};

}  // namespace

std::shared_ptr<RifleBus> TransportBus(std::shared_ptr<velmkit::MqttTransport> transport) {
  return std::make_shared<MqttRifleBus>(std::move(transport));
}

}  // namespace waryfox::systest
