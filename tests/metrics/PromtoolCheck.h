// PromtoolCheck: runs `promtool check metrics` (Debian's prometheus package)
// over an exposition text, where the tool is installed. For tests.
//
// Thread-safety: not shared between threads.
#pragma once

#include <cstdlib>
#include <fstream>
#include <string>

#include "tests/support/TempDir.h"

namespace waryfox::testsupport {

inline bool HavePromtool() { return std::system("command -v promtool >/dev/null 2>&1") == 0; }

// The tool's complaints with its exit status ("" when it accepts the text).
inline std::string PromtoolProblems(const std::string& text) {
  TempDir dir;
  std::ofstream(dir.File("metrics.txt"), std::ios::binary) << text;
  std::string cmd =
      "promtool check metrics < " + dir.File("metrics.txt") + " > " + dir.File("out.txt") + " 2>&1";
  int rc = std::system(cmd.c_str());
  std::string out = ReadAll(dir.File("out.txt"));
  if (rc == 0 && out.empty()) return "";
  return "exit " + std::to_string(rc) + ": " + out;
}

}  // namespace waryfox::testsupport
