/*
 * Gives the value tree its field lookup, deep equality and kind names. Equality recurses through
 * Value's variant, and order counts: maps with the same entries in another order differ.
 */
#include "gob/Value.h"

namespace waryfox::gob {

const std::string& Name::Empty() {
  static const std::string kEmpty;
  return kEmpty;
}

// Linear search; with duplicate names the first field wins. The pointer refers into fields, so
// changing that vector can invalidate it.
const Value* StructValue::Find(std::string_view name) const {
  for (const auto& [field, value] : fields) {
    if (field == name) return &value;
  }
  return nullptr;
}

bool StructValue::operator==(const StructValue& o) const {
  return type_name == o.type_name && fields == o.fields;
}

bool MapValue::operator==(const MapValue& o) const { return entries == o.entries; }

bool ListValue::operator==(const ListValue& o) const { return items == o.items; }

bool InterfaceValue::operator==(const InterfaceValue& o) const {
  if (type_name != o.type_name) return false;
  // With at least one side null, the pointers are equal only if both are.
  if (!value || !o.value) return value == o.value;
  return *value == *o.value;
}

std::string_view Value::KindName() const {
  // Indexed by the variant's position, so the order must match the alternatives of Value::Data.
  static constexpr std::string_view kNames[] = {"bool",    "int",   "uint",   "float",
                                                "complex", "bytes", "string", "struct",
                                                "map",     "list",  "opaque", "interface"};
  return kNames[data_.index()];
}

}  // namespace waryfox::gob
