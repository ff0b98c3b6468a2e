// File access for the daemon: whole-file reading for the small text files
// the service is given (its configuration, the site identifier), and the
// guarded open of the files it writes (the store, the log and its backups).
// Errors read like "open <path>: No such file or directory".
//
// Thread-safety: safe from any thread.
#pragma once

#include <sys/types.h>

#include <string>

#include "util/Result.h"

namespace waryfox::util {

// The whole contents of the file at `path`.
Result<std::string> ReadFile(const std::string& path);

// An open file descriptor and whether this open created the file.
struct OpenedFile {
  int fd = -1;
  bool created = false;
};

// Opens `path` with the open(2) `flags` (O_CLOEXEC is added) the way a
// trusted daemon opens its own files: a symlink at `path` is followed only
// when root or this process's effective user owns it, since anyone else who
// could plant it would steer the daemon's writes (or a new file) to a place
// of their choosing. Symlinks among the folders above are followed as usual.
// A file created by this call (with O_CREAT) gets exactly `mode`, whatever
// the umask. The error is the reason alone ("symlink owned by uid 65534 ...
// not followed", or the system's text); callers name the path.
Result<OpenedFile> OpenTrusted(const std::string& path, int flags, mode_t mode = 0);

}  // namespace waryfox::util
