// ServiceEvent: publishing the service's own events and answers on the
// service event topic, and the "object" value of such an envelope.
//
// Thread-safety: safe from any thread (publishing does not wait).
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "util/Status.h"
#include "velmkit/Bus.h"
#include "velmkit/JsonWriter.h"
#include "velmkit/VelmMessage.h"

namespace waryfox::engine::actions {

// Publishes msg on the service event topic through velm. A topic that does
// not parse is logged ("Could not convert alert topic %s to velm address")
// and returned as the error; otherwise the publish error, if any.
util::Status PublishServiceEvent(velmkit::Bus* velm, const velmkit::VelmMessage& msg);

// An "object" envelope value holding the JSON value as written (keys in the
// order the value holds them).
velmkit::VelmValue ObjectValue(const nlohmann::ordered_json& value);

// The same value from JSON text written by a velmkit::JsonWriter, taken
// without a copy; nothing when the writer met a value with no JSON form, as
// ObjectValue gives then.
velmkit::VelmValue ObjectValue(std::string text, const velmkit::JsonWriter& writer);

}  // namespace waryfox::engine::actions
