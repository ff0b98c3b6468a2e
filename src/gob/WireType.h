// WireType: one type definition as it travels in a record stream (an array,
// list, structure, map or opaque type with its name and the ids of the types
// it is made of), plus the ids of the basic types every stream knows.
//
// Thread-safety: plain value type.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace waryfox::gob {

// Ids of the predefined types.
inline constexpr int64_t kBoolId = 1;
inline constexpr int64_t kIntId = 2;
inline constexpr int64_t kUintId = 3;
inline constexpr int64_t kFloatId = 4;
inline constexpr int64_t kBytesId = 5;
inline constexpr int64_t kStringId = 6;
inline constexpr int64_t kComplexId = 7;
inline constexpr int64_t kInterfaceId = 8;
// Ids 16 to 23 are the records of the definitions themselves; a stream
// defines its own types from this id up.
inline constexpr int64_t kFirstStreamId = 65;

// True for the ids 1 to 8 and 16 to 23, which no stream may redefine.
bool IsPredefinedId(int64_t id);

struct WireField {
  std::string name;
  int64_t id = 0;
};

struct WireType {
  // Numbered as the fields of the definition record.
  enum class Kind : int {
    kArray = 0,
    kList = 1,
    kStruct = 2,
    kMap = 3,
    kOpaque = 4,        // a value that encodes itself into bytes (times)
    kBinaryOpaque = 5,  // two further opaque kinds, same wire form
    kTextOpaque = 6,
  };

  Kind kind = Kind::kStruct;
  std::string name;
  int64_t id = 0;                 // the id the definition names itself with
  int64_t key = 0;                // maps
  int64_t elem = 0;               // arrays, lists, maps
  int64_t length = 0;             // arrays
  std::vector<WireField> fields;  // structures

  static WireType Struct(std::string name, int64_t id, std::vector<WireField> fields);
  static WireType List(std::string name, int64_t id, int64_t elem);
  static WireType Array(std::string name, int64_t id, int64_t elem, int64_t length);
  static WireType Map(std::string name, int64_t id, int64_t key, int64_t elem);
  static WireType Opaque(std::string name, int64_t id);
};

}  // namespace waryfox::gob
