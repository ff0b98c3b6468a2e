// Version: the version of this build of the programs, shown by --version
// and in the daemon's start-up banner: the project version, plus the git
// description of the checkout it was built from ("0.1.0+e5cbbf9"); a build
// from a source tarball shows the project version alone.
//
// Thread-safety: a constant; safe from any thread.
#pragma once

#include <string>

namespace waryfox::util {

// The version text, such as "0.1.0" or "0.1.0+e5cbbf9-dirty".
const char* ProgramVersion();

// The --version line of `program`: "<program> <version>\n".
inline std::string VersionLine(const std::string& program) {
  return program + " " + ProgramVersion() + "\n";
}

}  // namespace waryfox::util
