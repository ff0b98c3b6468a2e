/*
 * Converts single JSON values to and from C++ scalars, and finds object members for the record
 * templates. FieldDecoder looks up each member with FindMember and passes it to the Decode
 * overload for the field's type, which recurses for lists, maps and nested records. A mismatch
 * throws DecodeError from whatever depth it occurs, and DecodeRecord turns it into an error
 * status, so partly filled records are not returned.
 */
#include "velmkit/primevelm/JsonCodec.h"

#include <cctype>
#include <charconv>

namespace waryfox::velmkit::primevelm::codec {

std::string JsonTypeName(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      // The number itself is included because a number can be refused for its value, such as a
      // fraction or one out of range.
      return "number " + j.dump();
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    default:
      return "value";
  }
}

// A 1.5 for the request id reads "json: cannot unmarshal number 1.5 into field RequestParam.id of
// type integer".
void Fail(const Json& j, std::string_view where, std::string_view type) {
  throw DecodeError("json: cannot unmarshal " + JsonTypeName(j) + " into field " +
                    std::string(where) + " of type " + std::string(type));
}

// The result points into `obj` and is valid only while that object lives unchanged; it is null
// when nothing matches. Without an exact match, the first match in ascending key order wins: for
// "id", "ID" is taken before "Id".
const Json* FindMember(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it != obj.end()) return &*it;
  for (auto m = obj.begin(); m != obj.end(); ++m) {
    const std::string& name = m.key();
    if (name.size() != key.size()) continue;
    bool same = true;
    for (size_t i = 0; i < name.size() && same; ++i) {
      // std::tolower is undefined for negative values other than EOF, hence the casts for bytes
      // above 127.
      same = std::tolower(static_cast<unsigned char>(name[i])) ==
             std::tolower(static_cast<unsigned char>(key[i]));
    }
    if (same) return &m.value();
  }
  return nullptr;
}

void Decode(const Json& j, std::string& out, std::string_view where) {
  if (j.is_null()) return;
  if (!j.is_string()) Fail(j, where, "string");
  out = j.get<std::string>();
}

void Decode(const Json& j, int64_t& out, std::string_view where) {
  if (j.is_null()) return;
  // The library reports unsigned values as integers too, so they are excluded here and
  // range-checked below. Parsed text stores 5 as unsigned and -5 as signed; 9223372036854775808
  // exceeds int64_t and fails, as does 1.0, which is a float.
  if (j.is_number_integer() && !j.is_number_unsigned()) {
    out = j.get<int64_t>();
  } else if (j.is_number_unsigned() &&
             j.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    out = static_cast<int64_t>(j.get<uint64_t>());
  } else {
    Fail(j, where, "integer");
  }
}

void Decode(const Json& j, double& out, std::string_view where) {
  if (j.is_null()) return;
  // Integers are accepted as well, so 3 is read as 3.0.
  if (!j.is_number()) Fail(j, where, "float64");
  out = j.get<double>();
}

void Decode(const Json& j, bool& out, std::string_view where) {
  if (j.is_null()) return;
  if (!j.is_boolean()) Fail(j, where, "bool");
  out = j.get<bool>();
}

void Decode(const Json& j, util::Time& out, std::string_view where) {
  if (j.is_null()) return;
  if (!j.is_string()) Fail(j, where, "time");
  auto t = util::Time::ParseRFC3339(j.get_ref<const std::string&>());
  if (!t.ok()) {
    throw DecodeError("json: cannot parse " + j.dump() + " as time in field " + std::string(where) +
                      ": " + t.status().message());
  }
  out = *t;
}

// The whole text must be a number in range: "-7" passes, "12a" and "+7" fail. Use `out` only on
// true, since "12a" still stores 12 before failing.
bool ParseIntKey(const std::string& key, int64_t* out) {
  const char* end = key.data() + key.size();
  auto [ptr, ec] = std::from_chars(key.data(), end, *out);
  return ec == std::errc() && ptr == end && !key.empty();
}

OrderedJson Encode(const std::string& v) { return OrderedJson(v); }
OrderedJson Encode(int64_t v) { return OrderedJson(v); }
OrderedJson Encode(double v) { return OrderedJson(v); }
OrderedJson Encode(bool v) { return OrderedJson(v); }
OrderedJson Encode(const util::Time& v) { return OrderedJson(v.FormatRFC3339Nano()); }
// Object members nested in a Json value come out in ascending key order, unlike the members of a
// record.
OrderedJson Encode(const Json& v) { return OrderedJson(v); }

}  // namespace waryfox::velmkit::primevelm::codec
