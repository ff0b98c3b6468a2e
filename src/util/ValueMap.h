// Value maps: the decoded JSON object of a message value (an "object" or
// "str_map" envelope) that rules read fields from, and two helpers over
// them. ExtractFromValueMap reads one text field, warning when it is
// missing or not text; ToJsonStringUnsafe writes any JSON value as text
// (map keys in ascending byte order) and never fails.
//
// Thread-safety: the functions are safe from any thread; the warning sink
// is set once at start-up, before other threads use these helpers.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/Clock.h"

namespace waryfox::util {

// A decoded JSON object; nlohmann::json keeps its keys sorted by bytes.
using ValueMap = nlohmann::json;

// The text stored under `key`, or "" when the key is absent (warning
// "Could not extract value for [ key ] from value map: <map as JSON>") or
// its value is not a JSON string (warning "Unimplemented type casting for
// field [ key ] with value [ value ] "). Numbers are never converted.
std::string ExtractFromValueMap(const ValueMap& value_map, std::string_view key,
                                Clock* clock = Clock::System());

// The JSON text of `value`, keys in ascending byte order. When it cannot be
// encoded (a text that is not UTF-8, a NaN or infinite float) the line
// "<utils> json error <error>", stamped with `clock`'s time, goes to
// standard error and the result is "".
std::string ToJsonStringUnsafe(const nlohmann::json& value, Clock* clock = Clock::System());

// Where ExtractFromValueMap sends its warning lines (the message text, no
// level or time). The service points this at its levelled logger at
// start-up; until then lines go to standard error. An empty function
// restores that default.
void SetValueMapWarningSink(std::function<void(const std::string&)> sink);

}  // namespace waryfox::util
