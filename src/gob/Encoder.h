// Encoder: writes a record stream in the self-describing object encoding:
// the basic encodings (integers, floats, texts), structures with their field
// deltas, counted regions (messages, interface values), type definition
// messages and value messages. What to write, and in which order, is the
// caller's: the encoder keeps only the framing right.
//
// Thread-safety: not thread-safe; one encoder per record being written.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "gob/WireType.h"
#include "util/Status.h"
#include "util/Time.h"

namespace waryfox::gob {

class Encoder {
 public:
  // Basic encodings, appended at the end.
  void Uint(uint64_t v);
  void Int(int64_t v);
  void Bool(bool v) { Uint(v ? 1 : 0); }
  void Float(double v);
  void Complex(double re, double im);
  // Texts and byte strings: byte count, then the bytes.
  void String(std::string_view s);
  // A time in its opaque binary form (see TimeBinary.h). Fails for a zone
  // offset the form cannot hold.
  util::Status Time(const util::Time& t);

  // Structures: Field(n) writes the distance from the previously written
  // field of the innermost open structure (-1 before the first); EndStruct
  // writes the terminating 0.
  void BeginStruct();
  void Field(int n);
  void EndStruct();

  // A counted region: when it ends its byte count is put in front of it.
  void BeginCounted();
  void EndCounted();

  // A complete definition message for type `id`.
  void Define(int64_t id, const WireType& type);
  // A value message of type `id`: the caller writes the value between the
  // two (a value that is not a structure starts with a 0 byte).
  void BeginValue(int64_t id);
  void EndValue() { EndCounted(); }

  // Bytes written elsewhere (a prebuilt run of messages).
  void Raw(std::string_view bytes) { out_.append(bytes); }

  const std::string& bytes() const { return out_; }
  std::string Take();

 private:
  std::string out_;
  std::vector<int> last_field_;
  std::vector<size_t> counted_;
};

// The encoding of v as an unsigned integer, appended to out.
void AppendUint(std::string* out, uint64_t v);

}  // namespace waryfox::gob
