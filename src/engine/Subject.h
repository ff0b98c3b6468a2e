// Subject: what a rule or an action is given to work on: a device record, a
// delivered bus message, or nothing. Rules and actions check the kind they
// got with CastToDevice / CastToVelmMessage, whose errors name the kind
// received.
//
// Thread-safety: a plain value holding shared references; the device it
// refers to is guarded by MonDB's record lock.
#pragma once

#include <memory>
#include <string>
#include <variant>

#include "db/Device.h"
#include "util/Result.h"
#include "velmkit/Message.h"

namespace waryfox::engine {

using DevicePtr = std::shared_ptr<db::Device>;
using MessagePtr = std::shared_ptr<const velmkit::Message>;

class Subject {
 public:
  Subject() = default;
  Subject(DevicePtr device) : value_(std::move(device)) {}  // NOLINT(google-explicit-constructor)
  Subject(MessagePtr message)
      : value_(std::move(message)) {}  // NOLINT(google-explicit-constructor)

  // The device, or nullptr when the subject holds something else.
  const DevicePtr* device() const { return std::get_if<DevicePtr>(&value_); }
  const MessagePtr* message() const { return std::get_if<MessagePtr>(&value_); }
  // The type name printed in the cast errors: "*db.Device",
  // "*velmkit.Message", or "<nil>" for nothing (or an empty reference).
  std::string TypeName() const;

 private:
  std::variant<std::monostate, DevicePtr, MessagePtr> value_;
};

// The device of the subject, or "expected input type is: db.Device, received
// was:  " followed by the type name.
util::Result<DevicePtr> CastToDevice(const Subject& subject);
// The message of the subject, or "expected input type is: velmkit.Message,
// received was:  " followed by the type name.
util::Result<MessagePtr> CastToVelmMessage(const Subject& subject);

}  // namespace waryfox::engine
