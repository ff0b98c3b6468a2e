// DB: an embedded transactional key/value store in one file, made of
// fixed-size pages (B+ trees of named buckets, two alternating meta pages and
// a freelist; the layout is described in docs/store-format.md). Any number of
// read transactions run alongside at most one write transaction. A read-write
// open takes an exclusive advisory lock on the file, a read-only open a
// shared one.
//
// Thread-safety: safe to use from any thread; transactions are per thread
// (see Tx). Close() refuses while transactions are open.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kv/Options.h"
#include "kv/Tx.h"
#include "util/Result.h"
#include "util/Status.h"

namespace waryfox::kv {

class DBImpl;

class DB {
 public:
  // Opens the store at path, creating it (with Options::mode) when missing
  // and not read-only. Waits for the file lock as Options describes.
  static util::Result<std::unique_ptr<DB>> Open(const std::string& path,
                                                const Options& options = {});
  ~DB();  // closes
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Starts a transaction. A write transaction waits while another is open.
  util::Result<Tx> Begin(bool writable);
  // Runs fn in a write transaction and commits when fn returns OK (rolls
  // back otherwise and returns fn's error).
  util::Status Update(const std::function<util::Status(Tx&)>& fn);
  // Runs fn in a read transaction.
  util::Status View(const std::function<util::Status(Tx&)>& fn);

  // Walks the whole file and lists every problem found (an empty list means
  // consistent): pages unreachable and not free, free and reachable, reached
  // twice, beyond the high-water mark, with a wrong id or type; keys out of
  // order; elements pointing outside their page; a damaged freelist.
  std::vector<std::string> Check();

  struct Stats {
    uint32_t page_size = 0;
    uint64_t tx_id = 0;          // of the last commit
    uint64_t page_count = 0;     // high-water mark
    uint64_t free_pages = 0;     // reusable now
    uint64_t pending_pages = 0;  // freed, waiting for readers to finish
    uint64_t open_readers = 0;
  };
  Stats GetStats();

  const std::string& path() const;
  bool read_only() const;
  // True once a commit failed while writing its meta page: the file may hold
  // either state, so this handle refuses write transactions; closing and
  // opening the file again picks whichever state is on disk.
  bool NeedsReopen();

  // Releases the file and its lock. Further calls fail. Refused (with an
  // error, the store staying open) while any transaction is open.
  util::Status Close();

 private:
  explicit DB(std::unique_ptr<DBImpl> impl);
  std::unique_ptr<DBImpl> impl_;
};

}  // namespace waryfox::kv
