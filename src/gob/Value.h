// Value: a decoded record value as a tree, independent of any C++ record
// type: numbers, booleans, byte strings, texts, structures (fields by name,
// in stream order), maps, lists and arrays, opaque byte strings (times and
// other self-encoding types, with the name of their type) and interface
// values. Absent fields are simply not in their structure.
//
// Names of types and fields are shared between all the values of one type
// (a Name is a reference to one text), so a list of a million structures
// holds its type's name once.
//
// Thread-safety: plain value type (a Name's text is immutable).
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace waryfox::gob {

class Value;

// An immutable, shared text: copying a Name copies a reference.
class Name {
 public:
  Name() = default;
  Name(std::string text)  // NOLINT(google-explicit-constructor)
      : text_(std::make_shared<const std::string>(std::move(text))) {}
  Name(const char* text) : Name(std::string(text)) {}  // NOLINT(google-explicit-constructor)

  const std::string& str() const { return text_ ? *text_ : Empty(); }
  operator const std::string&() const { return str(); }  // NOLINT(google-explicit-constructor)
  operator std::string_view() const { return str(); }    // NOLINT(google-explicit-constructor)
  bool empty() const { return str().empty(); }
  // True when both refer to the very same text (not merely equal ones).
  bool SharesTextWith(const Name& o) const { return text_ == o.text_; }

  friend bool operator==(const Name& a, const Name& b) { return a.str() == b.str(); }
  friend bool operator==(const Name& a, std::string_view b) { return a.str() == b; }
  friend bool operator==(const Name& a, const char* b) { return a.str() == b; }
  friend bool operator==(const Name& a, const std::string& b) { return a.str() == b; }
  friend std::ostream& operator<<(std::ostream& os, const Name& n) { return os << n.str(); }

 private:
  static const std::string& Empty();
  std::shared_ptr<const std::string> text_;
};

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
  Name type_name;
  std::vector<std::pair<Name, Value>> fields;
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
  Name type_name;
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
