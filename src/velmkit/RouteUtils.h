// Route matching of subscription routes against topics, with the MQTT
// wildcards "+" (exactly one level, possibly empty) and "#" (the rest,
// including nothing at all).
//
// Thread-safety: pure functions, safe from any thread.
#pragma once

#include <string_view>

namespace waryfox::velmkit::utils {

// True when `topic` falls under `route`. Levels are compared from the front:
// "#" matches whatever follows (and ends the comparison even when it is not
// the last route level), "+" matches any one existing level, any other
// level must be equal byte for byte. An empty route matches only the empty
// topic.
bool RouteIncludesTopic(std::string_view route, std::string_view topic);

}  // namespace waryfox::velmkit::utils
