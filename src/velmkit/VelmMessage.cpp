/*
 * Converts bus envelopes between JSON text and VelmMessage. Reading validates the whole payload
 * once, notes where each known member's text lies, and then lets "val_t" choose the reader for
 * "val"; a bad member leaves an empty or zero value and a status, not a lost message. Writing goes
 * the other way: SerializeToJson appends the members in a fixed order and ValueWriter recurses
 * through the value. Describer has the same recursive shape but yields debug text and cannot fail.
 */
#include "velmkit/VelmMessage.h"

#include <charconv>
#include <cstring>

#include "util/Uuid.h"
#include "velmkit/JsonScan.h"

namespace waryfox::velmkit {
namespace {

using jsonscan::Kind;
using util::Status;

// ---- reading ---------------------------------------------------------------

// The envelope members the reader looks at, by index.
enum Field { kType, kServ, kValT, kVal, kProps, kUid, kCorid, kCtime, kRespTo, kSrc, kFieldCount };
// Indexed by Field, so both lists must keep the same order; kFieldCount stays last because it
// sizes this array and the reader's table.
constexpr std::string_view kFieldKeys[kFieldCount] = {"type", "serv",  "val_t", "val",     "props",
                                                      "uid",  "corid", "ctime", "resp_to", "src"};

// What a reader reads: a member of the envelope, or one member of the
// object held by such a member. Only an error puts it into words.
struct Subject {
  // Both members are views, so the key and member name they refer to must outlive the read call
  // that gets the Subject.
  std::string_view field;
  std::string_view member;  // empty: the field itself
};

// Gives, for example, field "val" is not an integer: 1.5, or for a map entry, member "a" of "val"
// is not an integer: 1.5.
Status NotA(std::string_view what, Subject subject, std::string_view raw) {
  std::string msg;
  if (subject.member.empty()) {
    msg.append("field \"").append(subject.field).append("\"");
  } else {
    msg.append("member \"").append(subject.member).append("\" of \"");
    msg.append(subject.field).append("\"");
  }
  msg.append(" is not ").append(what).append(": ");
  // Quote at most a short piece of the offending text.
  msg.append(raw.substr(0, 64));
  if (raw.size() > 64) msg.append("...");
  return Status::Error(std::move(msg));
}

Status ReadString(Subject field, std::string_view v, std::string* out) {
  // On a wrong kind out is left as it was, unlike the number and boolean readers, which reset it
  // first.
  if (jsonscan::KindOf(v) != Kind::kString) return NotA("a string", field, v);
  *out = jsonscan::DecodeString(jsonscan::StringContent(v));
  return Status::OK();
}

Status ReadInt(Subject field, std::string_view v, int64_t* out) {
  *out = 0;
  // Fractions and exponents are refused even when the number is whole, so 1.0 and 1e3 are errors.
  if (jsonscan::KindOf(v) != Kind::kNumber || v.find_first_of(".eE") != std::string_view::npos) {
    return NotA("an integer", field, v);
  }
  int64_t x = 0;
  auto res = std::from_chars(v.data(), v.data() + v.size(), x);
  // Catches what does not fit: 9223372036854775808 is one above the largest int64_t, so it is an
  // error and out stays 0.
  if (res.ec != std::errc() || res.ptr != v.data() + v.size()) {
    return NotA("a 64-bit integer", field, v);
  }
  *out = x;
  return Status::OK();
}

Status ReadFloat(Subject field, std::string_view v, double* out) {
  *out = 0;
  if (jsonscan::KindOf(v) != Kind::kNumber) return NotA("a number", field, v);
  double x = 0;
  auto res = std::from_chars(v.data(), v.data() + v.size(), x);
  // A number beyond the range of double, such as 1e400, ends here with out still 0.
  if (res.ec != std::errc() || res.ptr != v.data() + v.size()) {
    return NotA("a representable float", field, v);
  }
  *out = x;
  return Status::OK();
}

Status ReadBool(Subject field, std::string_view v, bool* out) {
  Kind k = jsonscan::KindOf(v);
  *out = k == Kind::kTrue;
  if (k != Kind::kTrue && k != Kind::kFalse) return NotA("a boolean", field, v);
  return Status::OK();
}

// A member of a "str_map"-like object: a string's decoded content, any
// other value as its JSON text.
std::string AsText(std::string_view v) {
  // The string "5" and the number 5 both become the text 5, so the result no longer tells which
  // one was sent.
  if (jsonscan::KindOf(v) == Kind::kString) {
    return jsonscan::DecodeString(jsonscan::StringContent(v));
  }
  return std::string(v);
}

std::string MemberName(std::string_view raw_key) { return jsonscan::DecodeString(raw_key); }

// Reads the members of a map value; `read` returns the member's status and
// *err ends as that of the last member (unchanged when there is none).
template <typename Map, typename Read>
Map ReadMap(std::string_view field, std::optional<std::string_view> v, Status* err, Read read) {
  Map out;
  // A missing value or one that is not an object gives an empty map and leaves *err alone, so it
  // is not reported.
  if (!v || jsonscan::KindOf(*v) != Kind::kObject) return out;
  jsonscan::ForEachMember(*v, [&](std::string_view key, std::string_view value) {
    typename Map::mapped_type x{};
    std::string name = MemberName(key);
    *err = read(Subject{field, name}, value, &x);
    // A member that failed to read is still stored, with its zero value, and a repeated name keeps
    // the last value. With ReadInt, {"a":1.5,"b":2} gives a=0 and b=2 and an OK status, since b
    // was read last. The name is moved only now because the Subject above views it.
    out.insert_or_assign(std::move(name), std::move(x));
    return true;
  });
  return out;
}

template <typename List, typename Read>
List ReadList(std::optional<std::string_view> v, Read read) {
  List out;
  if (!v || jsonscan::KindOf(*v) != Kind::kArray) return out;
  jsonscan::ForEachElement(*v, [&](std::string_view value) {
    // A separate variable is needed because std::vector<bool> has no bool elements whose address
    // could be passed to read.
    typename List::value_type x{};
    read(value, &x);
    // Every element takes a place, readable or not, so length and positions are kept: [1,"x",3]
    // read as integers gives 1, 0, 3.
    out.push_back(std::move(x));
    return true;
  });
  return out;
}

// ---- writing ---------------------------------------------------------------

void AppendKey(std::string& out, std::string_view key) {
  out.push_back('"');
  out.append(key);
  out.append("\":");
}

// Appends one value to out as JSON, with an overload for each shape the variant can hold. After a
// failure out keeps the part already written, so the caller has to discard it.
struct ValueWriter {
  std::string& out;
  Status operator()(std::monostate) const {
    out.append("null");
    return Status::OK();
  }
  Status operator()(const std::string& s) const {
    AppendJsonString(out, s);
    return Status::OK();
  }
  Status operator()(int64_t i) const {
    // The longest int64_t text, -9223372036854775808, has 20 characters, so the conversion cannot
    // run out of room and its error code needs no check.
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, i);
    out.append(buf, res.ptr);
    return Status::OK();
  }
  Status operator()(double d) const {
    if (!AppendJsonDouble(out, d)) {
      return Status::Error("json: unsupported value: " + std::to_string(d));
    }
    return Status::OK();
  }
  Status operator()(bool b) const {
    out.append(b ? "true" : "false");
    return Status::OK();
  }
  template <typename V>
  Status operator()(const std::map<std::string, V>& m) const {
    out.push_back('{');
    bool first = true;
    for (const auto& [k, v] : m) {
      if (!first) out.push_back(',');
      first = false;
      AppendJsonString(out, k);
      out.push_back(':');
      // Overload resolution on the member type picks the writer; the first member that cannot be
      // written ends the whole map.
      if (auto st = (*this)(v); !st.ok()) return st;
    }
    out.push_back('}');
    return Status::OK();
  }
  template <typename V>
  Status operator()(const std::vector<V>& l) const {
    out.push_back('[');
    bool first = true;
    for (const auto& v : l) {
      if (!first) out.push_back(',');
      first = false;
      // The cast matters for std::vector<bool>, whose iterators may yield a proxy object: as a
      // plain bool it selects the bool overload and not a numeric one.
      if (auto st = (*this)(static_cast<V>(v)); !st.ok()) return st;
    }
    out.push_back(']');
    return Status::OK();
  }
  Status operator()(const Record& r) const {
    // The record is written as it stands, so it must be sound JSON.
    if (auto st = jsonscan::Validate(r.json, kMaxJsonDepth); !st.ok()) {
      return Status::Wrap("json: invalid record value", st);
    }
    // Only the outer white space is dropped; spacing and key order inside the record reach the
    // payload unchanged.
    out.append(jsonscan::Trim(r.json));
    return Status::OK();
  }
};

// ---- describing ------------------------------------------------------------

struct Describer {
  std::string& out;
  void operator()(std::monostate) const { out.append("<nil>"); }
  void operator()(const std::string& s) const { out.append(s); }
  void operator()(int64_t i) const { out.append(std::to_string(i)); }
  void operator()(double d) const {
    // NaN and infinities have no JSON form, so they fall back to std::to_string instead of failing
    // as they do in ValueWriter.
    if (!AppendJsonDouble(out, d)) out.append(std::to_string(d));
  }
  void operator()(bool b) const { out.append(b ? "true" : "false"); }
  template <typename V>
  void operator()(const std::map<std::string, V>& m) const {
    out.append("map[");
    bool first = true;
    for (const auto& [k, v] : m) {
      if (!first) out.push_back(' ');
      first = false;
      out.append(k).push_back(':');
      (*this)(v);
    }
    out.push_back(']');
  }
  template <typename V>
  void operator()(const std::vector<V>& l) const {
    out.push_back('[');
    bool first = true;
    for (const auto& v : l) {
      if (!first) out.push_back(' ');
      first = false;
      (*this)(static_cast<V>(v));
    }
    out.push_back(']');
  }
  void operator()(const Record& r) const { out.append(jsonscan::Trim(r.json)); }
};

template <typename Map>
util::Result<Map> GetMap(const VelmValue& value, const char* expected) {
  // Only the exact alternative matches: an empty IntMap is not accepted as a StrMap, and the
  // message's ValueType plays no part.
  if (const Map* m = std::get_if<Map>(&value)) return *m;
  return Status::Error(std::string("wrong value type. expected ") + expected + ", got " +
                       DescribeValue(value));
}

}  // namespace

util::Result<Record> Record::FromJson(const nlohmann::ordered_json& value) {
  auto text = WriteJson(value);
  if (!text.ok()) return text.status();
  return Record{std::move(*text)};
}

std::string DescribeValue(const VelmValue& value) {
  std::string out;
  std::visit(Describer{out}, value);
  return out;
}

// The value type is not compared with the alternative held by value, so the caller must pass a
// matching pair. clock must not be null. ResponseToTopic and Source stay empty for the caller to
// fill in.
VelmMessage NewMessage(std::string type, std::string service, std::string value_type,
                       VelmValue value, std::optional<Props> props, std::optional<Tags> tags,
                       const VelmMessage* request, util::Clock* clock) {
  VelmMessage m;
  m.Version = "1";
  m.Type = std::move(type);
  m.Service = std::move(service);
  m.ValueType = std::move(value_type);
  m.Value = std::move(value);
  m.Tags = std::move(tags);
  m.Properties = std::move(props);
  m.CreationTime = clock->Now().FormatRFC3339Milli();
  m.UID = util::NewUUID();
  // Copies the UID, so the request need not outlive the call; without a request CorrelationID
  // stays empty.
  if (request != nullptr) m.CorrelationID = request->UID;
  return m;
}

VelmMessage NewStringMessage(std::string type, std::string service, std::string value,
                             std::optional<Props> props, std::optional<Tags> tags,
                             const VelmMessage* request, util::Clock* clock) {
  return NewMessage(std::move(type), std::move(service), "string", VelmValue(std::move(value)),
                    std::move(props), std::move(tags), request, clock);
}

VelmMessage NewNullMessage(std::string type, std::string service, std::optional<Props> props,
                           std::optional<Tags> tags, const VelmMessage* request,
                           util::Clock* clock) {
  // A default VelmValue holds std::monostate, its first alternative, which is written as null.
  return NewMessage(std::move(type), std::move(service), "null", VelmValue(), std::move(props),
                    std::move(tags), request, clock);
}

std::pair<VelmMessage, util::Status> NewMessageFromBytes(std::string_view bytes) {
  VelmMessage m;
  m.Properties.emplace();

  // The whole payload is checked first (one linear pass, any depth); a
  // payload that is not a JSON object leaves every member unreadable.
  Status doc = bytes.size() > kMaxEnvelopeBytes
                   ? Status::Error("payload of " + std::to_string(bytes.size()) +
                                   " bytes exceeds the limit of " +
                                   std::to_string(kMaxEnvelopeBytes) + " bytes")
                   : jsonscan::Validate(bytes, -1);
  // root and the views in fields point into bytes; whatever goes into m is copied out, so the
  // result does not depend on the payload's lifetime.
  std::string_view root = jsonscan::Trim(bytes);
  if (doc.ok() && jsonscan::KindOf(root) != Kind::kObject) {
    doc = Status::Error("envelope is not a JSON object");
  }
  std::optional<std::string_view> fields[kFieldCount];
  if (doc.ok()) {
    jsonscan::ForEachMember(root, [&](std::string_view raw_key, std::string_view value) {
      std::string decoded;
      std::string_view key = raw_key;
      // Only a key with an escape needs decoding, so ordinary keys are compared without building a
      // string. decoded is declared outside this block because key may view it.
      if (raw_key.find('\\') != std::string_view::npos) {
        decoded = jsonscan::DecodeString(raw_key);
        key = decoded;
      }
      for (int f = 0; f < kFieldCount; f++) {
        // The first occurrence of a member counts.
        if (key == kFieldKeys[f] && !fields[f]) fields[f] = value;
      }
      return true;
    });
  }

  // For an unreadable document every call returns doc. As "val_t" is then empty and there are no
  // props, nothing later replaces that error.
  auto read_text = [&](Field f, std::string* out) -> Status {
    if (!doc.ok()) return doc;
    if (!fields[f]) {
      return Status::Error("field \"" + std::string(kFieldKeys[f]) + "\" not found");
    }
    return ReadString(Subject{kFieldKeys[f], {}}, *fields[f], out);
  };

  // Each assignment replaces the one before, so of these three only the outcome for "val_t"
  // remains in err.
  Status err = read_text(kType, &m.Type);
  err = read_text(kServ, &m.Service);
  err = read_text(kValT, &m.ValueType);
  // These never decide the error.
  for (auto [f, out] : {std::pair{kUid, &m.UID}, std::pair{kCorid, &m.CorrelationID},
                        std::pair{kCtime, &m.CreationTime}, std::pair{kRespTo, &m.ResponseToTopic},
                        std::pair{kSrc, &m.Source}}) {
    // A missing or non-string member leaves its field empty and err untouched.
    if (fields[f] && jsonscan::KindOf(*fields[f]) == Kind::kString) {
      *out = jsonscan::DecodeString(jsonscan::StringContent(*fields[f]));
    }
  }

  const std::optional<std::string_view>& val = fields[kVal];
  const std::string& vt = m.ValueType;
  // The type of zero selects the variant alternative, hence std::string() and int64_t{0} at the
  // calls. The value is stored after a failed read too, so m.Value has the shape "val_t" names
  // even when err is set.
  auto scalar = [&](auto read, auto zero) {
    decltype(zero) x = zero;
    if (!val) {
      err = Status::Error("field \"val\" not found");
    } else {
      err = read(Subject{"val", {}}, *val, &x);
    }
    m.Value = std::move(x);
  };
  // "bin" is handled as text; its content is not decoded any further here.
  if (vt == "string" || vt == "bin") {
    scalar(ReadString, std::string());
  } else if (vt == "int") {
    scalar(ReadInt, int64_t{0});
  } else if (vt == "float") {
    scalar(ReadFloat, 0.0);
  } else if (vt == "bool") {
    scalar(ReadBool, false);
  } else if (vt == "object") {
    if (!val) {
      err = Status::Error("field \"val\" not found");
    } else {
      err = Status::OK();
      // Value stays empty for an "object"; the text is kept for GetObjectValue to parse on demand.
      m.ValueObj = std::string(
          jsonscan::KindOf(*val) == Kind::kString ? jsonscan::StringContent(*val) : *val);
    }
  } else if (vt == "int_map") {
    m.Value = ReadMap<IntMap>("val", val, &err, ReadInt);
  } else if (vt == "str_map") {
    // AsText accepts any kind of value, so reading a member cannot fail and a non-empty map leaves
    // err OK.
    m.Value = ReadMap<StrMap>("val", val, &err, [](Subject, std::string_view v, std::string* x) {
      *x = AsText(v);
      return Status::OK();
    });
  } else if (vt == "bool_map") {
    m.Value = ReadMap<BoolMap>("val", val, &err, ReadBool);
  } else if (vt == "float_map") {
    m.Value = ReadMap<FloatMap>("val", val, &err, ReadFloat);
  } else if (vt == "int_array") {
    // Array elements of another kind read as 0 without failing the message.
    m.Value = ReadList<IntList>(val, [](std::string_view v, int64_t* x) {
      (void)ReadInt(Subject{"val", {}}, v, x);
    });
  } else if (vt == "str_array") {
    m.Value = ReadList<StrList>(val, [](std::string_view v, std::string* x) { *x = AsText(v); });
  } else if (vt == "bool_array") {
    // Anything but true, numbers and strings included, reads as false.
    m.Value = ReadList<BoolList>(
        val, [](std::string_view v, bool* x) { *x = jsonscan::KindOf(v) == Kind::kTrue; });
  } else if (vt == "float_array") {
    m.Value = ReadList<FloatList>(val, [](std::string_view v, double* x) {
      (void)ReadFloat(Subject{"val", {}}, v, x);
    });
  }

  // Runs for every "val_t", also one that matched no branch above. Each member sets err to OK, so
  // {"val_t":"int","val":"x","props":{"a":"b"}} returns OK with a value of 0; an OK status does
  // not prove that "val" was read.
  m.Properties = ReadMap<Props>("props", fields[kProps], &err,
                                [](Subject, std::string_view v, std::string* x) {
                                  *x = AsText(v);
                                  return Status::OK();
                                });
  return {std::move(m), std::move(err)};
}

util::Result<std::string> VelmMessage::SerializeToJson() const {
  std::string out;
  // One allocation, also for a large record value.
  const auto* record = std::get_if<Record>(&Value);
  // The 256 is an allowance for keys, punctuation and the shorter fields; it is only a starting
  // size, and a long map or list makes the string grow.
  out.reserve(256 + Type.size() + Service.size() + (record ? record->json.size() : 0));
  // Ends with a comma, so something must always follow it; "uid" is therefore written last and by
  // hand.
  auto text = [&](std::string_view key, const std::string& v) {
    AppendKey(out, key);
    AppendJsonString(out, v);
    out.push_back(',');
  };
  out.push_back('{');
  text("type", Type);
  text("serv", Service);
  text("val_t", ValueType);
  AppendKey(out, "val");
  // An error abandons the half-written text, so the caller gets either a whole envelope or a
  // status.
  if (auto st = std::visit(ValueWriter{out}, Value); !st.ok()) return st;
  out.push_back(',');
  AppendKey(out, "tags");
  // Absent and empty differ on the wire: no tags gives null, an empty list gives []. The status
  // can be ignored because writing strings does not fail.
  if (Tags) {
    (void)ValueWriter{out}(*Tags);
  } else {
    out.append("null");
  }
  out.push_back(',');
  AppendKey(out, "props");
  // As with the tags, absent properties give null and an empty map gives {}.
  if (Properties) {
    (void)ValueWriter{out}(*Properties);
  } else {
    out.append("null");
  }
  out.push_back(',');
  text("ver", Version);
  text("corid", CorrelationID);
  if (!ResponseToTopic.empty()) text("resp_to", ResponseToTopic);
  if (!Source.empty()) text("src", Source);
  text("ctime", CreationTime);
  AppendKey(out, "uid");
  AppendJsonString(out, UID);
  out.push_back('}');
  return out;
}

util::Result<StrMap> VelmMessage::GetStrMapValue() const {
  // The map is returned as a copy, and a map of another type is not converted.
  return GetMap<StrMap>(Value, "map[string]string");
}

util::Result<IntMap> VelmMessage::GetIntMapValue() const {
  return GetMap<IntMap>(Value, "map[string]int64");
}

}  // namespace waryfox::velmkit
