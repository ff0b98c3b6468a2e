#include "gob/Decoder.h"

#include <bit>
#include <cstdint>
#include <limits>
#include <string>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "gob/WireType.h"

namespace waryfox::gob {

// A parsed definition with its names made shareable once, so that the values
// of that type refer to them instead of copying them.
struct ParsedType {
  WireType type;
  Name name;
  std::vector<Name> field_names;
};

struct TypeTable {
  std::unordered_map<int64_t, ParsedType> types;
};

namespace {

// Thrown inside this file only; Decode turns it into an error status.
struct DecodeFailure {
  std::string message;
};

[[noreturn]] void Fail(std::string message) { throw DecodeFailure{std::move(message)}; }

// What each decoded part is charged against the budget: its size in bytes in
// a 64-bit build. The charges are the same on every architecture, so a
// record decodes, or is refused, alike on all of them; a 32-bit build's parts
// are smaller, so the budget bounds its memory all the same.
constexpr uint64_t kValueCost = 56;
constexpr uint64_t kMapEntryCost = 2 * kValueCost;
constexpr uint64_t kNameCost = 16;
constexpr uint64_t kFieldCost = kNameCost + kValueCost;
constexpr uint64_t kWireFieldCost = 40;
constexpr uint64_t kTypeCost = 136;
static_assert(sizeof(Value) <= kValueCost);
static_assert(sizeof(std::pair<Value, Value>) <= kMapEntryCost);
static_assert(sizeof(Name) <= kNameCost);
static_assert(sizeof(std::pair<Name, Value>) <= kFieldCost);
static_assert(sizeof(WireField) <= kWireFieldCost);
static_assert(sizeof(ParsedType) <= kTypeCost);

// The budget of a record of `size` bytes; 64-bit arithmetic on every build.
uint64_t Budget(uint64_t size) {
  return Decoder::kOutputBytesPerInputByte * size + Decoder::kOutputBytesConstant;
}

class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}

  size_t remaining() const { return data_.size() - pos_; }
  bool empty() const { return pos_ == data_.size(); }

  uint8_t Byte() {
    if (empty()) Fail("unexpected end of data");
    return static_cast<uint8_t>(data_[pos_++]);
  }

  uint64_t Uint() {
    uint8_t b = Byte();
    if (b < 128) return b;
    int n = 256 - b;
    if (n > 8) Fail(fmt::format("invalid unsigned integer prefix 0x{:02x}", b));
    if (remaining() < static_cast<size_t>(n)) Fail("unexpected end of data in an integer");
    uint64_t v = 0;
    for (int i = 0; i < n; i++) v = (v << 8) | static_cast<uint8_t>(data_[pos_++]);
    return v;
  }

  int64_t Int() {
    uint64_t u = Uint();
    return (u & 1) ? static_cast<int64_t>(~(u >> 1)) : static_cast<int64_t>(u >> 1);
  }

  double Float() { return std::bit_cast<double>(__builtin_bswap64(Uint())); }

  // A count of things that each take at least one more byte.
  size_t Count(const char* what) {
    uint64_t n = Uint();
    if (n > remaining()) {
      Fail(fmt::format("{} count {} exceeds the {} bytes left", what, n, remaining()));
    }
    return static_cast<size_t>(n);
  }

  std::string_view Take(size_t n) {
    if (n > remaining()) Fail(fmt::format("length {} exceeds the {} bytes left", n, remaining()));
    std::string_view s = data_.substr(pos_, n);
    pos_ += n;
    return s;
  }

  // A counted string of bytes.
  std::string_view String() {
    uint64_t n = Uint();
    if (n > remaining()) Fail(fmt::format("length {} exceeds the {} bytes left", n, remaining()));
    return Take(static_cast<size_t>(n));
  }

  // Next field number of a structure whose last field was `*field`, or
  // false at its end; numbers beyond `limit` are an error.
  bool NextField(int64_t* field, int64_t limit) {
    uint64_t delta = Uint();
    if (delta == 0) return false;
    if (delta > static_cast<uint64_t>(limit - *field)) {
      Fail(fmt::format("field number {} + {} out of range", *field, delta));
    }
    *field += static_cast<int64_t>(delta);
    return true;
  }

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

std::string_view KindText(WireType::Kind kind) {
  switch (kind) {
    case WireType::Kind::kArray:
      return "array";
    case WireType::Kind::kList:
      return "list";
    case WireType::Kind::kStruct:
      return "structure";
    case WireType::Kind::kMap:
      return "map";
    default:
      return "opaque";
  }
}

class StreamDecoder {
 public:
  explicit StreamDecoder(Decoder::DefinitionCache* cache) : cache_(cache) {}

  Value Run(std::string_view data) {
    budget_ = Budget(data.size());
    input_size_ = data.size();
    Reader in(data);
    bool reused = false;
    if (cache_ != nullptr && cache_->types && data.size() > cache_->bytes.size() &&
        data.starts_with(cache_->bytes)) {
      // The definitions of the record before; its value message comes next.
      types_ = cache_->types;
      shared_ = true;
      reused = true;
      in.Take(cache_->bytes.size());
    } else {
      types_ = std::make_shared<TypeTable>();
    }
    for (;;) {
      if (in.empty()) Fail("no value message in the record");
      size_t start = data.size() - in.remaining();
      uint64_t n = in.Uint();
      if (n == 0) Fail("empty message");
      if (n > in.remaining())
        Fail(fmt::format("message of {} bytes exceeds the {} bytes left", n, in.remaining()));
      Reader msg(in.Take(static_cast<size_t>(n)));
      int64_t id = msg.Int();
      if (id < 0) {
        ReadDefinition(msg, id);
        if (!msg.empty())
          Fail(fmt::format("{} stray bytes after the definition of type {}", msg.remaining(), -id));
        continue;
      }
      if (id == 0) Fail("value message of type id 0");
      if (cache_ != nullptr && !(reused && start == cache_->bytes.size())) {
        cache_->bytes.assign(data.substr(0, start));
        cache_->types = types_;
        shared_ = true;
      }
      Value v = ReadTopValue(msg, id, 0);
      if (!msg.empty()) Fail(fmt::format("{} stray bytes after the value", msg.remaining()));
      if (!in.empty()) Fail(fmt::format("{} bytes after the value message", in.remaining()));
      return v;
    }
  }

 private:
  // The definition record after the id -t of a definition message.
  void ReadDefinition(Reader& r, int64_t negative_id) {
    if (negative_id == std::numeric_limits<int64_t>::min()) Fail("invalid type id");
    int64_t id = -negative_id;
    if (IsPredefinedId(id)) Fail(fmt::format("definition of predefined type id {}", id));
    if (types_->types.contains(id)) Fail(fmt::format("type id {} defined twice", id));
    Charge(kTypeCost + 64);  // the table entry
    WireType t;
    bool found = false;
    int64_t field = -1;
    while (r.NextField(&field, 6)) {
      if (found) Fail(fmt::format("definition of type {} has more than one kind", id));
      found = true;
      t.kind = static_cast<WireType::Kind>(field);
      ReadTypeBody(r, &t);
    }
    if (!found) Fail(fmt::format("definition of type {} has no kind", id));
    if (shared_) {  // the cached table stays as it is
      types_ = std::make_shared<TypeTable>(*types_);
      shared_ = false;
    }
    ParsedType parsed;
    parsed.name = Name(std::move(t.name));
    t.name.clear();  // kept once, in parsed.name
    parsed.field_names.reserve(t.fields.size());
    for (auto& f : t.fields) {
      parsed.field_names.emplace_back(std::move(f.name));
      f.name.clear();
    }
    parsed.type = std::move(t);
    types_->types.emplace(id, std::move(parsed));
  }

  void ReadTypeBody(Reader& r, WireType* t) {
    int64_t field = -1;
    while (r.NextField(&field, 2)) {
      if (field == 0) {
        ReadCommon(r, &t->name, &t->id);
        continue;
      }
      switch (t->kind) {
        case WireType::Kind::kArray:
          (field == 1 ? t->elem : t->length) = r.Int();
          break;
        case WireType::Kind::kList:
          if (field != 1) BadField(*t, field);
          t->elem = r.Int();
          break;
        case WireType::Kind::kStruct: {
          if (field != 1) BadField(*t, field);
          size_t n = r.Count("field");
          Charge(n * (kWireFieldCost + kNameCost));
          t->fields.reserve(n);
          for (size_t i = 0; i < n; i++) {
            WireField f;
            ReadCommon(r, &f.name, &f.id);
            t->fields.push_back(std::move(f));
          }
          break;
        }
        case WireType::Kind::kMap:
          (field == 1 ? t->key : t->elem) = r.Int();
          break;
        default:
          BadField(*t, field);
      }
    }
  }

  [[noreturn]] static void BadField(const WireType& t, int64_t field) {
    Fail(fmt::format("unexpected field {} in a {} definition", field, KindText(t.kind)));
  }

  // {0: name, 1: id}: the common part of a definition, and a field record.
  void ReadCommon(Reader& r, std::string* name, int64_t* id) {
    int64_t field = -1;
    while (r.NextField(&field, 1)) {
      if (field == 0) {
        *name = Text(r);
      } else {
        *id = r.Int();
      }
    }
  }

  const ParsedType& Lookup(int64_t id) {
    auto it = types_->types.find(id);
    if (it == types_->types.end()) Fail(fmt::format("unknown type id {}", id));
    return it->second;
  }

  // Counts `bytes` more of output against the budget of this record.
  void Charge(uint64_t bytes) {
    if (bytes > budget_) {
      Fail(fmt::format("the record of {} bytes decodes to more than {} bytes", input_size_,
                       Budget(input_size_)));
    }
    budget_ -= bytes;
  }

  // A counted text of the stream, charged to the budget.
  std::string Text(Reader& r) {
    std::string_view s = r.String();
    Charge(s.size());
    return std::string(s);
  }

  // A value on its own (in a value message or an interface): a structure
  // as such, anything else after a 0 byte.
  Value ReadTopValue(Reader& r, int64_t id, int depth) {
    auto it = types_->types.find(id);
    if (it != types_->types.end() && it->second.type.kind == WireType::Kind::kStruct) {
      return ReadStruct(r, it->second, depth);
    }
    if (r.Uint() != 0) Fail("non-zero field number before a single value");
    return ReadValue(r, id, depth);
  }

  Value ReadValue(Reader& r, int64_t id, int depth) {
    if (depth >= Decoder::kMaxDepth) {
      Fail(fmt::format("values nested deeper than {} levels", Decoder::kMaxDepth));
    }
    switch (id) {
      case kBoolId:
        return r.Uint() != 0;
      case kIntId:
        return r.Int();
      case kUintId:
        return r.Uint();
      case kFloatId:
        return r.Float();
      case kBytesId:
        return Bytes{Text(r)};
      case kStringId:
        return Text(r);
      case kComplexId: {
        double re = r.Float();
        return Complex{re, r.Float()};
      }
      case kInterfaceId:
        return ReadInterface(r, depth);
      default:
        break;
    }
    const ParsedType& parsed = Lookup(id);
    const WireType& t = parsed.type;
    switch (t.kind) {
      case WireType::Kind::kStruct:
        return ReadStruct(r, parsed, depth);
      case WireType::Kind::kList:
      case WireType::Kind::kArray: {
        size_t n = r.Count("element");
        if (t.kind == WireType::Kind::kArray && static_cast<uint64_t>(t.length) != n) {
          Fail(fmt::format("array of length {} holds {} elements", t.length, n));
        }
        Charge(n * kValueCost);
        ListValue list;
        list.items.reserve(n);
        for (size_t i = 0; i < n; i++) list.items.push_back(ReadValue(r, t.elem, depth + 1));
        return list;
      }
      case WireType::Kind::kMap: {
        size_t n = r.Count("map entry");
        Charge(n * kMapEntryCost);
        MapValue map;
        map.entries.reserve(n);
        for (size_t i = 0; i < n; i++) {
          Value key = ReadValue(r, t.key, depth + 1);
          Value elem = ReadValue(r, t.elem, depth + 1);
          map.entries.emplace_back(std::move(key), std::move(elem));
        }
        return map;
      }
      default:
        return Opaque{parsed.name, Text(r)};
    }
  }

  Value ReadStruct(Reader& r, const ParsedType& parsed, int depth) {
    if (depth >= Decoder::kMaxDepth) {
      Fail(fmt::format("values nested deeper than {} levels", Decoder::kMaxDepth));
    }
    const WireType& t = parsed.type;
    StructValue s;
    s.type_name = parsed.name;
    int64_t field = -1;
    while (r.NextField(&field, static_cast<int64_t>(t.fields.size()) - 1)) {
      auto i = static_cast<size_t>(field);
      // Charged at twice the size, for the growth of the vector.
      Charge(2 * kFieldCost);
      s.fields.emplace_back(parsed.field_names[i], ReadValue(r, t.fields[i].id, depth + 1));
    }
    return s;
  }

  // The name of the concrete type, definitions the stream had not sent yet,
  // the concrete type id, the byte count of the value and the value.
  Value ReadInterface(Reader& r, int depth) {
    InterfaceValue iv;
    iv.type_name = Text(r);
    if (iv.type_name.empty()) return iv;  // nil
    int64_t id = r.Int();
    while (id < 0) {
      ReadDefinition(r, id);
      if (!r.empty()) r.Uint();  // the count of the next message
      id = r.Int();
    }
    if (id == 0) Fail("interface value of type id 0");
    Reader value(r.String());
    Charge(kValueCost + 16);
    iv.value = std::make_shared<Value>(ReadTopValue(value, id, depth + 1));
    if (!value.empty())
      Fail(fmt::format("{} stray bytes after an interface value", value.remaining()));
    return iv;
  }

  Decoder::DefinitionCache* cache_;
  uint64_t budget_ = 0;  // bytes of output this record may still take
  size_t input_size_ = 0;
  std::shared_ptr<TypeTable> types_;
  bool shared_ = false;  // types_ is also the cache's
};

}  // namespace

namespace {

util::Result<Value> Run(std::string_view data, Decoder::DefinitionCache* cache) {
  try {
    return StreamDecoder(cache).Run(data);
  } catch (const DecodeFailure& f) {
    return util::Status::Error("decode record: " + f.message);
  } catch (const std::bad_alloc&) {
    return util::Status::Error("decode record: out of memory");
  }
}

}  // namespace

util::Result<Value> Decoder::Decode(std::string_view data) { return Run(data, nullptr); }

util::Result<Value> Decoder::DecodeNext(std::string_view data) { return Run(data, &cache_); }

}  // namespace waryfox::gob
