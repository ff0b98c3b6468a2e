/*
 * Publishes messages on the fixed service event topic and wraps JSON as envelope values; a failed
 * conversion yields an empty value, not an error, so callers of ObjectValue get no status to test.
 */
#include "engine/actions/ServiceEvent.h"

#include "engine/EngineLog.h"
#include "engine/actions/AlertEvent.h"
#include "velmkit/Address.h"

namespace waryfox::engine::actions {

util::Status PublishServiceEvent(velmkit::Bus* velm, const velmkit::VelmMessage& msg) {
  auto address = velmkit::NewAddressFromString(std::string(kServiceEventTopic));
  if (!address.ok()) {
    EngineLog().Errorf("Could not convert alert topic %s to velm address",
                       std::string(kServiceEventTopic).c_str());
    return address.status();
  }
  // Tested after the topic is parsed, so a bad topic is logged and returned even when there is no
  // client.
  if (velm == nullptr) return util::Status::Error("no message client");
  return velm->Publish(*address, msg);
}

velmkit::VelmValue ObjectValue(const nlohmann::ordered_json& value) {
  auto record = velmkit::Record::FromJson(value);
  return record.ok() ? velmkit::VelmValue(*record) : velmkit::VelmValue();
}

velmkit::VelmValue ObjectValue(std::string text, const velmkit::JsonWriter& writer) {
  if (!writer.ok()) return velmkit::VelmValue();
  return velmkit::VelmValue(velmkit::Record{std::move(text)});
}

}  // namespace waryfox::engine::actions
