/*
 * Reads the site file and trims its text; a file holding only blanks gives an empty identifier,
 * not an error.
 */
#include "app/SiteId.h"

#include "util/FileAccess.h"

namespace waryfox::app {

namespace {

std::string_view Trim(std::string_view s, std::string_view chars) {
  size_t begin = s.find_first_not_of(chars);
  if (begin == std::string_view::npos) return {};
  size_t end = s.find_last_not_of(chars);
  return s.substr(begin, end - begin + 1);
}

}  // namespace

util::Result<std::string> ReadSiteId(const Config& config) {
  auto data = util::ReadFile(config.SiteDataLocation);
  if (!data.ok()) return data.status();
  std::string_view id = Trim(*data, "\n");
  id = Trim(id, " \t\n\v\f\r");
  // The view points into data, so the text is copied before data goes away.
  return std::string(id);
}

}  // namespace waryfox::app
