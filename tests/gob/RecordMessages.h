// Test helpers: a record split into its messages, bytes as hex text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace waryfox::gob::testing {

// "42 ff 82 ..."
inline std::string Hex(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += fmt::format("{}{:02x}", out.empty() ? "" : " ", c);
  return out;
}

// Length of the count in front of a message starting at record[pos].
inline size_t CountBytes(std::string_view record, size_t pos) {
  uint8_t b = static_cast<uint8_t>(record[pos]);
  return b < 128 ? 1 : 1 + (256 - b);
}

// The messages of a well-formed record, each with its count in front.
inline std::vector<std::string> Messages(std::string_view record) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < record.size()) {
    size_t head = CountBytes(record, pos);
    size_t n = head == 1 ? static_cast<uint8_t>(record[pos]) : 0;
    for (size_t i = 1; i < head; i++) n = (n << 8) | static_cast<uint8_t>(record[pos + i]);
    out.emplace_back(record.substr(pos, head + n));
    pos += head + n;
  }
  return out;
}

}  // namespace waryfox::gob::testing
