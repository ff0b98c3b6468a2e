// JsonScan: a small, non-recursive JSON scanner used by the envelope reader.
// It validates a text in one linear pass (nesting kept on a heap stack, so
// any depth is safe) and then lets the reader walk the members of an object
// and the elements of an array as raw byte spans, decoding only what it
// needs. Internal to the message library.
//
// Thread-safety: stateless functions over caller-owned text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "util/Status.h"

namespace waryfox::velmkit::jsonscan {

enum class Kind { kObject, kArray, kString, kNumber, kTrue, kFalse, kNull };

// Validates `text` as exactly one JSON value with optional surrounding
// white space. `max_depth` < 0 means no limit on nesting.
util::Status Validate(std::string_view text, int max_depth);

// The kind of a validated value span (first byte decides).
Kind KindOf(std::string_view value);

// Trims JSON white space from both ends.
std::string_view Trim(std::string_view text);

// Calls fn(raw_key, value) for each member of a validated object span, in
// text order; raw_key is the key between its quotes, escapes undecoded;
// value is the member's value span. fn returns false to stop.
template <typename Fn>
void ForEachMember(std::string_view object, Fn&& fn);
// Calls fn(value) for each element of a validated array span.
template <typename Fn>
void ForEachElement(std::string_view array, Fn&& fn);

// Decodes the content of a validated string (without its quotes): escapes
// resolved, \u surrogate pairs joined, lone surrogates as U+FFFD.
std::string DecodeString(std::string_view raw);
// A validated string span without its quotes.
inline std::string_view StringContent(std::string_view value) {
  return value.substr(1, value.size() - 2);
}

// Internals used by the templates: the end of the value starting at `pos`
// (which must be validated text), and the position after white space.
size_t SkipValue(std::string_view text, size_t pos);
size_t SkipSpace(std::string_view text, size_t pos);
size_t SkipString(std::string_view text, size_t pos);

template <typename Fn>
void ForEachMember(std::string_view object, Fn&& fn) {
  size_t pos = SkipSpace(object, 1);
  if (pos >= object.size() || object[pos] == '}') return;
  while (pos < object.size()) {
    size_t key_end = SkipString(object, pos);
    std::string_view key = object.substr(pos + 1, key_end - pos - 2);
    pos = SkipSpace(object, key_end) + 1;  // past ':'
    pos = SkipSpace(object, pos);
    size_t value_end = SkipValue(object, pos);
    if (!fn(key, object.substr(pos, value_end - pos))) return;
    pos = SkipSpace(object, value_end);
    if (pos >= object.size() || object[pos] != ',') return;
    pos = SkipSpace(object, pos + 1);
  }
}

template <typename Fn>
void ForEachElement(std::string_view array, Fn&& fn) {
  size_t pos = SkipSpace(array, 1);
  if (pos >= array.size() || array[pos] == ']') return;
  while (pos < array.size()) {
    size_t value_end = SkipValue(array, pos);
    if (!fn(array.substr(pos, value_end - pos))) return;
    pos = SkipSpace(array, value_end);
    if (pos >= array.size() || array[pos] != ',') return;
    pos = SkipSpace(array, pos + 1);
  }
}

}  // namespace waryfox::velmkit::jsonscan
