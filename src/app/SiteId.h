// ReadSiteId: the hub's site identifier, the contents of the file at
// Config::SiteDataLocation without surrounding newlines and blanks.
//
// Thread-safety: safe from any thread.
#pragma once

#include <string>

#include "app/Config.h"
#include "util/Result.h"

namespace waryfox::app {

// Fails with the read error (an empty SiteDataLocation is one: "open : ...").
util::Result<std::string> ReadSiteId(const Config& config);

}  // namespace waryfox::app
