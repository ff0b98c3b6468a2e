// Decoder: reads one record stream of the self-describing object encoding
// (the type definitions it carries, then one value) into a Value tree.
// Nothing about the types is assumed: every id is looked up in the
// definitions of that same stream, structure fields are named from their
// definitions, and every kind of value (arrays, lists, maps, structures,
// opaque values such as times, interface values) is decoded, so a reader can
// pick the fields it knows by name and ignore the rest.
//
// Hostile input gives an error, never a crash: counts and lengths are
// checked against the bytes that are left before anything is allocated, and
// nesting is limited to kMaxDepth levels (which also bounds definitions that
// refer to themselves).
//
// Thread-safety: stateless; Decode may be called from any thread.
#pragma once

#include <string_view>

#include "gob/Value.h"
#include "util/Result.h"

namespace waryfox::gob {

class Decoder {
 public:
  static constexpr int kMaxDepth = 100;

  // The value of the record in `data`, which must hold definitions and
  // exactly one value message, with no bytes after it.
  static util::Result<Value> Decode(std::string_view data);
};

}  // namespace waryfox::gob
