// ConfigCheck: `waryfox --check-config`: reads the configuration file the
// way a start does (the same reader, the same defaults) and checks what a
// start would stumble over, without connecting to the broker or opening the
// store: every key's type and range, the site-id file, the log file's
// folder, the broker address and the subscriptions' topic syntax. Files are
// looked at with the rights of the user who runs the check.
//
// Thread-safety: pure functions (they read the file system).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/Config.h"

namespace waryfox::app {

// The problems of the configuration file at `path`, one line each naming
// its key (or the file); empty when a start would take it as it is.
std::vector<std::string> CheckConfigFile(const std::string& path);

// The problems of an already read configuration (defaults applied).
std::vector<std::string> CheckConfig(const Config& config);

// Why `filter` is not an MQTT topic filter ("" when it is one): not empty,
// "#" only as the whole last level, "+" only as a whole level.
std::string TopicFilterProblem(std::string_view filter);

}  // namespace waryfox::app
