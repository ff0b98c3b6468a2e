// Address: a parsed bus topic. A topic is a path of "key:value" levels
// separated by "/" (pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:siren_ctrl/ad:12_0);
// an optional first level without ":" is a global prefix. This header also
// holds the conversions around it: parsing, serializing, taking a global
// prefix off a received topic and putting the transport's prefix in front of
// an outgoing one.
//
// Thread-safety: plain value type; a shared const Address may be read from
// any thread (Serialize writes PayloadType, so it needs a non-const copy).
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "util/Result.h"

namespace waryfox::velmkit {

struct Address {
  std::string GlobalPrefix{};     // first level without ":"
  std::string PayloadType{};      // pt
  std::string MsgType{};          // mt
  std::string ResourceType{};     // rt
  std::string ResourceName{};     // rn
  std::string ResourceAddress{};  // ad (before any non-empty sv)
  std::string ServiceName{};      // sv
  std::string ServiceAddress{};   // ad (after a non-empty sv)

  // The topic text of this address. An empty PayloadType is set to "j1" in
  // the record itself first. The shape depends on ResourceType: "dev" gives
  // seven levels, "ad"/"app"/"cloud" five, "discovery" three, anything else
  // the empty text (the global prefix and "/" still go in front).
  std::string Serialize();

  bool operator==(const Address&) const = default;
};

// Parses a topic. Fails with "Incorrectly formatted address" when a level
// other than a leading global prefix is not exactly "key:value". Unknown
// keys are skipped; no field is required.
util::Result<Address> NewAddressFromString(std::string_view topic);

// One topic level: "+" and "#" stand alone, anything else is "key:value".
std::string PrepComp(std::string_view key, std::string_view value);

// Splits a received topic at the first level containing "pt:": returns the
// levels before it (the prefix) and the rest from it on. Two empty texts
// when no level contains "pt:".
std::pair<std::string, std::string> DetachGlobalPrefixFromTopic(std::string_view topic);

// Puts the transport's global prefix in front of a topic: an empty prefix
// leaves the topic unchanged, a topic beginning with "/" is appended
// directly, any other topic after a "/".
std::string AddGlobalPrefixToTopic(std::string_view prefix, std::string_view topic);

}  // namespace waryfox::velmkit
