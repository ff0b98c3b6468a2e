/*
 * Decides whether a topic may be sent and renders topics for log lines. Both public checks first
 * run CheckText for the rules on length and characters, then apply their own wildcard rules.
 * PrintableTopic walks the text with the same helpers, but escapes what CheckText would refuse, so
 * it can show a rejected topic.
 */
#include "velmkit/TopicCheck.h"

#include <cstdint>
#include <cstdio>

#include "velmkit/JsonText.h"

namespace waryfox::velmkit {
namespace {

constexpr size_t kPrintedBytes = 200;

bool IsControl(uint32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

bool IsNonCharacter(uint32_t cp) {
  // The mask ignores the lowest bit and the plane, so it matches the last two code points of every
  // plane: 0x1FFFE and 0x1FFFF both give 0xFFFE, while 0xFFFD gives 0xFFFC.
  return (cp >= 0xFDD0 && cp <= 0xFDEF) || (cp & 0xFFFE) == 0xFFFE;
}

util::Status CheckText(std::string_view topic) {
  if (topic.empty()) return util::Status::Error("empty topic");
  // Tested before the scan, so an oversized topic costs no walk over its bytes.
  if (topic.size() > kMaxTopicBytes) {
    return util::Status::Error("topic of " + std::to_string(topic.size()) +
                               " bytes, more than " + std::to_string(kMaxTopicBytes));
  }
  for (size_t i = 0; i < topic.size();) {
    const size_t n = Utf8Length(topic, i);
    if (n == 0) return util::Status::Error("topic is not valid UTF-8");
    const uint32_t cp = Utf8CodePoint(topic, i, n);
    if (IsControl(cp)) return util::Status::Error("control character in topic");
    if (IsNonCharacter(cp)) return util::Status::Error("Unicode non-character in topic");
    i += n;
  }
  return util::Status::OK();
}

}  // namespace

util::Status CheckPublishTopic(std::string_view topic) {
  if (auto st = CheckText(topic); !st.ok()) return st;
  if (topic.find_first_of("+#") != std::string_view::npos) {
    return util::Status::Error("wildcard in a topic to publish on");
  }
  return util::Status::OK();
}

util::Status CheckTopicFilter(std::string_view filter) {
  if (auto st = CheckText(filter); !st.ok()) return st;
  size_t start = 0;
  // One round per level: "a/+/#" passes as "a", "+" and "#", while "a+/b" fails on "a+" and "#/a"
  // on the slash after "#". Empty levels, as in "a//b" or "a/", are accepted.
  while (true) {
    const size_t end = filter.find('/', start);
    const std::string_view level =
        filter.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (level.find_first_of("+#") != std::string_view::npos && level != "+" && level != "#") {
      return util::Status::Error("wildcard inside a level of a topic filter");
    }
    if (level == "#" && end != std::string_view::npos) {
      return util::Status::Error("\"#\" before the last level of a topic filter");
    }
    if (end == std::string_view::npos) return util::Status::OK();
    start = end + 1;
  }
}

std::string PrintableTopic(std::string_view topic) {
  // The cut counts bytes and may split a character; the bytes left of it then come out as \x
  // escapes.
  const std::string_view shown = topic.substr(0, kPrintedBytes);
  std::string out = "\"";
  char buf[16];
  for (size_t i = 0; i < shown.size();) {
    const size_t n = Utf8Length(shown, i);
    if (n == 0) {
      std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned char>(shown[i]));
      out += buf;
      // Moves on by a single byte, so valid text after a bad byte is still shown as text.
      i++;
      continue;
    }
    const uint32_t cp = Utf8CodePoint(shown, i, n);
    if (IsControl(cp) || IsNonCharacter(cp)) {
      std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(cp));
      out += buf;
    } else if (cp == '"' || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else {
      out.append(shown.data() + i, n);
    }
    i += n;
  }
  out += '"';
  if (shown.size() < topic.size()) {
    out += "... (" + std::to_string(topic.size()) + " bytes)";
  }
  return out;
}

}  // namespace waryfox::velmkit
