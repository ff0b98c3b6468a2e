// Request and Response: the value of a hub-core "get" request and of its
// answer. A Response keeps each requested component undecoded in Param; the
// accessors decode one component each into its site records, and
// SiteFromResponse gathers them into a Site.
//
// Thread-safety: plain value types.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/Result.h"
#include "velmkit/VelmMessage.h"
#include "velmkit/primevelm/JsonCodec.h"
#include "velmkit/primevelm/Site.h"

namespace waryfox::velmkit::primevelm {

struct RequestParam {
  static constexpr const char* kJsonName = "RequestParam";
  int64_t ID = 0;
  std::vector<std::string> Components;

  template <class V>
  void Fields(V& v) {
    v("id", ID, Omit::kEmpty);
    v("components", Components, Omit::kEmpty);
  }
};

struct Request {
  static constexpr const char* kJsonName = "Request";
  std::string Cmd;
  Json Component;  // written as null when absent
  RequestParam Param;
  Json RequestID;  // left out when absent
  Json ID;         // left out when absent

  template <class V>
  void Fields(V& v) {
    v("cmd", Cmd);
    v("component", Component);
    v("param", Param);
    v("requestId", RequestID, Omit::kEmpty);
    v("id", ID, Omit::kEmpty);
  }
};

struct Response {
  static constexpr const char* kJsonName = "Response";
  Json Errors;
  std::string Cmd;
  // Component name -> its undecoded JSON.
  std::map<std::string, Json> Param;
  Json RequestID;
  bool Success = false;
  Json ID;  // left out when absent

  template <class V>
  void Fields(V& v) {
    v("errors", Errors);
    v("cmd", Cmd);
    v("param", Param);
    v("RequestID", RequestID);
    v("success", Success);
    v("id", ID, Omit::kEmpty);
  }

  // Each decodes its component of Param; a missing component or one that
  // does not decode gives an empty result.
  std::vector<Device> GetDevices() const;
  std::vector<Thing> GetThings() const;
  std::vector<Room> GetRooms() const;
  std::vector<Area> GetAreas() const;
  House GetHouse() const;
  std::vector<Shortcut> GetShortcuts() const;
  std::vector<Mode> GetModes() const;
  std::vector<Timer> GetTimers() const;
  // The "fireAlarm" map of the "service" component.
  AnyMap GetNexServices() const;
};

// The hub core's answer envelope as a Response: its type must be
// "evt.pd7.response" ("wrong velm msg type" otherwise) and its object value
// must decode (the decoding error otherwise). "success" and "errors" are
// left to the caller.
util::Result<Response> VelmToResponse(const VelmMessage& envelope);

// Decodes the JSON text of a response value.
util::Result<Response> ParseResponse(std::string_view json_text);

// A site filled from the nine components of the response; "id", "hub" and
// "problem" stay empty.
Site SiteFromResponse(const Response& response);

}  // namespace waryfox::velmkit::primevelm
