/*
 * Checks one snapshot by walking from its root and collecting problems as text instead of stopping
 * at the first. CheckTree verifies a page and marks it reachable, then CheckElements checks its
 * keys and descends into branch children or, through CheckBucketValue, into nested buckets. Run
 * then compares the reachable pages with the freelist. The marks are never reset, so a Checker is
 * good for one call of Walk or Run; a second would report pages as reached twice.
 */
#include "kv/Checker.h"

#include "kv/DBImpl.h"
#include "kv/Format.h"
#include "kv/Page.h"
#include "kv/TxImpl.h"

namespace waryfox::kv {

namespace {
// Shows at most 32 bytes, two digits each, with "..." after a longer key. Byte 0x4b gives
// digits[4] and digits[11], so "4b".
std::string Hex(std::string_view s) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < s.size() && i < 32; ++i) {
    // A negative char would index before the digits, hence the cast.
    auto c = static_cast<unsigned char>(s[i]);
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  if (s.size() > 32) out += "...";
  return out;
}
// Caps the memory used by the report; later problems are dropped silently.
constexpr size_t kMaxProblems = 1000;
}  // namespace

Checker::Checker(TxImpl* tx) : tx_(tx), hwm_(tx->meta.hwm) {}

void Checker::Problem(std::string text) {
  if (problems_.size() < kMaxProblems) problems_.push_back(std::move(text));
}

// Marks count pages from id and stops at the first one past the end, so a huge count gives one
// problem. With id 8, count 4 and hwm 10, pages 8 and 9 are marked and 10 is reported.
void Checker::MarkPages(uint64_t id, uint64_t count) {
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t p = id + i;
    if (p >= hwm_) {
      Problem("page " + std::to_string(p) + ": beyond the high-water mark " + std::to_string(hwm_));
      return;
    }
    if (!reachable_.insert(p).second) {
      Problem("page " + std::to_string(p) + ": reached more than once");
    }
  }
}

void Checker::Walk() {
  // Pages 0 and 1 hold the meta data and belong to no tree.
  MarkPages(0, 2);
  if (tx_->meta.freelist != kNoFreelist) {
    auto fl = tx_->db->ReadPage(tx_->meta.freelist, hwm_);
    if (!fl.ok()) {
      Problem("freelist: " + fl.status().message());
    } else if ((*fl)->flags() != kFreelistPage) {
      Problem("page " + std::to_string(tx_->meta.freelist) + ": not a freelist page");
    } else {
      // Widened before the addition, so the largest overflow count cannot wrap to 0.
      MarkPages(tx_->meta.freelist, uint64_t((*fl)->overflow()) + 1);
    }
  }
  CheckTree(tx_->meta.root, std::nullopt, std::nullopt, 0);
}

std::vector<std::string> Checker::Run() {
  Walk();
  // Without a stored freelist every unreachable page counts as free.
  if (tx_->meta.freelist == kNoFreelist) return problems_;
  std::unordered_set<uint64_t> freed;
  // A freelist that cannot be read or has the wrong kind was already reported by Walk, so there is
  // no else branch.
  if (auto fl = tx_->db->ReadPage(tx_->meta.freelist, hwm_);
      fl.ok() && (*fl)->flags() == kFreelistPage) {
    uint64_t prev = 0;
    for (uint64_t id : (*fl)->free_ids()) {
      if (id < 2 || id >= hwm_) {
        Problem("freelist: page " + std::to_string(id) + " out of range");
        continue;
      }
      // Ids must rise strictly. In 5, 7, 7 the second 7 is reported; prev starts at 0, below the
      // smallest id allowed.
      if (id <= prev) Problem("freelist: page " + std::to_string(id) + " out of order or twice");
      prev = id;
      if (reachable_.count(id) != 0)
        Problem("page " + std::to_string(id) + ": both free and reachable");
      freed.insert(id);
    }
  }
  // Stops at the problem limit, so a file claiming a huge high-water mark
  // costs no endless loop.
  for (uint64_t i = 0; i < hwm_ && problems_.size() < kMaxProblems; ++i) {
    // Each page must be either in use or listed as free; one that is neither is lost space.
    if (reachable_.count(i) == 0 && freed.count(i) == 0)
      Problem("page " + std::to_string(i) + ": unreachable and not free");
  }
  return problems_;
}

void Checker::CheckBucketValue(std::string_view name, std::string_view value, int depth) {
  if (depth > kMaxDepth) {
    Problem("bucket " + Hex(name) + ": nested too deep");
    return;
  }
  if (value.size() < kBucketHeaderSize) {
    Problem("bucket " + Hex(name) + ": header too short");
    return;
  }
  const auto* v = reinterpret_cast<const uint8_t*>(value.data());
  uint64_t root = Le64(v);
  if (root != 0) {
    CheckTree(root, std::nullopt, std::nullopt, depth + 1);
    return;
  }
  auto page = Page::Parse(std::vector<uint8_t>(v + kBucketHeaderSize, v + value.size()), 0, false);
  if (!page.ok()) {
    Problem("inline bucket " + Hex(name) + ": " + page.status().message());
    return;
  }
  if (!(*page)->is_leaf()) {
    Problem("inline bucket " + Hex(name) + ": not a leaf");
    return;
  }
  // An inline page has no page number of its own, so nothing is marked and no key bounds apply.
  CheckElements(**page, std::nullopt, std::nullopt, depth + 1);
}

// Keys must lie from low, inclusive, to high, exclusive; nullopt means no bound on that side.
void Checker::CheckTree(uint64_t pgid, std::optional<std::string> low,
                        std::optional<std::string> high, int depth) {
  if (depth > kMaxDepth) {
    Problem("page " + std::to_string(pgid) + ": tree too deep");
    return;
  }
  if (pgid < 2 || pgid >= hwm_) {
    Problem("page " + std::to_string(pgid) + ": out of range (high-water mark " +
            std::to_string(hwm_) + ")");
    return;
  }
  // Tested before reading, so a page that refers back to an ancestor ends the walk here instead of
  // recursing.
  if (reachable_.count(pgid) != 0) {
    Problem("page " + std::to_string(pgid) + ": reached more than once");
    return;
  }
  auto page = tx_->db->ReadPage(pgid, hwm_);
  if (!page.ok()) {
    // Marked although unreadable, since it is referred to and Run would otherwise also call it
    // unreachable.
    reachable_.insert(pgid);
    Problem(page.status().message());
    return;
  }
  const Page& p = **page;
  MarkPages(pgid, uint64_t(p.overflow()) + 1);
  if (!p.is_leaf() && !p.is_branch()) {
    Problem("page " + std::to_string(pgid) + ": not a branch or leaf page");
    return;
  }
  // A branch's child (the only tree page with a lower bound) holds at least
  // one key, and its first key is the branch's key for it.
  if (low) {
    if (p.count() == 0) {
      Problem("page " + std::to_string(pgid) + ": empty child page of a branch");
    } else if (p.key(0) != *low) {
      Problem("page " + std::to_string(pgid) + ": first key " + Hex(p.key(0)) +
              " differs from its branch's key " + Hex(*low));
    }
  }
  CheckElements(p, low, high, depth);
}

void Checker::CheckElements(const Page& p, const std::optional<std::string>& low,
                            const std::optional<std::string>& high, int depth) {
  const std::string where = "page " + std::to_string(p.id());
  for (size_t i = 0; i < p.count(); ++i) {
    std::string_view k = p.key(i);
    if (k.empty()) Problem(where + ": empty key at element " + std::to_string(i));
    // Equal neighbours fail too, as keys must be unique within a page.
    if (i > 0 && !(p.key(i - 1) < k)) {
      Problem(where + ": keys out of order at element " + std::to_string(i) + " (" + Hex(k) + ")");
    }
    if (low && k < *low)
      Problem(where + ": key " + Hex(k) + " below its parent's key " + Hex(*low));
    if (high && !(k < *high)) {
      Problem(where + ": key " + Hex(k) + " not below the next parent key " + Hex(*high));
    }
  }
  if (p.is_branch()) {
    for (size_t i = 0; i < p.count(); ++i) {
      std::optional<std::string> child_high = high;
      // A child ends where the next one begins, and the last inherits the branch's own bound. Keys
      // "b" and "f" under high "m" give the ranges b to f and f to m.
      if (i + 1 < p.count()) child_high = std::string(p.key(i + 1));
      CheckTree(p.child(i), std::string(p.key(i)), child_high, depth + 1);
    }
    return;
  }
  for (size_t i = 0; i < p.count(); ++i) {
    if ((p.elem_flags(i) & kBucketElement) != 0) CheckBucketValue(p.key(i), p.value(i), depth);
  }
}

}  // namespace waryfox::kv
