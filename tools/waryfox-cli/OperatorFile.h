// OperatorFile: the operator's own login file of waryfox-cli
// (~/.config/waryfox/cli.json, or the file named by $WARYFOX_CLI_CONFIG):
// one JSON object holding the broker address, the user name, the password
// and the TLS files, every key optional:
//   {"uri": "tcp://localhost:1883", "username": "operator", "password": "...",
//    "cafile": "ca.pem", "cert": "client.crt", "key": "client.key"}
// It holds a password, so it must be private to its owner: a file that its
// group or others may read, write or run is refused, as is an unknown key
// or a value that is not a string. Relative TLS paths are taken from the
// file's folder.
//
// Thread-safety: a plain value and a function reading one file.
#pragma once

#include <optional>
#include <string>

#include "util/Result.h"

namespace waryfox::cli {

struct OperatorFile {
  std::string path;  // where it was read from
  std::optional<std::string> uri;
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::string cafile;
  std::string certfile;
  std::string keyfile;
};

// Where the file is looked for: `named` ($WARYFOX_CLI_CONFIG) when it is not
// empty, else "<home>/.config/waryfox/cli.json"; "" without either.
std::string OperatorFilePath(const std::string& named, const std::string& home);

// Reads the file at `path`. A file that does not exist gives std::nullopt
// unless `must_exist`. Errors name the file and never hold its contents.
util::Result<std::optional<OperatorFile>> ReadOperatorFile(const std::string& path,
                                                           bool must_exist);

}  // namespace waryfox::cli
