#include "velmkit/RouteUtils.h"

namespace waryfox::velmkit::utils {

bool RouteIncludesTopic(std::string_view route, std::string_view topic) {
  // Walk both level lists from the front without splitting them up.
  // A position of npos means the list is exhausted.
  size_t r = 0;
  size_t t = 0;
  auto next = [](std::string_view s, size_t& pos) {
    size_t slash = s.find('/', pos);
    std::string_view level =
        s.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    pos = slash == std::string_view::npos ? std::string_view::npos : slash + 1;
    return level;
  };
  while (true) {
    if (r == std::string_view::npos) return t == std::string_view::npos;
    std::string_view rl = next(route, r);
    if (t == std::string_view::npos) return rl == "#";
    if (rl == "#") return true;
    std::string_view tl = next(topic, t);
    if (rl != "+" && rl != tl) return false;
  }
}

}  // namespace waryfox::velmkit::utils
