// PosixEnv: the real file system behind Env::Default(): pread/pwrite,
// fdatasync, ftruncate and flock advisory locks. Files are opened with
// util::OpenTrusted: a symlink owned by neither root nor this process's user
// is not followed, and a file it creates gets exactly the given mode.
//
// Thread-safety: safe from any thread; a PosixFile's ReadAt may run
// concurrently with itself.
#pragma once

#include <memory>
#include <string>

#include "kv/Env.h"

namespace waryfox::kv {

class PosixEnv : public Env {
 public:
  util::Result<std::unique_ptr<File>> OpenFile(const std::string& path, bool writable, bool create,
                                               uint32_t mode) override;
  util::Status SyncDir(const std::string& dir) override;
};

}  // namespace waryfox::kv
