// LockWaitEnv: a file system whose files wait for the store file's lock only
// up to a limit (polling), so that a file held by another process (a
// running daemon, the store tool) gives a clear "in use" error instead of
// a wait without end. The first time a lock is found held, `on_busy` is
// called, so the waiting can be told once.
//
// Thread-safety: as the wrapped Env; the flags are atomic.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "kv/Env.h"
#include "util/Clock.h"

namespace waryfox::kv {

class LockWaitEnv : public Env {
 public:
  LockWaitEnv(Env* base, util::Duration limit, util::Clock* clock = util::Clock::System(),
              std::function<void()> on_busy = nullptr)
      : base_(base), limit_(limit), clock_(clock), on_busy_(std::move(on_busy)) {}

  util::Result<std::unique_ptr<File>> OpenFile(const std::string& path, bool writable, bool create,
                                               uint32_t mode) override;
  util::Status SyncDir(const std::string& dir) override { return base_->SyncDir(dir); }

  // Whether a lock wait ran out (the file is held by another process).
  bool timed_out() const { return timed_out_.load(); }

 private:
  friend class LockWaitFile;
  // Called by a file that found its lock held.
  void Busy();

  Env* base_;
  util::Duration limit_;
  util::Clock* clock_;
  std::function<void()> on_busy_;
  std::atomic<bool> busy_told_{false};
  std::atomic<bool> timed_out_{false};
};

}  // namespace waryfox::kv
