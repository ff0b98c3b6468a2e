// LockWaitEnv: the file system of the store tool. Files opened through it
// wait for the store file's lock only up to a limit (polling), so a file held
// by a running daemon gives a clear "in use" error instead of a hang.
//
// Thread-safety: as the wrapped Env; the in-use flag is atomic.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "kv/Env.h"
#include "util/Clock.h"

namespace waryfox::tools {

class LockWaitEnv : public kv::Env {
 public:
  LockWaitEnv(kv::Env* base, util::Duration limit, util::Clock* clock = util::Clock::System())
      : base_(base), limit_(limit), clock_(clock) {}

  util::Result<std::unique_ptr<kv::File>> OpenFile(const std::string& path, bool writable,
                                                   bool create, uint32_t mode) override;
  util::Status SyncDir(const std::string& dir) override { return base_->SyncDir(dir); }

  // Whether a lock wait ran out (the file is held by another process).
  bool timed_out() const { return timed_out_.load(); }

 private:
  friend class LockWaitFile;
  kv::Env* base_;
  util::Duration limit_;
  util::Clock* clock_;
  std::atomic<bool> timed_out_{false};
};

}  // namespace waryfox::tools
