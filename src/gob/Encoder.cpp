/*
 * Builds a record in one growing buffer, with numbers reduced to the variable-length unsigned form
 * of AppendUint. Two stacks carry the framing: last_field_ holds the last field number of each
 * open structure, counted_ the start offset of each open region. Begin and End calls must
 * therefore pair up and nest, which only asserts check.
 */
#include "gob/Encoder.h"

#include <bit>
#include <cassert>
#include <cstring>
#include <utility>

#include "gob/TimeBinary.h"

namespace waryfox::gob {

// Below 128 the value is its own byte. Otherwise a negated byte count precedes the significant
// bytes, high byte first: 300 gives FE 01 2C.
void AppendUint(std::string* out, uint64_t v) {
  if (v < 128) {
    out->push_back(static_cast<char>(v));
    return;
  }
  char buf[8];
  int n = 0;
  while (v != 0) {
    buf[7 - n] = static_cast<char>(v & 0xff);
    v >>= 8;
    n++;
  }
  out->push_back(static_cast<char>(256 - n));
  out->append(buf + 8 - n, static_cast<size_t>(n));
}

void Encoder::Uint(uint64_t v) { AppendUint(&out_, v); }

void Encoder::Int(int64_t v) {
  // The sign moves to bit 0, so small negatives stay short: 3 becomes 6 and -3 becomes 5.
  uint64_t u = v < 0 ? (~static_cast<uint64_t>(v) << 1) | 1 : static_cast<uint64_t>(v) << 1;
  Uint(u);
}

// Swapping the bytes turns trailing zero bytes into leading ones, which Uint drops: 1.0 takes
// three bytes, FE F0 3F.
void Encoder::Float(double v) { Uint(__builtin_bswap64(std::bit_cast<uint64_t>(v))); }

void Encoder::Complex(double re, double im) {
  Float(re);
  Float(im);
}

void Encoder::String(std::string_view s) {
  Uint(s.size());
  out_.append(s);
}

util::Status Encoder::Time(const util::Time& t) {
  auto bin = EncodeTimeBinary(t);
  if (!bin.ok()) return bin.status();
  String(*bin);
  return util::Status::OK();
}

void Encoder::BeginStruct() { last_field_.push_back(-1); }

void Encoder::Field(int n) {
  // Numbers must rise strictly, since a distance of 0 would read as the end of the structure.
  assert(!last_field_.empty() && n > last_field_.back());
  Uint(static_cast<uint64_t>(n - last_field_.back()));
  last_field_.back() = n;
}

void Encoder::EndStruct() {
  assert(!last_field_.empty());
  last_field_.pop_back();
  out_.push_back(0);
}

void Encoder::BeginCounted() { counted_.push_back(out_.size()); }

void Encoder::EndCounted() {
  assert(!counted_.empty());
  size_t start = counted_.back();
  counted_.pop_back();
  std::string count;
  AppendUint(&count, out_.size() - start);
  // Inserting shifts the region's bytes, but open outer regions start no later, so their saved
  // offsets stay valid.
  out_.insert(start, count);
}

void Encoder::Define(int64_t id, const WireType& type) {
  BeginCounted();
  // The negated id tells a definition from a value message, whose id BeginValue writes unchanged.
  Int(-id);
  BeginStruct();  // the definition record: one field, by kind
  Field(static_cast<int>(type.kind));
  BeginStruct();
  Field(0);
  BeginStruct();  // common part
  // Empty and zero members are left out, and the distance to the next field written spans the gap.
  if (!type.name.empty()) {
    Field(0);
    String(type.name);
  }
  if (type.id != 0) {
    Field(1);
    Int(type.id);
  }
  EndStruct();
  switch (type.kind) {
    case WireType::Kind::kArray:
      if (type.elem != 0) Field(1), Int(type.elem);
      if (type.length != 0) Field(2), Int(type.length);
      break;
    case WireType::Kind::kList:
      if (type.elem != 0) Field(1), Int(type.elem);
      break;
    case WireType::Kind::kStruct:
      if (!type.fields.empty()) {
        Field(1);
        Uint(type.fields.size());
        for (const auto& f : type.fields) {
          BeginStruct();
          if (!f.name.empty()) Field(0), String(f.name);
          if (f.id != 0) Field(1), Int(f.id);
          EndStruct();
        }
      }
      break;
    case WireType::Kind::kMap:
      if (type.key != 0) Field(1), Int(type.key);
      if (type.elem != 0) Field(2), Int(type.elem);
      break;
    case WireType::Kind::kOpaque:
    case WireType::Kind::kBinaryOpaque:
    case WireType::Kind::kTextOpaque:
      break;
  }
  EndStruct();
  EndStruct();
  EndCounted();
}

void Encoder::BeginValue(int64_t id) {
  BeginCounted();
  Int(id);
}

std::string Encoder::Take() {
  assert(counted_.empty() && last_field_.empty());
  return std::exchange(out_, std::string());
}

}  // namespace waryfox::gob
