/*
 * Checks a page image in full before it becomes a Page, then finds keys in it by binary search.
 * Parse tests that the elements or freelist ids lie inside the buffer, so later reads by index can
 * rely on those bounds. The buffer ends up owned by the Page, which callers share as const.
 */
#include "kv/Page.h"

#include <string>

namespace waryfox::kv {

namespace {
util::Status Bad(uint64_t id, const std::string& what) {
  return util::Status::Error("page " + std::to_string(id) + ": " + what);
}
}  // namespace

// Without expect_id, id serves only to name the page in error messages.
util::Result<std::shared_ptr<const Page>> Page::Parse(std::vector<uint8_t> buf, uint64_t id,
                                                      bool expect_id) {
  if (buf.size() < kPageHeaderSize) return Bad(id, "shorter than its header");
  std::shared_ptr<Page> p(new Page());
  const uint8_t* b = buf.data();
  p->id_ = Le64(b);
  p->flags_ = Le16(b + 8);
  uint16_t count = Le16(b + 10);
  p->overflow_ = Le32(b + 12);
  if (expect_id && p->id_ != id) {
    return Bad(id, "header holds id " + std::to_string(p->id_));
  }
  const uint64_t size = buf.size();
  if (p->flags_ == kLeafPage || p->flags_ == kBranchPage) {
    p->count_ = count;
    if (kPageHeaderSize + uint64_t(count) * kElementSize > size) {
      return Bad(id, std::to_string(count) + " elements do not fit");
    }
    if (p->flags_ == kBranchPage && count == 0) return Bad(id, "branch without elements");
    for (size_t i = 0; i < count; ++i) {
      const uint64_t off = kPageHeaderSize + i * kElementSize;
      const uint8_t* e = b + off;
      uint64_t pos, ksize, vsize = 0;
      if (p->flags_ == kLeafPage) {
        pos = Le32(e + 4);
        ksize = Le32(e + 8);
        vsize = Le32(e + 12);
      } else {
        pos = Le32(e);
        ksize = Le32(e + 4);
      }
      // The operands are 64-bit values read from 32-bit fields, so the sum cannot wrap. An element
      // at offset 32 with position 21, a 3-byte key and a 2-byte value ends at 58.
      if (off + pos + ksize + vsize > size) {
        return Bad(id, "element " + std::to_string(i) + " points outside the page");
      }
    }
  } else if (p->flags_ == kFreelistPage) {
    uint64_t n = count;
    uint64_t start = kPageHeaderSize;
    // A count of 0xFFFF means that the real count is in the first 8 bytes after the header, and
    // the ids start behind it.
    if (count == 0xFFFF) {
      if (size < kPageHeaderSize + 8) return Bad(id, "freelist count does not fit");
      n = Le64(b + kPageHeaderSize);
      start += 8;
    }
    // Dividing avoids the wrap that n * 8 could have, and testing before reserve keeps a damaged
    // count from requesting a huge allocation.
    if (n > (size - start) / 8)
      return Bad(id, "freelist of " + std::to_string(n) + " ids does not fit");
    p->free_ids_.reserve(n);
    for (uint64_t i = 0; i < n; ++i) p->free_ids_.push_back(Le64(b + start + i * 8));
  } else {
    return Bad(id, "invalid page type " + std::to_string(p->flags_));
  }
  // Moved last, since b points into this buffer during all the checks.
  p->buf_ = std::move(buf);
  return std::shared_ptr<const Page>(std::move(p));
}

size_t Page::LowerBound(std::string_view k) const {
  size_t lo = 0, hi = count_;
  // Keys before lo are less than k and keys from hi on are not, provided they are sorted. The
  // result is count_ when every key is smaller.
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    if (key(mid) < k) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

}  // namespace waryfox::kv
