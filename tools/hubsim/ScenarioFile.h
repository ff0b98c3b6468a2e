// ScenarioFile: reads a Scenario from its JSON form (docs/hubsim.md); a
// "generate" member adds the generated hub (Generate). Errors name the
// offending member ("zwave.nodes[1].address: expected a string").
//
// Thread-safety: pure functions on values.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "SimScenario.h"
#include "util/Result.h"
#include "util/Time.h"
#include "velmkit/VelmMessage.h"

namespace waryfox::hubsim {

// Reads a scenario from its JSON text.
util::Result<Scenario> ParseScenario(std::string_view json_text);
// Reads the scenario file at `path`.
util::Result<Scenario> LoadScenario(const std::string& path);

// A duration in a scenario: a number of seconds (fractions allowed) or a
// text of a number and a unit ("250ms", "60s", "2m", "1h").
util::Result<util::Duration> DurationFromJson(const nlohmann::ordered_json& value);

// The envelope value of `val` read as the value type `val_t` ("string",
// "int", "float", "bool", the maps and lists, "object", "null").
util::Result<velmkit::VelmValue> ValueFromJson(const std::string& val_t, const nlohmann::json& val);

}  // namespace waryfox::hubsim
