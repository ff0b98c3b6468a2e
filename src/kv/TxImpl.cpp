/*
 * Runs one transaction against its own copy of the meta record. Pages read are cached, new pages
 * collect in dirty, and Commit turns the changed buckets into pages, writes a fresh freelist and
 * passes the whole to DBImpl. Every failure inside the commit steps goes through Rollback, which
 * also serves the destructor of a transaction still open.
 */
#include "kv/TxImpl.h"

#include <cstring>

#include "kv/DBImpl.h"
#include "kv/Format.h"

namespace waryfox::kv {

TxImpl::TxImpl(DBImpl* db, bool writable, const Meta& meta)
    : db(db), writable(writable), meta(meta), page_size(db->page_size()) {
  root = NewBucket(meta.root, meta.sequence, nullptr);
}

TxImpl::~TxImpl() {
  if (open) Rollback();
}

util::Result<const Page*> TxImpl::GetPage(uint64_t pgid) {
  if (auto it = pages_.find(pgid); it != pages_.end()) return it->second.get();
  auto page = db->ReadPage(pgid, meta.hwm);
  if (!page.ok()) return page.status();
  if (!(*page)->is_leaf() && !(*page)->is_branch()) {
    return util::Status::Error("page " + std::to_string(pgid) + ": not a branch or leaf page");
  }
  // The cache holds the reference that keeps this raw pointer valid for the transaction's life.
  const Page* p = page->get();
  pages_.emplace(pgid, std::move(*page));
  return p;
}

util::Result<uint64_t> TxImpl::Allocate(uint64_t n, uint8_t** buf) {
  if (n == 0 || n > (uint64_t{1} << 32)) return util::Status::Error("bad page count");
  uint64_t id = db->AllocateFree(n);
  if (id == 0) {
    // No free run was found, so the file grows: with hwm 10 and n 3 the pages are 10 to 12 and hwm
    // becomes 13.
    id = meta.hwm;
    meta.hwm += n;
  }
  auto& b = dirty[id];
  b.assign(size_t(n) * page_size, 0);
  *buf = b.data();
  return id;
}

util::Status TxImpl::Free(uint64_t pgid, uint32_t overflow) {
  return db->FreePages(meta.txid + 1, pgid, uint64_t(overflow) + 1);
}

Node* TxImpl::NewNode(BucketImpl* bucket, bool leaf, Node* parent) {
  // A deque does not move its elements when it grows at the end, so earlier Node pointers stay
  // valid.
  nodes_.emplace_back(bucket, leaf, parent);
  return &nodes_.back();
}

BucketImpl* TxImpl::NewBucket(uint64_t r, uint64_t sequence, PageRef inline_page) {
  buckets_.emplace_back(this, r, sequence, std::move(inline_page));
  return &buckets_.back();
}

util::Status TxImpl::Commit() {
  if (!open) return util::Status::Error("transaction closed");
  if (!writable) return util::Status::Error("transaction not writable");
  auto fail = [this](util::Status st) {
    Rollback();
    return st;
  };
  if (auto st = root->Rebalance(); !st.ok()) return fail(st);
  if (auto st = root->Spill(); !st.ok()) return fail(st);
  // Read after Spill, since spilling may give the root bucket a new page.
  meta.root = root->root;
  meta.sequence = root->sequence;

  // The freelist is rewritten at every commit; the old one's pages are freed.
  if (meta.freelist != kNoFreelist) {
    auto old = db->ReadPage(meta.freelist, meta.hwm);
    if (!old.ok()) return fail(util::Status::Wrap("freelist", old.status()));
    if (auto st = Free(meta.freelist, (*old)->overflow()); !st.ok()) return fail(st);
  }
  auto bytes_for = [](uint64_t n) { return kPageHeaderSize + 8 * n + (n >= 0xFFFF ? 8 : 0); };
  const uint64_t estimate = db->FreelistIds().size();
  const uint64_t pages = (bytes_for(estimate) + page_size - 1) / page_size;
  uint8_t* buf = nullptr;
  auto fl = Allocate(pages, &buf);
  if (!fl.ok()) return fail(fl.status());
  // Read again because Allocate may have changed the list; it must not have outgrown the estimate
  // that sized the buffer.
  const std::vector<uint64_t> ids = db->FreelistIds();
  PutLe64(buf, *fl);
  PutLe16(buf + 8, kFreelistPage);
  PutLe32(buf + 12, uint32_t(pages - 1));
  uint8_t* out = buf + kPageHeaderSize;
  // The count field has 16 bits: from 65535 ids on it holds 0xFFFF and the real count comes first
  // in the body.
  if (ids.size() >= 0xFFFF) {
    PutLe16(buf + 10, 0xFFFF);
    PutLe64(out, ids.size());
    out += 8;
  } else {
    PutLe16(buf + 10, uint16_t(ids.size()));
  }
  for (uint64_t id : ids) {
    PutLe64(out, id);
    out += 8;
  }
  meta.freelist = *fl;

  if (auto st = db->WriteCommit(this); !st.ok()) return fail(st);
  // Raised only after the write succeeded, because Free and Rollback both name this transaction as
  // txid + 1.
  meta.txid += 1;
  open = false;
  db->EndTx(this);
  return util::Status::OK();
}

void TxImpl::Rollback() {
  if (!open) return;
  open = false;
  if (writable) db->RollbackFreelist(meta.txid + 1);
  db->EndTx(this);
}

}  // namespace waryfox::kv
