// ConfigCheck: `waryfox --check-config`: reads the configuration file the
// way a start does (the same reader, the same defaults) and checks what a
// start would stumble over, without connecting to the broker or opening the
// store: every key's type and range, the log file's folder, the broker
// address, the subscriptions' topic syntax and whether the metrics listen
// address is free (errors); unknown keys, with the closest known one, a log
// level the service does not know and a site-id file it cannot read, since
// the service starts without it (warnings). Files are looked at with the
// rights of the user who runs the check.
//
// Thread-safety: pure functions (they read the file system and bind the
// metrics address for a moment).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/Config.h"

namespace waryfox::app {

// What a check found, one line each naming its key (or the file).
struct ConfigFindings {
  std::vector<std::string> errors;    // a start would fail or not work
  std::vector<std::string> warnings;  // a start goes on, maybe not as meant
};

// The findings on the configuration file at `path`; no errors when a start
// would take it as it is.
ConfigFindings CheckConfigFile(const std::string& path);

// The findings on an already read configuration (defaults applied).
ConfigFindings CheckConfig(const Config& config);

// The known key closest to `key` (fewest letters to change, letter case
// ignored; of a key longer than 64 letters, its first 64).
std::string_view ClosestConfigKey(std::string_view key);

// Why `filter` is not an MQTT topic filter ("" when it is one): not empty,
// "#" only as the whole last level, "+" only as a whole level.
std::string TopicFilterProblem(std::string_view filter);

}  // namespace waryfox::app
