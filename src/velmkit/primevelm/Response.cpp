/*
 * Turns an answer envelope into a Response and then into site records, in two stages with
 * different strictness. VelmToResponse fails as a whole on a wrong type or an undecodable value,
 * whereas the accessors decode one component each and fall back to an empty result. They keep no
 * decoded copy, so each call decodes again.
 */
#include "velmkit/primevelm/Response.h"

namespace waryfox::velmkit::primevelm {
namespace {

// Decodes one component of the response; empty when missing or malformed.
template <class T>
T Component(const Response& r, const char* name) {
  auto it = r.Param.find(name);
  if (it == r.Param.end()) return T{};
  // The failure stays within this component, so the others remain usable. It covers the component
  // entirely: one device with a field of the wrong type empties the whole device list.
  try {
    T out{};
    codec::Decode(it->second, out, name);
    return out;
  } catch (const std::exception&) {
    return T{};
  }
}

}  // namespace

std::vector<Device> Response::GetDevices() const {
  return Component<std::vector<Device>>(*this, "device");
}
std::vector<Thing> Response::GetThings() const {
  return Component<std::vector<Thing>>(*this, "thing");
}
std::vector<Room> Response::GetRooms() const { return Component<std::vector<Room>>(*this, "room"); }
std::vector<Area> Response::GetAreas() const { return Component<std::vector<Area>>(*this, "area"); }
House Response::GetHouse() const { return Component<House>(*this, "house"); }
std::vector<Shortcut> Response::GetShortcuts() const {
  return Component<std::vector<Shortcut>>(*this, "shortcut");
}
std::vector<Mode> Response::GetModes() const { return Component<std::vector<Mode>>(*this, "mode"); }
std::vector<Timer> Response::GetTimers() const {
  return Component<std::vector<Timer>>(*this, "timer");
}
AnyMap Response::GetNexServices() const {
  return Component<NexServices>(*this, "service").FireAlarm;
}

util::Result<Response> VelmToResponse(const VelmMessage& envelope) {
  if (envelope.Type != "evt.pd7.response") return util::Status::Error("wrong velm msg type");
  // An absent object value is passed on as empty text, leaving the parser to report it.
  return ParseResponse(envelope.GetRawObjectValue().value_or(""));
}

util::Result<Response> ParseResponse(std::string_view json_text) {
  return ParseRecord<Response>(json_text);
}

// Cannot report a failure: components that were not requested, are missing or do not decode all
// look the same, namely empty.
Site SiteFromResponse(const Response& response) {
  Site site;
  site.Device = response.GetDevices();
  site.Thing = response.GetThings();
  site.Room = response.GetRooms();
  site.Area = response.GetAreas();
  site.House = response.GetHouse();
  site.Shortcut = response.GetShortcuts();
  site.Mode = response.GetModes();
  site.Timer = response.GetTimers();
  site.Service.FireAlarm = response.GetNexServices();
  return site;
}

}  // namespace waryfox::velmkit::primevelm
