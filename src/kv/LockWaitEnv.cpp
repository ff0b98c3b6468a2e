/*
 * Turns a blocking lock request into repeated non-blocking attempts that end at a time limit.
 * OpenFile wraps each file of the base file system in an object that passes everything but Lock
 * straight through. The wrapped files use the environment's clock, limit and flags through a plain
 * pointer, so the environment must outlive them.
 */
#include "kv/LockWaitEnv.h"

#include <chrono>
#include <utility>

namespace waryfox::kv {

class LockWaitFile : public File {
 public:
  LockWaitFile(std::unique_ptr<File> base, LockWaitEnv* env) : base_(std::move(base)), env_(env) {}

  util::Result<size_t> ReadAt(uint64_t offset, void* buf, size_t n) override {
    return base_->ReadAt(offset, buf, n);
  }
  util::Status WriteAt(uint64_t offset, const void* data, size_t n) override {
    return base_->WriteAt(offset, data, n);
  }
  util::Status Sync() override { return base_->Sync(); }
  util::Result<uint64_t> Size() override { return base_->Size(); }
  util::Status Truncate(uint64_t size) override { return base_->Truncate(size); }
  util::Status Unlock() override { return base_->Unlock(); }

  util::Result<bool> Lock(bool exclusive, bool wait) override {
    if (!wait) return base_->Lock(exclusive, false);
    util::Duration deadline = env_->clock_->Monotonic() + env_->limit_;
    for (bool first = true;; first = false) {
      auto got = base_->Lock(exclusive, false);
      // An error ends the wait just as success does; only a plain false is worth another attempt.
      if (!got.ok() || *got) return got;
      if (first) env_->Busy();
      // Tested after an attempt, so even a zero limit tries once. With a limit of 120 ms, attempts
      // fall near 0, 50, 100 and 150 ms, and the last one gives up.
      if (env_->clock_->Monotonic() >= deadline) {
        env_->timed_out_.store(true);
        return util::Status::Error("the file is in use by another process; gave up after " +
                                   util::FormatDuration(env_->limit_));
      }
      env_->clock_->SleepFor(std::chrono::milliseconds(50));
    }
  }

 private:
  std::unique_ptr<File> base_;
  LockWaitEnv* env_;
};

void LockWaitEnv::Busy() {
  // The exchange lets one caller alone see false, whichever file or thread it comes from.
  if (on_busy_ && !busy_told_.exchange(true)) on_busy_();
}

util::Result<std::unique_ptr<File>> LockWaitEnv::OpenFile(const std::string& path, bool writable,
                                                          bool create, uint32_t mode) {
  auto file = base_->OpenFile(path, writable, create, mode);
  if (!file.ok()) return file.status();
  return std::unique_ptr<File>(std::make_unique<LockWaitFile>(std::move(file).value(), this));
}

}  // namespace waryfox::kv
