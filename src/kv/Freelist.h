// Freelist: the pages the file holds but no longer uses. Pages freed by a
// write transaction stay pending until no open reader can still see them;
// then Release makes them free for reuse. The write transaction's own
// allocations and frees can be undone by Rollback. Internal to the engine.
//
// Thread-safety: not synchronised; the DB guards it with its mutex.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <unordered_set>
#include <vector>

#include "util/Status.h"

namespace waryfox::kv {

class Freelist {
 public:
  // Replaces the contents with these free pages (all reusable).
  util::Status Load(const std::vector<uint64_t>& ids);
  // Takes n consecutive free pages and returns the first; 0 when there is
  // no such run.
  uint64_t Allocate(uint64_t n);
  // Records pages first .. first+n-1 as freed by transaction txid.
  util::Status Free(uint64_t txid, uint64_t first, uint64_t n);
  // Frees for reuse the pages of every transaction with id <= txid.
  void Release(uint64_t txid);
  // Undoes the allocations since the last Commit and the frees of txid.
  void Rollback(uint64_t txid);
  // Keeps the allocations and frees made since the last Commit.
  void Commit() { allocated_.clear(); }

  // Free and pending pages, ascending: what the freelist page records.
  std::vector<uint64_t> All() const;
  size_t free_count() const { return free_.size(); }
  size_t pending_count() const { return pending_set_.size(); }

 private:
  std::set<uint64_t> free_;
  std::map<uint64_t, std::vector<uint64_t>> pending_;  // by freeing transaction
  std::unordered_set<uint64_t> pending_set_;
  std::vector<uint64_t> allocated_;  // taken from free_ since the last Commit
};

}  // namespace waryfox::kv
