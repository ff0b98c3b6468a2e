// JsonCodec: reading and writing the hub core's site records as JSON.
//
// Every record describes its JSON members once, in a member template
// `template <class V> void Fields(V& v)` that calls v("key", field) or
// v("key", field, Omit::kEmpty) in member order. DecodeRecord and
// EncodeRecord walk that list.
//
// Reading follows the hub core's own JSON rules: unknown members are ignored,
// member names match exactly or else ignoring letter case, null leaves a
// scalar or record unchanged and empties a list, map or optional value, and a
// member of the wrong JSON type (a text for a number, a fraction for an
// integer) fails the whole record. Writing puts record members in field
// order and map keys in ascending byte order.
//
// Thread-safety: stateless functions; safe from any thread.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "util/Result.h"
#include "util/Status.h"
#include "util/Time.h"
#include "velmkit/JsonText.h"

namespace waryfox::velmkit::primevelm {

// Any JSON value (object members kept in ascending key order).
using Json = nlohmann::json;
// A JSON document whose object members keep the order they were written in.
using OrderedJson = nlohmann::ordered_json;
// A map from text to any JSON value.
using AnyMap = std::map<std::string, Json>;

// Whether a member is left out of the written JSON when its value is empty.
enum class Omit { kNever, kEmpty };

namespace codec {

// Raised by the decoding templates below; caught by DecodeRecord and never
// seen outside this library.
class DecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

template <class R>
concept Record = requires(R& r) {
  R::kJsonName;
};

std::string JsonTypeName(const Json& j);
[[noreturn]] void Fail(const Json& j, std::string_view where, std::string_view type);
// The member `key` of `obj`: exact name first, then ignoring letter case.
const Json* FindMember(const Json& obj, std::string_view key);

void Decode(const Json& j, std::string& out, std::string_view where);
void Decode(const Json& j, int64_t& out, std::string_view where);
void Decode(const Json& j, double& out, std::string_view where);
void Decode(const Json& j, bool& out, std::string_view where);
void Decode(const Json& j, util::Time& out, std::string_view where);
inline void Decode(const Json& j, Json& out, std::string_view /*where*/) { out = j; }

template <class R>
requires Record<R>
void Decode(const Json& j, R& out, std::string_view where);

template <class T>
void Decode(const Json& j, std::optional<T>& out, std::string_view where) {
  if (j.is_null()) {
    out.reset();
    return;
  }
  T value{};
  Decode(j, value, where);
  out = std::move(value);
}

template <class T>
void Decode(const Json& j, std::vector<T>& out, std::string_view where) {
  if (j.is_null()) {
    out.clear();
    return;
  }
  if (!j.is_array()) Fail(j, where, "list");
  std::vector<T> items;
  items.reserve(j.size());
  for (const auto& e : j) {
    T value{};
    Decode(e, value, where);
    items.push_back(std::move(value));
  }
  out = std::move(items);
}

template <class T>
void Decode(const Json& j, std::map<std::string, T>& out, std::string_view where) {
  if (j.is_null()) {
    out.clear();
    return;
  }
  if (!j.is_object()) Fail(j, where, "map");
  std::map<std::string, T> items;
  for (auto it = j.begin(); it != j.end(); ++it) {
    T value{};
    Decode(it.value(), value, where);
    items[it.key()] = std::move(value);
  }
  out = std::move(items);
}

// Maps keyed by integers are written with decimal texts as keys.
bool ParseIntKey(const std::string& key, int64_t* out);

template <class T>
void Decode(const Json& j, std::map<int64_t, T>& out, std::string_view where) {
  if (j.is_null()) {
    out.clear();
    return;
  }
  if (!j.is_object()) Fail(j, where, "map");
  std::map<int64_t, T> items;
  for (auto it = j.begin(); it != j.end(); ++it) {
    int64_t key = 0;
    if (!ParseIntKey(it.key(), &key)) {
      throw DecodeError("json: cannot unmarshal number " + it.key() + " into field " +
                        std::string(where) + " of type integer key");
    }
    T value{};
    Decode(it.value(), value, where);
    items[key] = std::move(value);
  }
  out = std::move(items);
}

class FieldDecoder {
 public:
  FieldDecoder(const Json& obj, std::string_view record) : obj_(obj), record_(record) {}
  template <class T>
  void operator()(const char* key, T& field, Omit /*omit*/ = Omit::kNever) {
    if (const Json* member = FindMember(obj_, key)) {
      Decode(*member, field, record_ + "." + key);
    }
  }

 private:
  const Json& obj_;
  std::string record_;
};

template <class R>
requires Record<R>
void Decode(const Json& j, R& out, std::string_view where) {
  if (j.is_null()) return;
  if (!j.is_object()) Fail(j, where, R::kJsonName);
  FieldDecoder decoder(j, R::kJsonName);
  out.Fields(decoder);
}

// ---- writing ----

OrderedJson Encode(const std::string& v);
OrderedJson Encode(int64_t v);
OrderedJson Encode(double v);
OrderedJson Encode(bool v);
OrderedJson Encode(const util::Time& v);
OrderedJson Encode(const Json& v);

template <class R>
requires Record<R> OrderedJson Encode(const R& r);

template <class T>
OrderedJson Encode(const std::optional<T>& v) {
  return v ? Encode(*v) : OrderedJson(nullptr);
}
template <class T>
OrderedJson Encode(const std::vector<T>& v) {
  OrderedJson out = OrderedJson::array();
  for (const auto& e : v) out.push_back(Encode(e));
  return out;
}
template <class T>
OrderedJson Encode(const std::map<std::string, T>& v) {
  OrderedJson out = OrderedJson::object();
  for (const auto& [k, e] : v) out[k] = Encode(e);
  return out;
}
template <class T>
OrderedJson Encode(const std::map<int64_t, T>& v) {
  // Keys as decimal texts, in ascending byte order of those texts.
  std::map<std::string, const T*> sorted;
  for (const auto& [k, e] : v) sorted[std::to_string(k)] = &e;
  OrderedJson out = OrderedJson::object();
  for (const auto& [k, e] : sorted) out[k] = Encode(*e);
  return out;
}

inline bool IsEmpty(const std::string& v) { return v.empty(); }
inline bool IsEmpty(int64_t v) { return v == 0; }
inline bool IsEmpty(double v) { return v == 0; }
inline bool IsEmpty(bool v) { return !v; }
inline bool IsEmpty(const util::Time& v) { return v.IsZero(); }
inline bool IsEmpty(const Json& v) { return v.is_null(); }
template <class T>
bool IsEmpty(const std::optional<T>& v) {
  return !v.has_value();
}
template <class T>
bool IsEmpty(const std::vector<T>& v) {
  return v.empty();
}
template <class K, class T>
bool IsEmpty(const std::map<K, T>& v) {
  return v.empty();
}
template <class R>
requires Record<R>
bool IsEmpty(const R& r);

class FieldEncoder {
 public:
  explicit FieldEncoder(OrderedJson& out) : out_(out) {}
  template <class T>
  void operator()(const char* key, const T& field, Omit omit = Omit::kNever) {
    if (omit == Omit::kEmpty && IsEmpty(field)) return;
    out_[key] = Encode(field);
  }

 private:
  OrderedJson& out_;
};

class EmptyCheck {
 public:
  template <class T>
  void operator()(const char* /*key*/, const T& field, Omit /*omit*/ = Omit::kNever) {
    empty_ = empty_ && IsEmpty(field);
  }
  bool empty() const { return empty_; }

 private:
  bool empty_ = true;
};

template <class R>
requires Record<R> OrderedJson Encode(const R& r) {
  OrderedJson out = OrderedJson::object();
  FieldEncoder encoder(out);
  // Fields() only reads through the encoder; it is shared with decoding.
  const_cast<R&>(r).Fields(encoder);
  return out;
}

template <class R>
requires Record<R>
bool IsEmpty(const R& r) {
  EmptyCheck check;
  const_cast<R&>(r).Fields(check);
  return check.empty();
}

}  // namespace codec

// Decodes a parsed JSON value into the record type R.
template <class R>
util::Result<R> DecodeRecord(const Json& j) {
  try {
    R out{};
    codec::Decode(j, out, R::kJsonName);
    return out;
  } catch (const std::exception& e) {
    return util::Status::Error(e.what());
  }
}

// Parses JSON text (nesting at most kMaxJsonDepth deep) and decodes it into the record type R.
template <class R>
util::Result<R> ParseRecord(std::string_view text) {
  auto j = ParseJson(text);
  if (!j.ok()) return j.status();
  return DecodeRecord<R>(*j);
}

// The JSON form of a record, members in field order.
template <class R>
OrderedJson EncodeRecord(const R& r) {
  return codec::Encode(r);
}

}  // namespace waryfox::velmkit::primevelm
