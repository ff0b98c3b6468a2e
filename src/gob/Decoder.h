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
// refer to themselves). The names of types and fields are shared by all the
// values of a type, and the whole output of a record is held to a budget of
// kOutputBytesPerInputByte times its size plus kOutputBytesConstant; a record
// that would take more is an error, so memory stays proportional to the input.
// Each decoded part is charged its size in a 64-bit build, on every
// architecture: a record is decoded or refused alike everywhere.
//
// A Decoder object decodes a series of records and reuses the parsed
// definitions while they stay the same bytes (as they do for every record
// one writer wrote); the static Decode starts afresh each time.
//
// Thread-safety: the static Decode may be called from any thread; a Decoder
// object belongs to one thread at a time.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "gob/Value.h"
#include "util/Result.h"

namespace waryfox::gob {

struct TypeTable;

class Decoder {
 public:
  static constexpr int kMaxDepth = 100;
  // The budget of a record's decoded form: the largest records of the store
  // (a few kilobytes) stay far below it.
  static constexpr size_t kOutputBytesPerInputByte = 16;
  static constexpr size_t kOutputBytesConstant = size_t{1} << 20;

  // The value of the record in `data`, which must hold definitions and
  // exactly one value message, with no bytes after it.
  static util::Result<Value> Decode(std::string_view data);

  // Like Decode; when the definition messages of `data` are byte for byte
  // those of the last record this object read, their parsed form is reused.
  util::Result<Value> DecodeNext(std::string_view data);

  // The definition messages of the last record read and their parsed form.
  struct DefinitionCache {
    std::string bytes;
    std::shared_ptr<TypeTable> types;
  };

 private:
  DefinitionCache cache_;
};

}  // namespace waryfox::gob
