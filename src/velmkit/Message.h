// Message: a received bus message as delivered on a channel: the topic as
// received (global prefix removed), its parsed Address and the envelope,
// and the global prefix that was removed (with a prefix holding wildcards,
// such as "sites/+", it tells which of the prefixes the message came
// under).
// The transport hands every interested channel its own Message, all of them
// sharing one Address and one VelmMessage. MessageCh is the channel type
// that carries them.
//
// Thread-safety: immutable once delivered; share freely, read only.
#pragma once

#include <memory>
#include <string>

#include "util/Channel.h"
#include "velmkit/Address.h"
#include "velmkit/VelmMessage.h"

namespace waryfox::velmkit {

struct Message {
  std::string Topic;
  std::shared_ptr<const Address> Addr;
  std::shared_ptr<const VelmMessage> Payload;
  // The global prefix taken off the topic ("sites/hubA"); empty without one.
  std::string Prefix = {};
};

using MessageCh = util::Channel<std::shared_ptr<const Message>>;

}  // namespace waryfox::velmkit
