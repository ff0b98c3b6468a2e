/*
 * Works on JSON text in place, by byte offsets, without building a tree. Validate is the strict
 * pass and has to come first: KindOf, SkipString, SkipValue and DecodeString rely on its result
 * and do not look for syntax errors again. With a validated text, a caller can step from value to
 * value with SkipSpace and SkipValue, tell the type from the first byte, and decode a string only
 * when its content is needed. No state is kept between calls.
 */
#include "velmkit/JsonScan.h"

#include <string>
#include <vector>

namespace waryfox::velmkit::jsonscan {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

util::Status SyntaxError(size_t pos, const char* what) {
  return util::Status::Error("invalid JSON at offset " + std::to_string(pos) + ": " + what);
}

// Checks the string starting at text[pos] == '"'; returns the position
// after its closing quote, or npos with *what set.
size_t CheckString(std::string_view text, size_t pos, const char** what) {
  size_t i = pos + 1;
  while (i < text.size()) {
    // Unsigned, because a UTF-8 byte from 0x80 up could otherwise be negative and pass for a
    // control character.
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '"') return i + 1;
    if (c < 0x20) {
      *what = "control character in string";
      return std::string_view::npos;
    }
    if (c == '\\') {
      // A text that ends inside an escape leaves the loop and is reported as unterminated, not as
      // a bad escape.
      if (i + 1 >= text.size()) break;
      char e = text[i + 1];
      if (e == 'u') {
        if (i + 6 > text.size()) break;
        for (size_t k = i + 2; k < i + 6; k++) {
          if (HexValue(text[k]) < 0) {
            *what = "bad \\u escape";
            return std::string_view::npos;
          }
        }
        i += 6;
        continue;
      }
      if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' &&
          e != 't') {
        *what = "bad escape";
        return std::string_view::npos;
      }
      i += 2;
      continue;
    }
    i++;
  }
  *what = "unterminated string";
  return std::string_view::npos;
}

// Returns the position after the longest number found and does not judge what follows. For "1x" it
// stops at the x, which Validate then refuses. For "2.5e-3" it takes the integer part, the
// fraction and the exponent in turn.
size_t CheckNumber(std::string_view text, size_t pos, const char** what) {
  size_t i = pos;
  if (i < text.size() && text[i] == '-') i++;
  if (i >= text.size() || !IsDigit(text[i])) {
    *what = "bad number";
    return std::string_view::npos;
  }
  // A leading zero stands alone: "012" ends after the 0, and the 1 is refused by Validate as
  // neither a separator nor the end.
  if (text[i] == '0') {
    i++;
  } else {
    while (i < text.size() && IsDigit(text[i])) i++;
  }
  if (i < text.size() && text[i] == '.') {
    i++;
    // At least one digit must follow the point, so "1." is refused.
    if (i >= text.size() || !IsDigit(text[i])) {
      *what = "bad number";
      return std::string_view::npos;
    }
    while (i < text.size() && IsDigit(text[i])) i++;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    i++;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) i++;
    // The same holds after the exponent sign: "1e" and "1e+" are refused.
    if (i >= text.size() || !IsDigit(text[i])) {
      *what = "bad number";
      return std::string_view::npos;
    }
    while (i < text.size() && IsDigit(text[i])) i++;
  }
  return i;
}

// Picks one to four bytes by the size of the code point: U+20AC falls in the third range and
// becomes E2 82 AC. Surrogates must not be passed in; DecodeString replaces lone ones with U+FFFD
// first.
void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Needs four valid hex digits at pos, as CheckString ensures. The -1 for any other character would
// turn into a huge number in the cast.
uint32_t Hex4(std::string_view s, size_t pos) {
  uint32_t v = 0;
  for (size_t k = pos; k < pos + 4; k++) v = v * 16 + static_cast<uint32_t>(HexValue(s[k]));
  return v;
}

}  // namespace

size_t SkipSpace(std::string_view text, size_t pos) {
  while (pos < text.size() && IsSpace(text[pos])) pos++;
  return pos;
}

// The result is a view into the caller's text and lives no longer than it. For text of white space
// alone, b reaches the end and the result is empty.
std::string_view Trim(std::string_view text) {
  size_t b = SkipSpace(text, 0);
  size_t e = text.size();
  while (e > b && IsSpace(text[e - 1])) e--;
  return text.substr(b, e - b);
}

// Keeps the open brackets in a vector instead of recursing, so deep nesting does not use up the
// call stack. For {"a":[1,2]} it pushes '{', reads the key, pushes '[', reads 1, goes round again
// for 2, then pops both brackets and finds the stack empty at the end of the text.
util::Status Validate(std::string_view text, int max_depth) {
  std::vector<char> stack;
  const char* what = nullptr;
  size_t pos = SkipSpace(text, 0);
  // Each round reads one value at `pos`, then the separators after it.
  while (true) {
    if (pos >= text.size()) return SyntaxError(pos, "unexpected end of input");
    char c = text[pos];
    // Kept because pos turns into npos when a string or number fails. The error then gives the
    // offset where that value starts, not that of the bad byte.
    size_t start = pos;
    bool opened = false;
    if (c == '{' || c == '[') {
      // A negative max_depth means no limit and 0 refuses every container. With 1, [1] passes and
      // [[1]] does not.
      if (max_depth >= 0 && static_cast<int>(stack.size()) >= max_depth) {
        return SyntaxError(pos, "nesting too deep");
      }
      stack.push_back(c);
      pos = SkipSpace(text, pos + 1);
      char close = c == '{' ? '}' : ']';
      // An empty container counts as a complete value at once. This is the only place where a
      // closing bracket may stand instead of a first item.
      if (pos < text.size() && text[pos] == close) {
        stack.pop_back();
        pos++;
      } else {
        opened = true;
      }
    } else if (c == '"') {
      pos = CheckString(text, pos, &what);
    } else if (c == '-' || IsDigit(c)) {
      pos = CheckNumber(text, pos, &what);
    } else if (text.substr(pos, 4) == "true" || text.substr(pos, 4) == "null") {
      pos += 4;
    } else if (text.substr(pos, 5) == "false") {
      pos += 5;
    } else {
      return SyntaxError(pos, "unexpected character");
    }
    if (pos == std::string_view::npos) return SyntaxError(start, what);
    if (opened && stack.back() == '[') continue;  // first element follows
    if (opened) {
      // First key of an object.
      if (pos >= text.size() || text[pos] != '"') return SyntaxError(pos, "expected object key");
      size_t key_end = CheckString(text, pos, &what);
      if (key_end == std::string_view::npos) return SyntaxError(pos, what);
      pos = SkipSpace(text, key_end);
      if (pos >= text.size() || text[pos] != ':') return SyntaxError(pos, "expected ':'");
      pos = SkipSpace(text, pos + 1);
      continue;
    }
    // After a complete value: close containers or move to the next item.
    while (true) {
      pos = SkipSpace(text, pos);
      if (stack.empty()) {
        if (pos != text.size()) return SyntaxError(pos, "data after the value");
        return util::Status::OK();
      }
      if (pos >= text.size()) return SyntaxError(pos, "unexpected end of input");
      char top = stack.back();
      char close = top == '{' ? '}' : ']';
      // The bracket must match the innermost open one, so "[1}" fails at the '}'. After a match
      // the loop goes on, as in "]]}" where one value ends several containers.
      if (text[pos] == close) {
        stack.pop_back();
        pos++;
        continue;
      }
      if (text[pos] != ',') return SyntaxError(pos, "expected ',' or a closing bracket");
      pos = SkipSpace(text, pos + 1);
      if (top == '{') {
        if (pos >= text.size() || text[pos] != '"') return SyntaxError(pos, "expected object key");
        size_t key_end = CheckString(text, pos, &what);
        if (key_end == std::string_view::npos) return SyntaxError(pos, what);
        pos = SkipSpace(text, key_end);
        if (pos >= text.size() || text[pos] != ':') return SyntaxError(pos, "expected ':'");
        pos = SkipSpace(text, pos + 1);
      }
      // Leaves pos where the next value must begin. After "[1," a ']' is no start of a value, so a
      // trailing comma is refused in the next round.
      break;
    }
  }
}

// Looks at the first byte alone, so the value must be validated and have no leading space, which
// would count as a number. An empty view counts as null.
Kind KindOf(std::string_view value) {
  switch (value.empty() ? 'n' : value[0]) {
    case '{':
      return Kind::kObject;
    case '[':
      return Kind::kArray;
    case '"':
      return Kind::kString;
    case 't':
      return Kind::kTrue;
    case 'f':
      return Kind::kFalse;
    case 'n':
      return Kind::kNull;
    default:
      return Kind::kNumber;
  }
}

size_t SkipString(std::string_view text, size_t pos) {
  size_t i = pos + 1;
  while (i < text.size()) {
    char c = text[i];
    if (c == '\\') {
      // Stepping over the pair keeps an escaped quote from ending the string. If the backslash is
      // the last byte, i passes the end and the result is still text.size().
      i += 2;
    } else if (c == '"') {
      return i + 1;
    } else {
      i++;
    }
  }
  return text.size();
}

size_t SkipValue(std::string_view text, size_t pos) {
  if (pos >= text.size()) return pos;
  char c = text[pos];
  if (c == '"') return SkipString(text, pos);
  if (c == '{' || c == '[') {
    // Validated text: brackets balance outside strings, so a counter does.
    size_t depth = 0;
    size_t i = pos;
    while (i < text.size()) {
      char d = text[i];
      // Strings are skipped whole so that brackets inside them are not counted. In [{"a":"]"},2],3
      // the quoted ']' is passed over and the result is 13, just after the outer bracket.
      if (d == '"') {
        i = SkipString(text, i);
        continue;
      }
      if (d == '{' || d == '[') {
        depth++;
      } else if (d == '}' || d == ']') {
        if (--depth == 0) return i + 1;
      }
      i++;
    }
    return text.size();
  }
  // A number or literal has no end mark of its own, so it runs up to white space, a comma, a
  // closing bracket or the end.
  size_t i = pos;
  while (i < text.size() && !IsSpace(text[i]) && text[i] != ',' && text[i] != '}' &&
         text[i] != ']') {
    i++;
  }
  return i;
}

// Expects the text between the quotes; quotes passed in would not be removed.
std::string DecodeString(std::string_view raw) {
  if (raw.find('\\') == std::string_view::npos) return std::string(raw);
  std::string out;
  out.reserve(raw.size());
  size_t i = 0;
  while (i < raw.size()) {
    char c = raw[i];
    // A single backslash at the very end has nothing to escape and is copied as it is.
    if (c != '\\' || i + 1 >= raw.size()) {
      out.push_back(c);
      i++;
      continue;
    }
    char e = raw[i + 1];
    i += 2;
    switch (e) {
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u': {
        // Fewer than four digits left: one U+FFFD stands for the cut escape, and decoding ends.
        if (i + 4 > raw.size()) {
          AppendUtf8(out, 0xFFFD);
          i = raw.size();
          break;
        }
        uint32_t cp = Hex4(raw, i);
        i += 4;
        if (cp >= 0xD800 && cp < 0xDC00) {
          // A high surrogate joins a following low one.
          if (i + 6 <= raw.size() && raw[i] == '\\' && raw[i + 1] == 'u') {
            uint32_t lo = Hex4(raw, i + 2);
            if (lo >= 0xDC00 && lo < 0xE000) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
              i += 6;
              AppendUtf8(out, cp);
              break;
            }
          }
          // No low half followed. Only the first escape has been consumed, so a second one is
          // decoded in its own right in the next round.
          cp = 0xFFFD;
        } else if (cp >= 0xDC00 && cp < 0xE000) {
          cp = 0xFFFD;
        }
        AppendUtf8(out, cp);
        break;
      }
      default:  // '"', '\\', '/'
        out.push_back(e);
        break;
    }
  }
  return out;
}

}  // namespace waryfox::velmkit::jsonscan
