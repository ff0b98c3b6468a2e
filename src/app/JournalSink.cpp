/*
 * Turns a logger line into plain text with a syslog prefix, and checks whether a descriptor is the
 * stream named in the environment. Colour codes have to go before the level lookup, because
 * Priority compares the very start of the text and a coloured line starts with an escape byte. No
 * state is kept between calls.
 */
#include "app/JournalSink.h"

#include <sys/stat.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

namespace waryfox::app {
namespace {

// The syslog priority of a line starting with the logger's level name.
const char* Priority(std::string_view line) {
  struct Level {
    std::string_view name;
    const char* priority;
  };
  static constexpr Level kLevels[] = {{"PANI", "<2>"}, {"FATA", "<2>"}, {"ERRO", "<3>"},
                                      {"WARN", "<4>"}, {"INFO", "<6>"}, {"DEBU", "<7>"},
                                      {"TRAC", "<7>"}};
  for (const Level& l : kLevels) {
    if (line.starts_with(l.name)) return l.priority;
  }
  // An unknown level gets no prefix, so the text passes on unmarked.
  return "";
}

}  // namespace

std::string JournalSink::ForJournal(std::string_view line) {
  std::string plain;
  plain.reserve(line.size());
  for (size_t i = 0; i < line.size(); i++) {
    // A colour sequence: ESC "[" parameters "m".
    if (line[i] == '\x1b' && i + 1 < line.size() && line[i + 1] == '[') {
      size_t end = line.find('m', i + 2);
      // Only digits and semicolons may precede the 'm': in ESC[31m at index 0 both searches give
      // 4. Other escapes are copied unchanged.
      if (end != std::string_view::npos && line.find_first_not_of("0123456789;", i + 2) == end) {
        i = end;
        continue;
      }
    }
    plain.push_back(line[i]);
  }
  return Priority(plain) + plain;
}

bool JournalSink::IsJournal(int fd) {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (stream == nullptr) return false;
  uintmax_t dev = 0, ino = 0;
  char rest = 0;
  // The %c catches trailing text: "8:123" converts two fields, "8:123x" three, which is refused.
  if (std::sscanf(stream, "%" SCNuMAX ":%" SCNuMAX "%c", &dev, &ino, &rest) != 2) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  return static_cast<uintmax_t>(st.st_dev) == dev && static_cast<uintmax_t>(st.st_ino) == ino;
}

}  // namespace waryfox::app
