// Value: a decoded record value as a tree, independent of any C++ record
// type: numbers, booleans, byte strings, texts, structures (fields by name,
// in stream order), maps, lists and arrays, opaque byte strings (times and
// other self-encoding types, with the name of their type) and interface
// values. Absent fields are simply not in their structure.
//
// Thread-safety: plain value type.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace waryfox::gob {

class Value;

struct Bytes {
  std::string data;
  bool operator==(const Bytes&) const = default;
};

struct Complex {
  double re = 0;
  double im = 0;
  bool operator==(const Complex&) const = default;
};

struct StructValue {
  std::string type_name;
  std::vector<std::pair<std::string, Value>> fields;
  // The field of that name, or nullptr when the stream did not carry it.
  const Value* Find(std::string_view name) const;
  bool operator==(const StructValue&) const;
};

struct MapValue {
  std::vector<std::pair<Value, Value>> entries;  // in stream order
  bool operator==(const MapValue&) const;
};

// A list or an array.
struct ListValue {
  std::vector<Value> items;
  bool operator==(const ListValue&) const;
};

// A value that encoded itself (the binary form of a time, for one).
struct Opaque {
  std::string type_name;
  std::string data;
  bool operator==(const Opaque&) const = default;
};

// An interface value: the name of its concrete type and the value; a nil
// interface has an empty name and no value.
struct InterfaceValue {
  std::string type_name;
  std::shared_ptr<Value> value;
  bool operator==(const InterfaceValue&) const;
};

class Value {
 public:
  using Data = std::variant<bool, int64_t, uint64_t, double, Complex, Bytes, std::string,
                            StructValue, MapValue, ListValue, Opaque, InterfaceValue>;

  Value() = default;
  template <typename T>
  Value(T v) : data_(std::move(v)) {}  // NOLINT(google-explicit-constructor)

  const Data& data() const { return data_; }
  Data& data() { return data_; }

  template <typename T>
  bool Is() const {
    return std::holds_alternative<T>(data_);
  }
  // The value as T, or nullptr when it holds another kind.
  template <typename T>
  const T* If() const {
    return std::get_if<T>(&data_);
  }

  // A short name of the kind held ("int", "struct", ...), for error texts.
  std::string_view KindName() const;

  bool operator==(const Value& o) const { return data_ == o.data_; }

 private:
  Data data_;
};

}  // namespace waryfox::gob
