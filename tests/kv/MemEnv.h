// MemEnv: an in-memory file system for the store tests that can fail the
// Nth write or flush, die at the Nth I/O (that one and every later one
// fails), and simulate a power cut: every write not yet flushed is dropped,
// or (torn) a random subset of them survives, each possibly cut short at a
// 512-byte boundary. A file whose directory was never flushed may vanish.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "kv/Env.h"

namespace waryfox::kv::testing {

class MemEnv : public Env {
 public:
  struct Write {
    uint64_t offset;
    std::vector<uint8_t> data;
  };
  struct FileData {
    std::vector<uint8_t> data;     // what reads see
    std::vector<uint8_t> durable;  // what survives a power cut
    std::vector<Write> pending;    // writes since the last flush, in order
  };

  util::Result<std::unique_ptr<File>> OpenFile(const std::string& path, bool writable, bool create,
                                               uint32_t mode) override;
  util::Status SyncDir(const std::string& dir) override;

  // Fails the nth WriteAt / Sync from now (1 = the next one); 0 disables.
  void FailWriteAt(int n) {
    std::lock_guard<std::mutex> l(mu_);
    fail_write_ = n;
  }
  void FailSyncAt(int n) {
    std::lock_guard<std::mutex> l(mu_);
    fail_sync_ = n;
  }
  // The nth write or flush from now and all I/O after it fail (the machine died).
  void DieAt(int n) {
    std::lock_guard<std::mutex> l(mu_);
    die_at_ = n;
  }
  // Counts of writes and flushes so far.
  int writes() {
    std::lock_guard<std::mutex> l(mu_);
    return writes_;
  }
  int syncs() {
    std::lock_guard<std::mutex> l(mu_);
    return syncs_;
  }

  // Loses what was not flushed. With tear, a random subset of the pending
  // writes survives, each cut at a random 512-byte boundary. Faults are reset.
  void PowerCut(bool tear, uint32_t seed);

  bool Exists(const std::string& path);
  std::vector<uint8_t> Contents(const std::string& path);
  void SetContents(const std::string& path, std::vector<uint8_t> bytes);

  // Shared with the files; public for MemFile.
  util::Status BeforeWrite();
  util::Status BeforeSync();
  std::mutex mu_;

 private:
  std::map<std::string, std::shared_ptr<FileData>> files_;
  std::map<std::string, bool> entry_durable_;
  int fail_write_ = 0, fail_sync_ = 0, die_at_ = 0;
  bool dead_ = false;
  int writes_ = 0, syncs_ = 0;
};

}  // namespace waryfox::kv::testing
