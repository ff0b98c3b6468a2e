// Fuzz target for the store engine: the input is a whole store file. It is
// opened read-only and walked (every bucket, nested ones too), checked, then
// opened read-write and changed; nothing may crash, hang or read out of
// bounds, whatever the bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kv/DB.h"
#include "kv/Env.h"

namespace {

using namespace waryfox;

// One file in memory, shared by every open of it.
class MemFile : public kv::File {
 public:
  explicit MemFile(std::shared_ptr<std::vector<uint8_t>> data) : data_(std::move(data)) {}
  // Reads short at the end of the data: in a 10-byte file, 4 bytes asked for at offset 8 give 2.
  // An offset at or past the end gives 0, and returning early there keeps the unsigned subtraction
  // below from wrapping.
  util::Result<size_t> ReadAt(uint64_t offset, void* buf, size_t n) override {
    if (offset >= data_->size()) return size_t{0};
    size_t k = std::min<uint64_t>(n, data_->size() - offset);
    std::memcpy(buf, data_->data() + offset, k);
    return k;
  }
  util::Status WriteAt(uint64_t offset, const void* d, size_t n) override {
    // Bounds how far a write may grow the vector, since offsets can derive from the input. The
    // limit is 64 MiB: an end at 67108864 passes, one at 67108865 is an error.
    if (offset + n > (uint64_t{64} << 20)) return util::Status::Error("file too large");
    // Only ever grows the data. Writing 10 bytes at offset 200 of a 100-byte file makes it 210
    // long, with zeros in the gap.
    if (data_->size() < offset + n) data_->resize(offset + n);
    std::memcpy(data_->data() + offset, d, n);
    return util::Status::OK();
  }
  util::Status Sync() override { return util::Status::OK(); }
  util::Result<uint64_t> Size() override { return uint64_t(data_->size()); }
  util::Status Truncate(uint64_t size) override {
    data_->resize(size);
    return util::Status::OK();
  }
  // Grants every request without excluding anyone, so handles that are open together are not kept
  // apart.
  util::Result<bool> Lock(bool, bool) override { return true; }
  util::Status Unlock() override { return util::Status::OK(); }

 private:
  std::shared_ptr<std::vector<uint8_t>> data_;
};

class MemEnv : public kv::Env {
 public:
  explicit MemEnv(std::vector<uint8_t> bytes)
      : data_(std::make_shared<std::vector<uint8_t>>(std::move(bytes))) {}
  // Path, flags and mode are ignored: each call gives a new handle on the same bytes, so a later
  // open sees what an earlier one wrote.
  util::Result<std::unique_ptr<kv::File>> OpenFile(const std::string&, bool, bool,
                                                   uint32_t) override {
    return std::unique_ptr<kv::File>(new MemFile(data_));
  }
  util::Status SyncDir(const std::string&) override { return util::Status::OK(); }

 private:
  std::shared_ptr<std::vector<uint8_t>> data_;
};

// The root is walked at depth 0 and a bucket is entered only from depths below 8, so recursion
// ends at depth 8 even if damaged pages make a bucket contain itself. Buckets met at that depth go
// through Get like plain keys.
void Walk(const kv::Bucket& b, int depth, size_t* budget) {
  kv::Cursor c = b.NewCursor();
  for (bool ok = c.First(); ok && *budget > 0; ok = c.Next(), --*budget) {
    if (c.is_bucket() && depth < 8) {
      kv::Bucket nb = b.NestedBucket(c.key());
      if (nb) Walk(nb, depth + 1, budget);
    } else {
      (void)b.Get(c.key());
    }
  }
  // The body is empty because the aim is to move the cursor backwards, which takes other paths
  // than Next.
  for (bool ok = c.Last(); ok && *budget > 0; ok = c.Prev(), --*budget) {
  }
  (void)c.Seek("devices");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Works on a copy, as the read-write pass changes the bytes and the fuzzer's input must stay
  // untouched. The environment is declared before the databases that use it, so it outlives them.
  MemEnv env(std::vector<uint8_t>(data, data + size));
  kv::Options opts;
  opts.env = &env;
  opts.read_only = true;
  // A file that does not open is an ordinary outcome. The handle's scope ends with this statement,
  // so the read-only database is gone before the second open.
  if (auto db = kv::DB::Open("fuzz.db", opts); db.ok()) {
    size_t budget = 20000;
    (void)(*db)->View([&](kv::Tx& tx) {
      Walk(tx.Root(), 0, &budget);
      return util::Status::OK();
    });
    (void)(*db)->Check();
  }
  opts.read_only = false;
  if (auto db = kv::DB::Open("fuzz.db", opts); db.ok()) {
    (void)(*db)->Update([](kv::Tx& tx) {
      auto b = tx.CreateBucketIfNotExists("devices");
      if (!b.ok()) return b.status();
      kv::Cursor c = b->NewCursor();
      int i = 0;
      // Removes plain keys at even positions among the first 50 entries, at most 25, and moves the
      // same cursor on after each deletion. Nested buckets are left in place.
      for (bool ok = c.First(); ok && i < 50; ok = c.Next(), ++i) {
        if (i % 2 == 0 && !c.is_bucket()) (void)c.Delete();
      }
      // The key is the low byte of the sequence number repeated eight times, so 1 and 257 give the
      // same key and the later Put meets an existing entry.
      auto seq = b->NextSequence();
      if (!seq.ok()) return seq.status();
      (void)b->Put(std::string(8, char(*seq)), std::string(3000, 'v'));
      (void)tx.DeleteBucket("other");
      // The results of Put and DeleteBucket are dropped, so a refusal by either, such as for a
      // missing "other", does not turn the update into an error.
      return util::Status::OK();
    });
    (void)(*db)->Check();
  }
  return 0;
}
