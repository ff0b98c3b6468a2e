// DBImpl: the open store file: the current meta, the freelist, the open
// readers, the page cache, and the commit's I/O (pages, flush, meta, flush).
// Internal to the store engine; kv::DB wraps it.
//
// Thread-safety: safe from any thread. mu_ guards the meta, the freelist
// and the reader list; writer_mu_ is held for the whole life of the one
// write transaction; cache_mu_ guards the page cache.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "kv/DB.h"
#include "kv/Env.h"
#include "kv/Freelist.h"
#include "kv/Meta.h"
#include "kv/Options.h"
#include "kv/Page.h"
#include "util/Mutex.h"
#include "util/Result.h"
#include "util/Status.h"

namespace waryfox::kv {

class TxImpl;

class DBImpl {
 public:
  static util::Result<std::unique_ptr<DBImpl>> Open(const std::string& path, const Options& opts);
  ~DBImpl();

  util::Result<std::unique_ptr<TxImpl>> Begin(bool writable);
  // Called once by every transaction as it ends.
  void EndTx(TxImpl* tx);

  // A checked page of the snapshot with high-water mark hwm.
  util::Result<PageRef> ReadPage(uint64_t id, uint64_t hwm);

  // Freelist operations of the write transaction.
  uint64_t AllocateFree(uint64_t n);
  util::Status FreePages(uint64_t txid, uint64_t first, uint64_t n);
  std::vector<uint64_t> FreelistIds();
  void RollbackFreelist(uint64_t txid);
  // Writes the transaction's pages and its meta (with the commit order that
  // keeps the previous state intact) and makes the new state current.
  util::Status WriteCommit(TxImpl* tx);

  std::vector<std::string> Check();
  DB::Stats GetStats();
  util::Status Close();

  const std::string& path() const { return path_; }
  bool read_only() const { return opts_.read_only; }
  bool NeedsReopen() {
    util::MutexLock l(&mu_);
    return !broken_.ok();
  }
  uint32_t page_size() const { return page_size_; }

 private:
  DBImpl() = default;
  util::Status Init(uint32_t page_size);
  util::Status LoadMeta(uint64_t file_size);
  // Both meta pages as they would be for page size ps, each with why it
  // cannot be used (OK when it can); io holds a read error.
  struct ReadMetas {
    Meta metas[2];
    util::Status errs[2];
    util::Status io;
  };
  ReadMetas ReadMetasAt(uint32_t ps, uint64_t file_size);
  // What Check reports about the meta pages: one that cannot be used, and an
  // older one whose transaction id is not one below the newest.
  std::vector<std::string> MetaProblems();
  util::Status LoadFreelist() REQUIRES(mu_);
  util::Status TakeLock();
  void CachePut(uint64_t id, PageRef page);

  std::string path_;
  Options opts_;
  Env* env_ = nullptr;
  util::Clock* clock_ = nullptr;
  std::unique_ptr<File> file_;
  uint32_t page_size_ = 0;

  util::Mutex writer_mu_;
  util::Mutex mu_;
  Meta meta_ GUARDED_BY(mu_);
  std::multiset<uint64_t> readers_ GUARDED_BY(mu_);
  Freelist freelist_ GUARDED_BY(mu_);
  bool writer_open_ GUARDED_BY(mu_) = false;
  // Set when a commit failed after it began writing the meta page: the
  // file may hold either state, so no further write is safe until reopened.
  util::Status broken_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;

  util::Mutex cache_mu_;
  std::unordered_map<uint64_t, PageRef> cache_ GUARDED_BY(cache_mu_);
  size_t cache_bytes_ GUARDED_BY(cache_mu_) = 0;
};

}  // namespace waryfox::kv
