/*
 * Keeps two images of a file, the bytes reads see and the bytes a power cut leaves, and copies the
 * first over the second on Sync. Handles opened on one path share a FileData, so each sees the
 * other's writes at once. WriteAt, Sync and SyncDir first ask BeforeWrite or BeforeSync, which
 * count the call and may fail it. Those two lock mu_ themselves and the mutex is not recursive, so
 * they must return before the caller locks it.
 */
#include "MemEnv.h"

#include <algorithm>
#include <cstring>

namespace waryfox::kv::testing {

namespace {

class MemFile : public File {
 public:
  MemFile(MemEnv* env, std::shared_ptr<MemEnv::FileData> f, bool writable)
      : env_(env), f_(std::move(f)), writable_(writable) {}

  util::Result<size_t> ReadAt(uint64_t offset, void* buf, size_t n) override {
    std::lock_guard<std::mutex> l(env_->mu_);
    // Also keeps the unsigned subtraction below from wrapping when offset lies past the end.
    if (offset >= f_->data.size()) return size_t{0};
    size_t k = std::min<uint64_t>(n, f_->data.size() - offset);
    std::memcpy(buf, f_->data.data() + offset, k);
    return k;
  }
  util::Status WriteAt(uint64_t offset, const void* data, size_t n) override {
    if (!writable_) return util::Status::Error("read-only file");
    // Runs before the data is touched, so a failed write leaves no bytes behind.
    if (auto st = env_->BeforeWrite(); !st.ok()) return st;
    std::lock_guard<std::mutex> l(env_->mu_);
    if (f_->data.size() < offset + n) f_->data.resize(offset + n);
    std::memcpy(f_->data.data() + offset, data, n);
    const auto* p = static_cast<const uint8_t*>(data);
    f_->pending.push_back({offset, std::vector<uint8_t>(p, p + n)});
    return util::Status::OK();
  }
  util::Status Sync() override {
    if (auto st = env_->BeforeSync(); !st.ok()) return st;
    std::lock_guard<std::mutex> l(env_->mu_);
    f_->durable = f_->data;
    f_->pending.clear();
    return util::Status::OK();
  }
  util::Result<uint64_t> Size() override {
    std::lock_guard<std::mutex> l(env_->mu_);
    return uint64_t(f_->data.size());
  }
  util::Status Truncate(uint64_t size) override {
    std::lock_guard<std::mutex> l(env_->mu_);
    // The durable image keeps its old length until the next Sync, so a power cut before that
    // undoes the truncation.
    f_->data.resize(size);
    return util::Status::OK();
  }
  util::Result<bool> Lock(bool, bool) override { return true; }
  util::Status Unlock() override { return util::Status::OK(); }

 private:
  MemEnv* env_;
  std::shared_ptr<MemEnv::FileData> f_;
  bool writable_;
};

}  // namespace

util::Result<std::unique_ptr<File>> MemEnv::OpenFile(const std::string& path, bool writable,
                                                     bool create, uint32_t) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = files_.find(path);
  if (it == files_.end()) {
    if (!create) return util::Status::Error("open: No such file or directory");
    it = files_.emplace(path, std::make_shared<FileData>()).first;
    entry_durable_[path] = false;
  }
  return std::unique_ptr<File>(new MemFile(this, it->second, writable));
}

util::Status MemEnv::SyncDir(const std::string&) {
  if (auto st = BeforeSync(); !st.ok()) return st;
  std::lock_guard<std::mutex> l(mu_);
  for (auto& [path, durable] : entry_durable_) durable = true;
  return util::Status::OK();
}

util::Status MemEnv::BeforeWrite() {
  std::lock_guard<std::mutex> l(mu_);
  ++writes_;
  // Writes and flushes count down the same die_at_: with 3, the sequence write, flush, write dies
  // at the second write. Once dead_ is set the counters stand still.
  if (dead_ || (die_at_ > 0 && --die_at_ == 0)) {
    dead_ = true;
    return util::Status::Error("write: Input/output error");
  }
  if (fail_write_ > 0 && --fail_write_ == 0)
    return util::Status::Error("write: No space left on device");
  return util::Status::OK();
}

util::Status MemEnv::BeforeSync() {
  std::lock_guard<std::mutex> l(mu_);
  ++syncs_;
  if (dead_ || (die_at_ > 0 && --die_at_ == 0)) {
    dead_ = true;
    return util::Status::Error("fdatasync: Input/output error");
  }
  if (fail_sync_ > 0 && --fail_sync_ == 0)
    return util::Status::Error("fdatasync: Input/output error");
  return util::Status::OK();
}

void MemEnv::PowerCut(bool tear, uint32_t seed) {
  std::lock_guard<std::mutex> l(mu_);
  std::mt19937 rng(seed);
  for (auto it = files_.begin(); it != files_.end();) {
    FileData& f = *it->second;
    // Without tear an unflushed entry is always lost, with tear in about half the cases. An open
    // handle still owns its FileData but is cut off from the path.
    if (!entry_durable_[it->first] && (!tear || rng() % 2 == 0)) {
      // Goes first because the key it reads lives in the files_ node erased next.
      entry_durable_.erase(it->first);
      it = files_.erase(it);
      continue;
    }
    std::vector<uint8_t> img = f.durable;
    if (tear) {
      for (const Write& w : f.pending) {
        if (rng() % 2 == 0) continue;
        size_t keep = w.data.size();
        // Half of the surviving writes are cut to whole sectors. For 1300 bytes, 1300 / 512 + 1 is
        // 3, so 0, 512 or 1024 bytes remain.
        if (rng() % 2 == 0) keep = std::min<size_t>(keep, (rng() % (keep / 512 + 1)) * 512);
        // If an earlier write was dropped, the gap before this one reads as zeros.
        if (img.size() < w.offset + keep) img.resize(w.offset + keep);
        std::memcpy(img.data() + w.offset, w.data.data(), keep);
      }
    }
    f.data = img;
    f.durable = img;
    f.pending.clear();
    ++it;
  }
  fail_write_ = fail_sync_ = die_at_ = 0;
  dead_ = false;
}

bool MemEnv::Exists(const std::string& path) {
  std::lock_guard<std::mutex> l(mu_);
  return files_.count(path) != 0;
}

std::vector<uint8_t> MemEnv::Contents(const std::string& path) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = files_.find(path);
  return it == files_.end() ? std::vector<uint8_t>() : it->second->data;
}

void MemEnv::SetContents(const std::string& path, std::vector<uint8_t> bytes) {
  std::lock_guard<std::mutex> l(mu_);
  auto& f = files_[path];
  if (!f) f = std::make_shared<FileData>();
  f->data = bytes;
  f->durable = std::move(bytes);
  f->pending.clear();
  entry_durable_[path] = true;
}

}  // namespace waryfox::kv::testing
