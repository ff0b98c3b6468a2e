/*
 * Opens and locks the store file, picks the newer usable meta page, and hands out transactions
 * that each start from a copy of that meta. Readers register the transaction id they see, which
 * holds back the reuse of pages freed later; a writer holds writer_mu_ from Begin to EndTx. A
 * commit writes its pages, flushes, writes the meta into the other slot, flushes again, and only
 * then changes the meta in memory. Pages are read through a cache with its own mutex, so page
 * reads do not contend for mu_.
 */
#include "kv/DBImpl.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "kv/Checker.h"
#include "kv/Format.h"
#include "kv/TxImpl.h"

namespace waryfox::kv {

namespace {

// The fallback also covers a failed sysconf, whose -1 lies below the minimum.
uint32_t SystemPageSize() {
  long ps = sysconf(_SC_PAGESIZE);
  if (ps < long(kMinPageSize) || ps > long(kMaxPageSize) || !IsPowerOfTwo(uint64_t(ps))) {
    return 4096;
  }
  return uint32_t(ps);
}

// Gives "a" for "a/b.db", "." for "b.db" and "/" for "/b.db", where cutting at the slash would
// leave an empty name.
std::string DirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool SanePageSize(uint32_t ps) {
  return ps >= kMinPageSize && ps <= kMaxPageSize && IsPowerOfTwo(ps);
}
}  // namespace

DBImpl::~DBImpl() { (void)Close(); }

util::Result<std::unique_ptr<DBImpl>> DBImpl::Open(const std::string& path, const Options& opts) {
  std::unique_ptr<DBImpl> db(new DBImpl());
  db->path_ = path;
  db->opts_ = opts;
  db->env_ = opts.env != nullptr ? opts.env : Env::Default();
  db->clock_ = opts.clock != nullptr ? opts.clock : util::Clock::System();
  auto file = db->env_->OpenFile(path, !opts.read_only, !opts.read_only, opts.mode);
  if (!file.ok()) return util::Status::Wrap("open " + path, file.status());
  db->file_ = std::move(*file);
  // The lock comes before the size is read: an empty file is about to be initialised, and two
  // writers that both saw it empty would overwrite each other.
  if (auto st = db->TakeLock(); !st.ok()) return util::Status::Wrap("lock " + path, st);

  auto size = db->file_->Size();
  if (!size.ok()) return util::Status::Wrap("size of " + path, size.status());
  if (*size == 0 && !opts.read_only) {
    uint32_t ps = opts.page_size != 0 ? opts.page_size : SystemPageSize();
    if (!SanePageSize(ps))
      return util::Status::Error("unsupported page size " + std::to_string(ps));
    if (auto st = db->Init(ps); !st.ok()) return util::Status::Wrap("initialise " + path, st);
    // LoadMeta checks the metas against the file size, so the size from before Init (0) must not
    // be passed on.
    size = db->file_->Size();
    if (!size.ok()) return util::Status::Wrap("size of " + path, size.status());
  }
  if (auto st = db->LoadMeta(*size); !st.ok()) return util::Status::Wrap(path, st);
  // A read-only handle refuses write transactions and so allocates no pages; it does without the
  // freelist.
  if (!opts.read_only) {
    util::MutexLock l(&db->mu_);
    if (auto st = db->LoadFreelist(); !st.ok()) return util::Status::Wrap(path, st);
  }
  return db;
}

util::Status DBImpl::TakeLock() {
  const bool exclusive = !opts_.read_only;
  if (!opts_.read_only || opts_.lock_timeout <= util::Duration::zero()) {
    auto r = file_->Lock(exclusive, true);
    if (!r.ok()) return r.status();
    return util::Status::OK();
  }
  // Tries, then sleeps at most 50 ms or whatever time is left. A timeout of 120 ms sleeps 50, 50
  // and 20 ms and makes one last try before giving up.
  const util::Duration deadline = clock_->Monotonic() + opts_.lock_timeout;
  for (;;) {
    auto r = file_->Lock(exclusive, false);
    if (!r.ok()) return r.status();
    if (*r) return util::Status::OK();
    util::Duration left = deadline - clock_->Monotonic();
    if (left <= util::Duration::zero())
      return util::Status::Error("timeout waiting for the file lock");
    clock_->SleepFor(std::min<util::Duration>(left, std::chrono::milliseconds(50)));
  }
}

// Builds the four first pages in one buffer: metas in 0 and 1, an empty freelist in 2, an empty
// leaf as the root in 3. That makes the high-water mark 4, the first id not in use.
util::Status DBImpl::Init(uint32_t ps) {
  std::vector<uint8_t> buf(size_t(ps) * 4, 0);
  for (uint64_t i = 0; i < 2; ++i) {
    Meta m;
    m.magic = kMagic;
    m.version = kVersion;
    m.page_size = ps;
    m.root = 3;
    m.sequence = 0;
    m.freelist = 2;
    m.hwm = 4;
    // The metas differ in transaction id, so page 1 (id 1) is the current one and the first
    // commit, id 2, goes to page 0.
    m.txid = i;
    m.Encode(buf.data() + i * ps, i);
  }
  uint8_t* fl = buf.data() + 2 * size_t(ps);
  PutLe64(fl, 2);
  PutLe16(fl + 8, kFreelistPage);
  uint8_t* leaf = buf.data() + 3 * size_t(ps);
  PutLe64(leaf, 3);
  PutLe16(leaf + 8, kLeafPage);
  if (auto st = file_->WriteAt(0, buf.data(), buf.size()); !st.ok()) return st;
  if (auto st = file_->Sync(); !st.ok()) return st;
  // Syncing the file does not cover its name; the directory is synced so that a newly created file
  // is still found after a crash.
  return env_->SyncDir(DirOf(path_));
}

util::Status DBImpl::LoadMeta(uint64_t file_size) {
  if (file_size < kMinFileSize) {
    return util::Status::Error("not a store file: only " + std::to_string(file_size) + " bytes");
  }
  std::vector<uint8_t> head(kMinFileSize);
  auto n = file_->ReadAt(0, head.data(), head.size());
  if (!n.ok()) return n.status();
  if (*n < head.size()) return util::Status::Error("short read of the first page");
  uint32_t ps = SystemPageSize();
  Meta m0 = Meta::Decode(head.data());
  // Meta 0 sits at offset 0 whatever the page size, so it can be read first and its recorded page
  // size then tells where meta 1 begins.
  if (m0.Validate().ok() && SanePageSize(m0.page_size)) {
    ps = m0.page_size;
  } else {
    // Meta 0 is damaged: find meta 1 at whichever page size it records for
    // its own offset.
    for (uint32_t size = kMinPageSize; size <= kMaxPageSize; size *= 2) {
      ReadMetas metas = ReadMetasAt(size, file_size);
      if (!metas.io.ok()) return metas.io;
      // If no size yields a usable meta 1, ps stays at the system page size and the read below
      // decides.
      if (metas.errs[1].ok()) {
        ps = size;
        break;
      }
    }
  }

  ReadMetas metas = ReadMetasAt(ps, file_size);
  if (!metas.io.ok()) return metas.io;
  // Prefers the higher transaction id, but a damaged page may hold any number, so the choice is
  // checked and may switch. With 8 in page 0 and 7 in page 1, a broken page 0 leads back to 7, the
  // state before the last commit.
  int pick = metas.metas[1].txid > metas.metas[0].txid ? 1 : 0;
  if (!metas.errs[pick].ok()) pick = 1 - pick;
  if (!metas.errs[pick].ok()) {
    return util::Status::Error("no valid meta page (page 0: " + metas.errs[0].message() +
                               "; page 1: " + metas.errs[1].message() + ")");
  }
  page_size_ = ps;
  util::MutexLock l(&mu_);
  meta_ = metas.metas[pick];
  return util::Status::OK();
}

// A read error ends the whole call through io, while a page that is short or invalid only sets its
// own entry in errs, so the other meta can still be used.
DBImpl::ReadMetas DBImpl::ReadMetasAt(uint32_t ps, uint64_t file_size) {
  ReadMetas out;
  for (int i = 0; i < 2; ++i) {
    std::vector<uint8_t> buf(80);
    auto r = file_->ReadAt(uint64_t(i) * ps, buf.data(), buf.size());
    if (!r.ok()) {
      out.io = r.status();
      return out;
    }
    if (*r < buf.size()) {
      out.errs[i] = util::Status::Error("missing");
      continue;
    }
    out.metas[i] = Meta::Decode(buf.data());
    out.errs[i] = out.metas[i].ValidateFor(ps, file_size);
    if (out.errs[i].ok() && Le16(buf.data() + 8) != kMetaPage)
      out.errs[i] = util::Status::Error("not a meta page");
    if (out.errs[i].ok() && Le64(buf.data()) != uint64_t(i))
      out.errs[i] = util::Status::Error("header holds page id " + std::to_string(Le64(buf.data())));
  }
  return out;
}

std::vector<std::string> DBImpl::MetaProblems() {
  std::vector<std::string> problems;
  auto size = file_->Size();
  if (!size.ok()) return {"size of the file: " + size.status().message()};
  ReadMetas m = ReadMetasAt(page_size_, *size);
  if (!m.io.ok()) return {"reading the meta pages: " + m.io.message()};
  for (int i = 0; i < 2; ++i) {
    if (!m.errs[i].ok())
      problems.push_back("meta page " + std::to_string(i) + " is unusable: " + m.errs[i].message());
  }
  if (m.errs[0].ok() && m.errs[1].ok()) {
    int newer = m.metas[1].txid > m.metas[0].txid ? 1 : 0;
    const Meta& n = m.metas[newer];
    const Meta& o = m.metas[1 - newer];
    // Commits alternate between the slots, so 8 beside 7 is right and 8 beside 5 is reported. The
    // test for zero keeps n.txid - 1 from wrapping.
    if (n.txid == 0 || o.txid != n.txid - 1) {
      problems.push_back("meta page " + std::to_string(1 - newer) + ": transaction id " +
                         std::to_string(o.txid) + " is not one below the newest, " +
                         std::to_string(n.txid));
    }
  }
  return problems;
}

util::Status DBImpl::LoadFreelist() {
  if (meta_.freelist == kNoFreelist) {
    // No freelist stored: every page below the high-water mark that no tree
    // reaches is free.
    TxImpl tx(this, false, meta_);
    Checker checker(&tx);
    checker.Walk();
    // This transaction was built here and never entered readers_, so it is marked closed by hand;
    // EndTx would lock mu_, which the caller already holds.
    tx.open = false;
    if (!checker.problems().empty()) {
      return util::Status::Error("cannot rebuild the freelist: " + checker.problems().front());
    }
    // Pages past the last one in use are not needed: the high-water mark
    // comes down to it, so that a file claiming a huge size (a sparse one)
    // costs what it holds, not what it claims. The free pages are those
    // below it that no tree reaches.
    std::vector<uint64_t> used(checker.reachable().begin(), checker.reachable().end());
    std::sort(used.begin(), used.end());
    std::vector<uint64_t> ids;
    // Collects the gaps between used pages, starting after the two metas. For used pages 3, 4 and
    // 7 the free ids are 2, 5 and 6, and next ends at 8, the new high-water mark. The max keeps
    // next from falling below 2 if the set holds a smaller id.
    uint64_t next = 2;
    for (uint64_t id : used) {
      for (; next < id; ++next) ids.push_back(next);
      next = std::max(next, id + 1);
    }
    // Changes only the meta in memory; the file keeps its old mark until a commit writes a new
    // meta.
    meta_.hwm = next;
    return freelist_.Load(ids);
  }
  auto page = ReadPage(meta_.freelist, meta_.hwm);
  if (!page.ok()) return util::Status::Wrap("freelist", page.status());
  if ((*page)->flags() != kFreelistPage) {
    return util::Status::Error("freelist: page " + std::to_string(meta_.freelist) +
                               " is not a freelist page");
  }
  // Ids 0 and 1 are the metas, and handing one out as free would let a commit overwrite it. Ids
  // from the high-water mark up are not part of the store yet.
  for (uint64_t id : (*page)->free_ids()) {
    if (id < 2 || id >= meta_.hwm) {
      return util::Status::Error("freelist: page " + std::to_string(id) + " out of range");
    }
  }
  if (auto st = freelist_.Load((*page)->free_ids()); !st.ok())
    return util::Status::Wrap("freelist", st);
  return util::Status::OK();
}

util::Result<std::unique_ptr<TxImpl>> DBImpl::Begin(bool writable) NO_THREAD_SAFETY_ANALYSIS {
  if (writable) {
    if (opts_.read_only) return util::Status::Error("database opened read-only");
    // Taken before mu_, so a waiting writer does not block readers. A successful Begin returns
    // with it locked, which is why the error path below must unlock it and why the thread analysis
    // is switched off.
    writer_mu_.Lock();  // held until EndTx
    util::MutexLock l(&mu_);
    util::Status err;
    if (closed_) err = util::Status::Error("database closed");
    if (err.ok() && !broken_.ok()) err = broken_;
    // The next commit would wrap the id to 0, and LoadMeta would then take the older meta for the
    // newer one.
    if (err.ok() && meta_.txid == ~uint64_t{0}) {
      err = util::Status::Error(
          "transaction id exhausted: the file holds the largest one and takes no further commit");
    }
    if (!err.ok()) {
      writer_mu_.Unlock();
      return err;
    }
    // Pages freed by commits that no open reader can see become reusable.
    freelist_.Release(readers_.empty() ? ~uint64_t{0} : *readers_.begin());
    writer_open_ = true;
    return std::make_unique<TxImpl>(this, true, meta_);
  }
  util::MutexLock l(&mu_);
  if (closed_) return util::Status::Error("database closed");
  // Registered under the same lock that guards the copy of meta_, so no writer can release this
  // snapshot's pages in between. Several readers may hold the same id, hence the multiset.
  readers_.insert(meta_.txid);
  return std::make_unique<TxImpl>(this, false, meta_);
}

void DBImpl::EndTx(TxImpl* tx) NO_THREAD_SAFETY_ANALYSIS {
  if (tx->writable) {
    {
      util::MutexLock l(&mu_);
      // Cleared before writer_mu_ is released; afterwards the next writer may already have set it
      // to true, and this would undo that.
      writer_open_ = false;
    }
    writer_mu_.Unlock();
    return;
  }
  util::MutexLock l(&mu_);
  // Erases through the iterator to drop one entry; erasing by value would also remove other
  // readers of the same snapshot.
  if (auto it = readers_.find(tx->meta.txid); it != readers_.end()) readers_.erase(it);
}

// Pages 0 and 1 are refused because the metas are read by ReadMetasAt. The cache lock is not held
// during the file read, so two threads may load the same page; the later CachePut replaces the
// earlier copy.
util::Result<PageRef> DBImpl::ReadPage(uint64_t id, uint64_t hwm) {
  if (id < 2 || id >= hwm) {
    return util::Status::Error("page " + std::to_string(id) + " out of range (high-water mark " +
                               std::to_string(hwm) + ")");
  }
  {
    util::MutexLock l(&cache_mu_);
    if (auto it = cache_.find(id); it != cache_.end()) {
      // The cached copy may have been checked against another snapshot's mark. For id 10 and mark
      // 12 the overflow must be 0 or 1, since the page may cover only 10 and 11; otherwise the
      // page is read again.
      if (it->second->overflow() < hwm - id) return it->second;
    }
  }
  std::vector<uint8_t> buf(page_size_);
  auto n = file_->ReadAt(id * page_size_, buf.data(), buf.size());
  if (!n.ok()) return util::Status::Wrap("page " + std::to_string(id), n.status());
  if (*n < buf.size())
    return util::Status::Error("page " + std::to_string(id) + " beyond end of file");
  uint32_t overflow = Le32(buf.data() + 12);
  // Checked before the count sizes the buffer. The subtraction cannot wrap, as id < hwm was tested
  // at the top.
  if (overflow >= hwm - id) {
    return util::Status::Error("page " + std::to_string(id) + ": overflow " +
                               std::to_string(overflow) + " beyond the high-water mark");
  }
  if (overflow > 0) {
    const size_t total = size_t(overflow + 1) * page_size_;
    buf.resize(total);
    auto m =
        file_->ReadAt(id * page_size_ + page_size_, buf.data() + page_size_, total - page_size_);
    if (!m.ok()) return util::Status::Wrap("page " + std::to_string(id), m.status());
    if (*m < total - page_size_) {
      return util::Status::Error("page " + std::to_string(id) + " beyond end of file");
    }
  }
  auto page = Page::Parse(std::move(buf), id, true);
  if (!page.ok()) return page.status();
  CachePut(id, *page);
  return *page;
}

void DBImpl::CachePut(uint64_t id, PageRef page) {
  util::MutexLock l(&cache_mu_);
  // The old copy's bytes are subtracted before the new ones are added, or the total would count
  // this id twice.
  if (auto it = cache_.find(id); it != cache_.end()) {
    cache_bytes_ -= it->second->bytes().size();
    cache_.erase(it);
  }
  const size_t bytes = page->bytes().size();
  if (bytes > opts_.cache_bytes) return;  // never kept; an older copy is gone
  // There is no eviction one by one: with a limit of 100, 90 held and 20 arriving, everything goes
  // and the total becomes 20.
  if (cache_bytes_ + bytes > opts_.cache_bytes) {
    cache_.clear();
    cache_bytes_ = 0;
  }
  cache_bytes_ += bytes;
  cache_[id] = std::move(page);
}

// Begin and GetStats touch the freelist from other threads, so the write transaction reaches it
// through this and the next three methods, which hold mu_ for the length of one call.
uint64_t DBImpl::AllocateFree(uint64_t n) {
  util::MutexLock l(&mu_);
  return freelist_.Allocate(n);
}

util::Status DBImpl::FreePages(uint64_t txid, uint64_t first, uint64_t n) {
  util::MutexLock l(&mu_);
  return freelist_.Free(txid, first, n);
}

std::vector<uint64_t> DBImpl::FreelistIds() {
  util::MutexLock l(&mu_);
  return freelist_.All();
}

void DBImpl::RollbackFreelist(uint64_t txid) {
  util::MutexLock l(&mu_);
  freelist_.Rollback(txid);
}

util::Status DBImpl::WriteCommit(TxImpl* tx) {
  // 1. Every new page, ascending (neighbouring pages in one write), then
  // one flush.
  std::vector<uint8_t> run;
  uint64_t run_start = 0;
  auto flush_run = [&]() -> util::Status {
    if (run.empty()) return util::Status::OK();
    auto st = file_->WriteAt(run_start * page_size_, run.data(), run.size());
    run.clear();
    if (!st.ok()) return util::Status::Wrap("write page " + std::to_string(run_start), st);
    return util::Status::OK();
  };
  for (auto& [id, buf] : tx->dirty) {
    // The run's length in pages gives the id that would follow it. After page 5 and a two-page
    // buffer at 6 that is 8, so a buffer for 9 starts a new run. This needs buffers of whole
    // pages.
    if (!run.empty() && run_start + run.size() / page_size_ != id) {
      if (auto st = flush_run(); !st.ok()) return st;
    }
    if (run.empty()) run_start = id;
    run.insert(run.end(), buf.begin(), buf.end());
  }
  if (auto st = flush_run(); !st.ok()) return st;
  // The pages must be on disk before the meta that points to them; in the other order a crash
  // could leave a valid meta leading to pages never written.
  if (auto st = file_->Sync(); !st.ok()) return util::Status::Wrap("flush pages", st);

  // 2. The meta into the slot of the new transaction id, then a flush. From
  // here a failure leaves the file in one of two states.
  Meta m = tx->meta;
  m.magic = kMagic;
  m.version = kVersion;
  m.page_size = page_size_;
  m.flags = 0;
  m.txid = tx->meta.txid + 1;
  std::vector<uint8_t> page(page_size_, 0);
  // The new id picks the slot holding the older meta: id 8 goes to page 0 while page 1 keeps 7,
  // which stays usable if this write is cut short.
  const uint64_t slot = m.txid % 2;
  m.Encode(page.data(), slot);
  m.checksum = m.Sum();
  util::Status st = file_->WriteAt(slot * page_size_, page.data(), page.size());
  if (st.ok()) st = file_->Sync();
  // Only a failure from here on sets broken_, which makes later write transactions fail. An error
  // in the page writes above leaves the old meta current and the handle usable.
  if (!st.ok()) {
    util::MutexLock l(&mu_);
    broken_ =
        util::Status::Wrap("an earlier commit failed while writing its meta page; reopen", st);
    return util::Status::Wrap("write meta", st);
  }

  // 3. Publish: new readers see the new state.
  for (auto& [id, buf] : tx->dirty) {
    auto p = Page::Parse(std::move(buf), id, true);
    if (p.ok()) CachePut(id, *p);
  }
  tx->dirty.clear();
  util::MutexLock l(&mu_);
  // Done in one hold of mu_, so that Begin sees the freelist and the meta change together.
  freelist_.Commit();
  meta_ = m;
  return util::Status::OK();
}

std::vector<std::string> DBImpl::Check() {
  // The open read transaction keeps its snapshot's pages from being reused while the checker walks
  // them.
  auto tx = Begin(false);
  if (!tx.ok()) return {tx.status().message()};
  Checker checker(tx->get());
  auto problems = MetaProblems();
  auto found = checker.Run();
  problems.insert(problems.end(), found.begin(), found.end());
  (*tx)->Rollback();
  return problems;
}

DB::Stats DBImpl::GetStats() {
  util::MutexLock l(&mu_);
  DB::Stats s;
  s.page_size = page_size_;
  s.tx_id = meta_.txid;
  s.page_count = meta_.hwm;
  s.free_pages = freelist_.free_count();
  s.pending_pages = freelist_.pending_count();
  s.open_readers = readers_.size();
  return s;
}

// A second call returns OK. closed_ is set in the same hold of mu_ that found no open transaction,
// so none can start between the check and the release of the file.
util::Status DBImpl::Close() {
  {
    util::MutexLock l(&mu_);
    if (closed_) return util::Status::OK();
    if (writer_open_) return util::Status::Error("cannot close: a write transaction is open");
    if (!readers_.empty()) {
      return util::Status::Error("cannot close: " + std::to_string(readers_.size()) +
                                 " read transaction(s) are open");
    }
    closed_ = true;
  }
  // The file is null when Open failed to open it and the destructor then calls Close.
  if (file_ == nullptr) return util::Status::OK();
  util::Status st = file_->Unlock();
  // The file is let go even when Unlock failed; the caller still gets that error.
  file_.reset();
  return st;
}

}  // namespace waryfox::kv
