// Env: the file system as the store sees it: open (and create) files and
// flush a directory. Env::Default() is the real POSIX file system; tests
// derive their own to fail the Nth write or flush or to drop unflushed writes.
//
// Thread-safety: implementations are safe to use from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "kv/File.h"
#include "util/Result.h"
#include "util/Status.h"

namespace waryfox::kv {

class Env {
 public:
  virtual ~Env() = default;

  // Opens path for reading (and writing when writable). With create, a missing
  // file is created with permission bits `mode`.
  virtual util::Result<std::unique_ptr<File>> OpenFile(const std::string& path, bool writable,
                                                       bool create, uint32_t mode) = 0;
  // Flushes the directory entry list of dir to stable storage.
  virtual util::Status SyncDir(const std::string& dir) = 0;

  // The process-wide POSIX file system.
  static Env* Default();
};

}  // namespace waryfox::kv
