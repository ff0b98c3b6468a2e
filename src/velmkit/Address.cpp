/*
 * Converts between topic text and Address records by cutting the text at "/" and each level at its
 * first ":". NewAddressFromString fills the fields level by level, and Address::Serialize writes
 * them back in a fixed order through PrepComp. The two prefix functions work on the raw text
 * alone, so they also accept topics that would not parse.
 */
#include "velmkit/Address.h"

#include <vector>

namespace waryfox::velmkit {
namespace {

// Calls fn(level) for every "/"-separated level; an empty text is one empty
// level, a doubled or trailing "/" gives an empty level.
template <typename Fn>
void ForEachLevel(std::string_view topic, Fn&& fn) {
  size_t start = 0;
  while (true) {
    size_t slash = topic.find('/', start);
    if (slash == std::string_view::npos) {
      fn(topic.substr(start));
      return;
    }
    fn(topic.substr(start, slash - start));
    start = slash + 1;
  }
}

}  // namespace

util::Result<Address> NewAddressFromString(std::string_view topic) {
  Address addr;
  bool bad = false;
  bool first = true;
  ForEachLevel(topic, [&](std::string_view level) {
    // ForEachLevel cannot be stopped early, so the levels after a bad one are still visited and
    // ignored here.
    if (bad) return;
    size_t colon = level.find(':');
    if (first) {
      first = false;
      // Only the first level may lack a colon. An empty topic is one empty level, so it parses to
      // an Address with every field empty, while a trailing "/" on "pt:j1/" fails.
      if (colon == std::string_view::npos) {
        addr.GlobalPrefix = std::string(level);
        return;
      }
    }
    if (colon == std::string_view::npos || level.find(':', colon + 1) != std::string_view::npos) {
      bad = true;
      return;
    }
    // A repeated key overwrites the earlier value; two "ad" levels with no "sv" between them both
    // land in ResourceAddress.
    std::string_view key = level.substr(0, colon);
    std::string_view value = level.substr(colon + 1);
    if (key == "pt") {
      addr.PayloadType = std::string(value);
    } else if (key == "mt") {
      addr.MsgType = std::string(value);
    } else if (key == "rt") {
      addr.ResourceType = std::string(value);
    } else if (key == "rn") {
      addr.ResourceName = std::string(value);
    } else if (key == "sv") {
      addr.ServiceName = std::string(value);
    } else if (key == "ad") {
      (addr.ServiceName.empty() ? addr.ResourceAddress : addr.ServiceAddress) = std::string(value);
    }
  });
  if (bad) return util::Status::Error("Incorrectly formatted address");
  return addr;
}

std::string PrepComp(std::string_view key, std::string_view value) {
  if (value == "+" || value == "#") return std::string(value);
  std::string out;
  out.reserve(key.size() + 1 + value.size());
  out.append(key).push_back(':');
  out.append(value);
  return out;
}

std::string Address::Serialize() {
  if (PayloadType.empty()) PayloadType = "j1";
  int levels = 0;
  if (ResourceType == "dev") {
    levels = 7;
  } else if (ResourceType == "ad" || ResourceType == "app" || ResourceType == "cloud") {
    levels = 5;
  } else if (ResourceType == "discovery") {
    levels = 3;
  }
  std::string out;
  if (!GlobalPrefix.empty()) out.append(GlobalPrefix).push_back('/');
  if (levels == 0) return out;
  // The order here is the order in the topic, and levels cuts it short: 3 ends after rt, 5 after
  // the first ad, 7 takes the service pair too.
  const std::pair<std::string_view, const std::string*> parts[] = {
      {"pt", &PayloadType},     {"mt", &MsgType},     {"rt", &ResourceType},  {"rn", &ResourceName},
      {"ad", &ResourceAddress}, {"sv", &ServiceName}, {"ad", &ServiceAddress}};
  for (int i = 0; i < levels; i++) {
    if (i > 0) out.push_back('/');
    out.append(PrepComp(parts[i].first, *parts[i].second));
  }
  return out;
}

std::pair<std::string, std::string> DetachGlobalPrefixFromTopic(std::string_view topic) {
  size_t start = 0;
  while (true) {
    size_t slash = topic.find('/', start);
    std::string_view level = topic.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (level.find("pt:") != std::string_view::npos) {
      // For "home/pt:j1/mt:evt" start is 5, so the prefix is the first 4 characters, without the
      // slash. The test for 0 keeps start - 1 from wrapping around.
      std::string prefix = start == 0 ? std::string() : std::string(topic.substr(0, start - 1));
      return {std::move(prefix), std::string(topic.substr(start))};
    }
    if (slash == std::string_view::npos) return {};
    start = slash + 1;
  }
}

std::string AddGlobalPrefixToTopic(std::string_view prefix, std::string_view topic) {
  if (prefix.empty()) return std::string(topic);
  std::string out(prefix);
  // An empty topic still gets the slash: prefix "home" gives "home/".
  if (topic.empty() || topic.front() != '/') out.push_back('/');
  out.append(topic);
  return out;
}

}  // namespace waryfox::velmkit
