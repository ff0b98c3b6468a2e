// VelmMessage: the JSON envelope of every "j1" bus message: its type, the
// service it concerns, a typed value, tags, properties and bookkeeping
// fields for correlation and tracing. Made by NewMessage (and its string and
// null variants) for sending, read from received payloads by
// NewMessageFromBytes, written by SerializeToJson.
//
// Thread-safety: plain value type; a shared const envelope may be read from
// any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/Clock.h"
#include "util/Result.h"
#include "util/Status.h"
#include "velmkit/JsonText.h"

namespace waryfox::velmkit {

using Tags = std::vector<std::string>;
using Props = std::map<std::string, std::string>;

// The value shapes of the "val_t" vocabulary. std::map keeps its keys in
// ascending byte order, which is the order they are written in.
using StrMap = std::map<std::string, std::string>;
using IntMap = std::map<std::string, int64_t>;
using BoolMap = std::map<std::string, bool>;
using FloatMap = std::map<std::string, double>;
using StrList = std::vector<std::string>;
using IntList = std::vector<int64_t>;
using BoolList = std::vector<bool>;
using FloatList = std::vector<double>;

// A record value: JSON text written into "val" as it stands (an object with
// its keys in field order, or any other JSON value). It must be one valid
// JSON value; writing an envelope with anything else fails.
struct Record {
  std::string json{};

  // The record from a JSON value built in code; objects keep the order
  // their keys were added in. Fails only for values JSON cannot express
  // (NaN, infinities) or nesting beyond kMaxJsonDepth.
  static util::Result<Record> FromJson(const nlohmann::ordered_json& value);
  bool operator==(const Record&) const = default;
};

// The envelope's value: nothing, text, 64-bit integer, 64-bit float,
// boolean, the four maps, the four lists, or a record.
using VelmValue = std::variant<std::monostate, std::string, int64_t, double, bool, StrMap, IntMap,
                               BoolMap, FloatMap, StrList, IntList, BoolList, FloatList, Record>;

struct VelmMessage {
  std::string Type{};       // "type"
  std::string Service{};    // "serv"
  std::string ValueType{};  // "val_t"
  VelmValue Value{};        // "val"
  // Raw JSON text of "val" of a received envelope whose value type is
  // "object" (for a string value, its content without the quotes). Never
  // written.
  std::optional<std::string> ValueObj{};
  std::optional<velmkit::Tags> Tags{};  // "tags"; absent is written as null
  std::optional<Props> Properties{};    // "props"; absent is written as null
  std::string Version{};                // "ver"
  std::string CorrelationID{};          // "corid", written even when empty
  std::string ResponseToTopic{};        // "resp_to", left out when empty
  std::string Source{};                 // "src", left out when empty
  std::string CreationTime{};           // "ctime"
  std::string UID{};                    // "uid"

  // The envelope as one JSON object, keys in the order of the fields above.
  // Fails only when the value cannot be encoded (a NaN or infinite float,
  // a record that is not valid JSON).
  util::Result<std::string> SerializeToJson() const;

  // The value when it holds exactly a map from text to text; otherwise
  // "wrong value type. expected map[string]string, got <value>".
  util::Result<StrMap> GetStrMapValue() const;
  // The value when it holds exactly a map from text to integer; otherwise
  // "wrong value type. expected map[string]int64, got <value>".
  util::Result<IntMap> GetIntMapValue() const;

  // Decodes ValueObj into `target` (any type nlohmann can convert to,
  // nlohmann::json included). Returns the decoding error, if any.
  template <typename T>
  util::Status GetObjectValue(T* target) const;
  // The raw "val" text of an "object" envelope; absent when there was none.
  const std::optional<std::string>& GetRawObjectValue() const { return ValueObj; }

  bool operator==(const VelmMessage&) const = default;
};

// A new envelope with version "1", a fresh UUID and the creation time read
// from `clock` (RFC 3339, at most three fractional digits). With a request
// envelope, CorrelationID is the request's UID.
VelmMessage NewMessage(std::string type, std::string service, std::string value_type,
                       VelmValue value, std::optional<Props> props = std::nullopt,
                       std::optional<Tags> tags = std::nullopt,
                       const VelmMessage* request = nullptr,
                       util::Clock* clock = util::Clock::System());
// NewMessage with value type "string" and a text value.
VelmMessage NewStringMessage(std::string type, std::string service, std::string value,
                             std::optional<Props> props = std::nullopt,
                             std::optional<Tags> tags = std::nullopt,
                             const VelmMessage* request = nullptr,
                             util::Clock* clock = util::Clock::System());
// NewMessage with value type "null" and no value.
VelmMessage NewNullMessage(std::string type, std::string service,
                           std::optional<Props> props = std::nullopt,
                           std::optional<Tags> tags = std::nullopt,
                           const VelmMessage* request = nullptr,
                           util::Clock* clock = util::Clock::System());

// Largest payload NewMessageFromBytes reads (16 MiB). A bigger one is
// treated like a payload that is not JSON: all fields empty and an error.
// This keeps the memory a hostile payload can cost bounded (decoded lists
// take several times the bytes of their text).
inline constexpr size_t kMaxEnvelopeBytes = size_t{16} << 20;

// Reads a received payload. Never rejects it: the envelope holds whatever
// could be read (all fields empty for a payload that is not a JSON object)
// and the status is the last error met while reading "type", "serv",
// "val_t", a scalar or "object" value, the members of a map value and the
// members of "props", in that order (a later success clears it). A received
// envelope has an empty Version and no Tags; Properties is always present.
std::pair<VelmMessage, util::Status> NewMessageFromBytes(std::string_view bytes);

// Debug text of a value, as used in error messages ("map[a:b]", "<nil>").
std::string DescribeValue(const VelmValue& value);

template <typename T>
util::Status VelmMessage::GetObjectValue(T* target) const {
  if (!ValueObj) return util::Status::Error("no object value to decode");
  auto parsed = ParseJson(*ValueObj);
  if (!parsed.ok()) return parsed.status();
  try {
    if constexpr (std::is_same_v<T, nlohmann::json>) {
      *target = std::move(*parsed);
    } else {
      *target = parsed->template get<T>();
    }
  } catch (const std::exception& e) {
    return util::Status::Error(e.what());
  }
  return util::Status::OK();
}

}  // namespace waryfox::velmkit
