// JSON text helpers of the message library: a checked reader that refuses
// nesting deeper than kMaxJsonDepth before anything recursive sees the text,
// and a writer with the number forms bus readers expect (integers without a
// fraction, floats in their shortest round-trip form) that never throws.
//
// Thread-safety: pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/Result.h"
#include "util/Status.h"

namespace waryfox::velmkit {

// Deepest nesting of arrays and objects accepted by the reader and writer.
inline constexpr int kMaxJsonDepth = 256;

// OK when `text` is exactly one JSON value (surrounding white space
// allowed) nested at most kMaxJsonDepth deep; otherwise the syntax error
// with its byte offset. Linear time, constant stack.
util::Status CheckJson(std::string_view text);

// Parses JSON text after CheckJson; errors come back as a status.
util::Result<nlohmann::json> ParseJson(std::string_view text);
util::Result<nlohmann::ordered_json> ParseOrderedJson(std::string_view text);

// Writes a JSON value: object keys in the value's own order (ascending byte
// order for nlohmann::json, insertion order for ordered_json), integers as
// they are, floats in shortest round-trip form. Fails for NaN/infinity and
// nesting beyond kMaxJsonDepth.
util::Result<std::string> WriteJson(const nlohmann::json& value);
util::Result<std::string> WriteJson(const nlohmann::ordered_json& value);

// Length of the valid UTF-8 sequence (no overlong form, no surrogate,
// nothing above U+10FFFF) that starts at s[i], or 0 when none does.
size_t Utf8Length(std::string_view s, size_t i);

// The code point of the valid UTF-8 sequence of `n` bytes (Utf8Length) at s[i].
char32_t Utf8CodePoint(std::string_view s, size_t i, size_t n);

// Appends a JSON string literal of `s`: quotes, escapes for '"', '\' and
// control characters; invalid UTF-8 bytes become U+FFFD.
void AppendJsonString(std::string& out, std::string_view s);
// Appends a 64-bit float in shortest round-trip form ("1", "0.1", "1e+21"
// style exponents only for very large or small values). False for NaN or
// infinity (nothing appended).
bool AppendJsonDouble(std::string& out, double d);
// Appends a 32-bit float in its own shortest round-trip form (0.1f is
// written 0.1, not 0.10000000149011612). False for NaN or infinity.
bool AppendJsonFloat(std::string& out, float f);
// The 64-bit float that writes as the shortest form of `f`, for putting a
// 32-bit float into a JSON value built in code.
double Float32ForJson(float f);

}  // namespace waryfox::velmkit
