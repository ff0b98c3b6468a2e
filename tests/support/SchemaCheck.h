// SchemaCheck: checks a JSON value against a JSON Schema (draft 2020-12) of
// the subset the repository's schemas use: boolean schemas, "type" (one or
// a list), "const", "enum", "pattern" (ECMAScript, searched), "minLength",
// "required", "properties", "additionalProperties" (a schema or a
// boolean), "propertyNames", "minProperties", "items", "minItems",
// "allOf", "anyOf", "oneOf", "not", "if"/"then" and "$ref" to
// "#/$defs/<name>". Annotations ("description", "$comment", "title",
// "$schema", "$id") are ignored; any other keyword is reported as
// unsupported, so a schema never passes by a keyword going unread.
//
// Thread-safety: stateless functions.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace waryfox::testsupport {

// The problems of `value` against `schema` (whose "$defs" the references
// point into), each naming its place ("/cmps/battery/unit_of_measurement:
// ..."); empty when it conforms.
std::vector<std::string> SchemaProblems(const nlohmann::json& schema, const nlohmann::json& value);

}  // namespace waryfox::testsupport
