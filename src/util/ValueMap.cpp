#include "util/ValueMap.h"

#include <cmath>
#include <cstdio>

#include "util/Time.h"

namespace waryfox::util {
namespace {

std::function<void(const std::string&)>& WarningSink() {
  static std::function<void(const std::string&)> sink;
  return sink;
}

void Warn(const std::string& line) {
  if (const auto& sink = WarningSink()) {
    sink(line);
  } else {
    std::fprintf(stderr, "WARN %s\n", line.c_str());
  }
}

// A line of the process's plain standard-error logger:
// "2006/01/02 15:04:05 message".
void PlainLog(const std::string& line, Clock* clock) {
  Time::Civil c = clock->Now().ToCivil();
  std::fprintf(stderr, "%04d/%02d/%02d %02d:%02d:%02d %s\n", c.year, c.month, c.day, c.hour,
               c.minute, c.second, line.c_str());
}

// NaN and infinities have no JSON form (nlohmann would write null).
bool HasNonFinite(const nlohmann::json& v, int depth) {
  if (depth > 1000) return false;  // dump() reports what is left
  if (v.is_number_float()) return !std::isfinite(v.get<double>());
  if (v.is_structured()) {
    for (const auto& e : v) {
      if (HasNonFinite(e, depth + 1)) return true;
    }
  }
  return false;
}

// The value as a field's "%v" text: strings bare, null as <nil>, anything
// else as its JSON text.
std::string PlainText(const nlohmann::json& v, Clock* clock) {
  if (v.is_null()) return "<nil>";
  if (v.is_string()) return v.get<std::string>();
  std::string s = ToJsonStringUnsafe(v, clock);
  return s;
}

}  // namespace

std::string ExtractFromValueMap(const ValueMap& value_map, std::string_view key, Clock* clock) {
  if (value_map.is_object()) {
    auto it = value_map.find(std::string(key));
    if (it != value_map.end()) {
      if (it->is_string()) return it->get<std::string>();
      Warn("Unimplemented type casting for field [ " + std::string(key) + " ] with value [ " +
           PlainText(*it, clock) + " ] ");
      return "";
    }
  }
  Warn("Could not extract value for [ " + std::string(key) +
       " ] from value map: " + ToJsonStringUnsafe(value_map, clock));
  return "";
}

std::string ToJsonStringUnsafe(const nlohmann::json& value, Clock* clock) {
  try {
    if (HasNonFinite(value, 0)) {
      PlainLog("<utils> json error json: unsupported value: NaN or infinite float", clock);
      return "";
    }
    return value.dump();
  } catch (const std::exception& e) {
    PlainLog(std::string("<utils> json error ") + e.what(), clock);
    return "";
  }
}

void SetValueMapWarningSink(std::function<void(const std::string&)> sink) {
  WarningSink() = std::move(sink);
}

}  // namespace waryfox::util
