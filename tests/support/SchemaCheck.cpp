#include "tests/support/SchemaCheck.h"

#include <algorithm>
#include <regex>
#include <set>

namespace waryfox::testsupport {
namespace {

using json = nlohmann::json;

bool HasType(const json& v, const std::string& type) {
  if (type == "object") return v.is_object();
  if (type == "array") return v.is_array();
  if (type == "string") return v.is_string();
  if (type == "integer") return v.is_number_integer();
  if (type == "number") return v.is_number();
  if (type == "boolean") return v.is_boolean();
  if (type == "null") return v.is_null();
  return false;
}

class Checker {
 public:
  explicit Checker(const json& root) : root_(root) {}

  void Check(const json& schema, const json& v, const std::string& at,
             std::vector<std::string>* out) const {
    if (schema.is_boolean()) {
      if (!schema.get<bool>()) out->push_back(at + ": not allowed here");
      return;
    }
    auto fail = [&](const std::string& what) {
      out->push_back((at.empty() ? "/" : at) + ": " + what);
    };
    for (const auto& [key, arg] : schema.items()) {
      static const std::set<std::string> kIgnored = {"description", "$comment", "title", "$schema",
                                                     "$id",         "$defs",    "then"};
      if (kIgnored.contains(key)) continue;
      if (key == "$ref") {
        const std::string ref = arg.get<std::string>();
        if (!ref.starts_with("#/$defs/") || !root_["$defs"].contains(ref.substr(8))) {
          fail("unresolved $ref " + ref);
          continue;
        }
        Check(root_["$defs"][ref.substr(8)], v, at, out);
      } else if (key == "type") {
        bool any = false;
        for (const json& t : arg.is_array() ? arg : json::array({arg})) {
          any = any || HasType(v, t.get<std::string>());
        }
        if (!any) fail("expected type " + arg.dump() + ", got " + v.dump());
      } else if (key == "const") {
        if (v != arg) fail("expected " + arg.dump() + ", got " + v.dump());
      } else if (key == "enum") {
        if (std::find(arg.begin(), arg.end(), v) == arg.end())
          fail(v.dump() + " is not one of the allowed values");
      } else if (key == "pattern") {
        if (v.is_string() &&
            !std::regex_search(v.get<std::string>(), std::regex(arg.get<std::string>()))) {
          fail(v.dump() + " does not match " + arg.get<std::string>());
        }
      } else if (key == "minLength") {
        if (v.is_string() && v.get<std::string>().size() < arg.get<size_t>()) fail("too short");
      } else if (key == "required") {
        for (const json& name : arg) {
          if (v.is_object() && !v.contains(name.get<std::string>())) {
            fail("missing " + name.get<std::string>());
          }
        }
      } else if (key == "properties" || key == "additionalProperties" || key == "propertyNames") {
        if (key == "properties") CheckProperties(schema, v, at, out);
      } else if (key == "minProperties") {
        if (v.is_object() && v.size() < arg.get<size_t>()) fail("too few members");
      } else if (key == "items") {
        if (v.is_array()) {
          for (size_t i = 0; i < v.size(); i++) Check(arg, v[i], at + "/" + std::to_string(i), out);
        }
      } else if (key == "minItems") {
        if (v.is_array() && v.size() < arg.get<size_t>()) fail("too few items");
      } else if (key == "allOf") {
        for (const json& s : arg) Check(s, v, at, out);
      } else if (key == "anyOf" || key == "oneOf") {
        size_t matched = 0;
        for (const json& s : arg) matched += Passes(s, v, at) ? 1 : 0;
        if (key == "anyOf" && matched == 0) fail("matches none of anyOf");
        if (key == "oneOf" && matched != 1) {
          fail("matches " + std::to_string(matched) + " of oneOf, not exactly one");
        }
      } else if (key == "not") {
        if (Passes(arg, v, at)) fail("matches a schema it must not");
      } else if (key == "if") {
        if (Passes(arg, v, at) && schema.contains("then")) Check(schema["then"], v, at, out);
      } else {
        fail("unsupported schema keyword " + key);
      }
    }
    // Objects: names and members not listed under "properties".
    if (v.is_object() && !schema.contains("properties") &&
        (schema.contains("additionalProperties") || schema.contains("propertyNames"))) {
      CheckProperties(schema, v, at, out);
    }
  }

 private:
  bool Passes(const json& schema, const json& v, const std::string& at) const {
    std::vector<std::string> problems;
    Check(schema, v, at, &problems);
    return problems.empty();
  }

  void CheckProperties(const json& schema, const json& v, const std::string& at,
                       std::vector<std::string>* out) const {
    if (!v.is_object()) return;
    const json empty = json::object();
    const json& props = schema.contains("properties") ? schema["properties"] : empty;
    for (const auto& [name, member] : v.items()) {
      const std::string here = at + "/" + name;
      if (schema.contains("propertyNames")) Check(schema["propertyNames"], name, here, out);
      if (props.contains(name)) {
        Check(props[name], member, here, out);
      } else if (schema.contains("additionalProperties")) {
        const json& extra = schema["additionalProperties"];
        if (extra.is_boolean() && !extra.get<bool>()) {
          out->push_back(here + ": not an allowed member");
        } else {
          Check(extra, member, here, out);
        }
      }
    }
  }

  const json& root_;
};

}  // namespace

std::vector<std::string> SchemaProblems(const json& schema, const json& value) {
  std::vector<std::string> out;
  Checker(schema).Check(schema, value, "", &out);
  return out;
}

}  // namespace waryfox::testsupport
