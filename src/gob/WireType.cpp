/*
 * Tells built-in type ids from others and builds type descriptions, one factory per kind, in the
 * form Encoder::Define writes out. Each factory sets only the members its kind uses and leaves the
 * rest at their defaults.
 */
#include "gob/WireType.h"

#include <utility>

namespace waryfox::gob {

// Two separate ranges: 0, 9 to 15 and anything above 23 are not predefined.
bool IsPredefinedId(int64_t id) { return (id >= 1 && id <= 8) || (id >= 16 && id <= 23); }

WireType WireType::Struct(std::string name, int64_t id, std::vector<WireField> fields) {
  WireType t;
  t.kind = Kind::kStruct;
  t.name = std::move(name);
  t.id = id;
  t.fields = std::move(fields);
  return t;
}

WireType WireType::List(std::string name, int64_t id, int64_t elem) {
  WireType t;
  t.kind = Kind::kList;
  t.name = std::move(name);
  t.id = id;
  t.elem = elem;
  return t;
}

// The length is stored unchecked; Encoder::Define leaves out a length of 0.
WireType WireType::Array(std::string name, int64_t id, int64_t elem, int64_t length) {
  WireType t;
  t.kind = Kind::kArray;
  t.name = std::move(name);
  t.id = id;
  t.elem = elem;
  t.length = length;
  return t;
}

WireType WireType::Map(std::string name, int64_t id, int64_t key, int64_t elem) {
  WireType t;
  t.kind = Kind::kMap;
  t.name = std::move(name);
  t.id = id;
  t.key = key;
  t.elem = elem;
  return t;
}

// Sets kOpaque only; the binary and text opaque kinds have to be set on the result.
WireType WireType::Opaque(std::string name, int64_t id) {
  WireType t;
  t.kind = Kind::kOpaque;
  t.name = std::move(name);
  t.id = id;
  return t;
}

}  // namespace waryfox::gob
