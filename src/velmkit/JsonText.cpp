/*
 * Converts between JSON text and nlohmann values. Reading scans the text for syntax and depth
 * first, and the library parser gets only what passed. Writing is one recursive walk that appends
 * to a single string, sending keys and strings through the UTF-8 check and floats through
 * std::to_chars. The first failure ends the walk, and the text written so far is dropped.
 */
#include "velmkit/JsonText.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "velmkit/JsonScan.h"

namespace waryfox::velmkit {

// The lead byte fixes the length, then the following bytes are checked; cont() tests the bounds,
// so a sequence cut off by the end of s gives 0. i must be below s.size().
size_t Utf8Length(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t n = s.size() - i;
  if (c < 0x80) return 1;
  auto cont = [&](size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  // C0 and C1 are left out because they could only start overlong forms: C1 BF would decode to
  // 0x7F.
  if (c >= 0xC2 && c <= 0xDF) return n >= 2 && cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (n < 3 || !cont(i + 1) || !cont(i + 2)) return 0;
    if (c == 0xE0 && b(i + 1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(i + 1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (n < 4 || !cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    if (c == 0xF0 && b(i + 1) < 0x90) return 0;   // overlong
    if (c == 0xF4 && b(i + 1) >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

// Does no checking: n must be a nonzero result of Utf8Length, since anything but 1 to 3 reads four
// bytes. E2 82 AC gives 0x2000 | 0x80 | 0x2C = U+20AC.
char32_t Utf8CodePoint(std::string_view s, size_t i, size_t n) {
  auto b = [&](size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k])); };
  switch (n) {
    case 1:
      return b(0);
    case 2:
      return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3:
      return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default:
      return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

namespace {

// Shortest round-trip text of a float type, in fixed notation for
// magnitudes in [1e-6, 1e21) and exponent notation outside ("1e-7",
// "1e+21"), the usual form of JSON writers.
template <typename F>
bool AppendFloat(std::string& out, F v) {
  if (!std::isfinite(v)) return false;
  char buf[64];
  F a = std::fabs(v);
  // Zero is kept out of the exponent form, which would print it as "0e+00".
  bool sci = a != 0 && (a < F(1e-6) || a >= F(1e21));
  auto res = std::to_chars(buf, buf + sizeof buf, v,
                           sci ? std::chars_format::scientific : std::chars_format::fixed);
  size_t n = static_cast<size_t>(res.ptr - buf);
  // to_chars writes at least two exponent digits. Only negative exponents can need the trim, as
  // positive ones start at 21; "1e-10" has no leading zero and stays.
  if (sci && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    // "1e-07" -> "1e-7"
    buf[n - 2] = buf[n - 1];
    n--;
  }
  out.append(buf, n);
  return true;
}

template <typename J>
util::Status WriteValue(std::string& out, const J& v, int depth) {
  // The outermost value has depth 0, so a number inside 256 nested arrays still passes and one
  // level more fails. This also bounds the recursion.
  if (depth > kMaxJsonDepth) return util::Status::Error("json: nesting too deep");
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      out.append("null");
      return util::Status::OK();
    case nlohmann::json::value_t::boolean:
      out.append(v.template get<bool>() ? "true" : "false");
      return util::Status::OK();
    case nlohmann::json::value_t::number_integer:
      out.append(std::to_string(v.template get<int64_t>()));
      return util::Status::OK();
    case nlohmann::json::value_t::number_unsigned:
      // Kept apart from the signed case so that values above the int64_t maximum, such as
      // 18446744073709551615, keep their digits.
      out.append(std::to_string(v.template get<uint64_t>()));
      return util::Status::OK();
    case nlohmann::json::value_t::number_float:
      if (!AppendJsonDouble(out, v.template get<double>())) {
        return util::Status::Error("json: unsupported value: " +
                                   std::to_string(v.template get<double>()));
      }
      return util::Status::OK();
    case nlohmann::json::value_t::string:
      AppendJsonString(out, v.template get_ref<const std::string&>());
      return util::Status::OK();
    case nlohmann::json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        if (auto st = WriteValue(out, e, depth + 1); !st.ok()) return st;
      }
      out.push_back(']');
      return util::Status::OK();
    }
    case nlohmann::json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, e] : v.items()) {
        if (!first) out.push_back(',');
        first = false;
        AppendJsonString(out, key);
        out.push_back(':');
        if (auto st = WriteValue(out, e, depth + 1); !st.ok()) return st;
      }
      out.push_back('}');
      return util::Status::OK();
    }
    case nlohmann::json::value_t::binary:
      break;
  }
  return util::Status::Error("json: unsupported binary value");
}

template <typename J>
util::Result<J> Parse(std::string_view text) {
  // Must come before the parse, so the depth limit holds before a tree is built. The library can
  // still throw, for instance on 1e400, which overflows a double; the catch turns that into a
  // status.
  if (auto st = jsonscan::Validate(text, kMaxJsonDepth); !st.ok()) return st;
  try {
    return J::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return util::Status::Error(e.what());
  }
}

}  // namespace

util::Status CheckJson(std::string_view text) { return jsonscan::Validate(text, kMaxJsonDepth); }

util::Result<nlohmann::json> ParseJson(std::string_view text) {
  return Parse<nlohmann::json>(text);
}

util::Result<nlohmann::ordered_json> ParseOrderedJson(std::string_view text) {
  return Parse<nlohmann::ordered_json>(text);
}

util::Result<std::string> WriteJson(const nlohmann::json& value) {
  std::string out;
  if (auto st = WriteValue(out, value, 0); !st.ok()) return st;
  return out;
}

util::Result<std::string> WriteJson(const nlohmann::ordered_json& value) {
  std::string out;
  if (auto st = WriteValue(out, value, 0); !st.ok()) return st;
  return out;
}

void AppendJsonString(std::string& out, std::string_view s) {
  static const char* kHex = "0123456789abcdef";
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    // Copy the longest run that needs no escaping in one go.
    size_t run = i;
    while (run < s.size()) {
      unsigned char c = static_cast<unsigned char>(s[run]);
      // Bytes from 0x80 up also end the run, because each sequence has to be validated before it
      // is copied.
      if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
      run++;
    }
    out.append(s.data() + i, run - i);
    i = run;
    if (i >= s.size()) break;
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      size_t n = Utf8Length(s, i);
      if (n == 0) {
        out.append("\xEF\xBF\xBD");  // U+FFFD for a byte that is not UTF-8
        // Advances by one byte only, so valid text right after a bad byte survives; a cut-off E2
        // 82 becomes two U+FFFD.
        i++;
      } else {
        out.append(s.data() + i, n);
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default:
        out.append("\\u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
        break;
    }
    i++;
  }
  out.push_back('"');
}

bool AppendJsonDouble(std::string& out, double d) { return AppendFloat(out, d); }

bool AppendJsonFloat(std::string& out, float f) { return AppendFloat(out, f); }

// Goes through the decimal text: 0.1f prints as "0.1", which reads back as the double 0.1, while a
// plain cast would give 0.10000000149011612. NaN and infinity pass through, for WriteJson to
// refuse.
double Float32ForJson(float f) {
  if (!std::isfinite(f)) return static_cast<double>(f);
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, f);
  double d = 0;
  std::from_chars(buf, res.ptr, d);
  return d;
}

}  // namespace waryfox::velmkit
