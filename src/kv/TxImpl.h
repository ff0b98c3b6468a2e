// TxImpl: the state of one transaction: its snapshot (meta), the pages it
// has read, and for a write transaction its nodes, buckets, allocations and
// the commit. Internal to the store engine.
//
// Thread-safety: belongs to one thread.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kv/BucketImpl.h"
#include "kv/Meta.h"
#include "kv/Node.h"
#include "kv/Page.h"
#include "util/Result.h"
#include "util/Status.h"

namespace waryfox::kv {

class DBImpl;

class TxImpl {
 public:
  TxImpl(DBImpl* db, bool writable, const Meta& meta);
  ~TxImpl();

  // A branch or leaf page of this snapshot.
  util::Result<const Page*> GetPage(uint64_t pgid);
  // n consecutive new pages for the commit; returns the first page number
  // and the zeroed buffer the caller fills.
  util::Result<uint64_t> Allocate(uint64_t n, uint8_t** buf);
  util::Status Free(uint64_t pgid, uint32_t overflow);

  Node* NewNode(BucketImpl* bucket, bool leaf, Node* parent);
  BucketImpl* NewBucket(uint64_t root, uint64_t sequence, PageRef inline_page);

  util::Status Commit();
  void Rollback();

  DBImpl* db;
  bool writable;
  bool open = true;
  Meta meta;  // a write transaction updates root, hwm and freelist as it commits
  uint32_t page_size;
  BucketImpl* root = nullptr;
  // Pages allocated by this write transaction, by first page number.
  std::map<uint64_t, std::vector<uint8_t>> dirty;
  // Pages read into nodes so far: a page met a second time (two parents
  // refer to it in a damaged file) is an error, not a second node.
  std::unordered_set<uint64_t> node_pages;

 private:
  std::unordered_map<uint64_t, PageRef> pages_;
  std::deque<Node> nodes_;
  std::deque<BucketImpl> buckets_;
};

}  // namespace waryfox::kv
