// ChannelFilter: how a channel registered on the transport says which
// received messages it wants (a filter record or a filter function), and
// the handler that sees every well-formed message before the channels.
//
// Thread-safety: plain values; a filter function or handler runs on the
// transport's delivery task.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "velmkit/Address.h"
#include "velmkit/VelmMessage.h"

namespace waryfox::velmkit {

// A channel's filter record: all three must hold for a delivery.
struct VelmFilter {
  std::string Topic;      // a route with "+" and "#"
  std::string Service;    // the envelope's Service, or "*"
  std::string Interface;  // the envelope's Type, or "*"
};

// Decides a delivery to one channel (true: interested).
using FilterFunc =
    std::function<bool(const std::string& topic, const Address& addr, const VelmMessage& msg)>;
// Called for every well-formed received message before channel delivery.
using MessageHandler = std::function<void(const std::string& topic, const Address& addr,
                                          const VelmMessage& msg, std::string_view payload)>;

}  // namespace waryfox::velmkit
