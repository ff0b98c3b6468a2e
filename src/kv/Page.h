// Page: one branch, leaf or freelist page (with its overflow pages) read
// from the file, checked once when parsed so that every element, key and
// value it describes lies inside its buffer. Internal to the store engine.
//
// Thread-safety: immutable once parsed; shared between transactions.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "kv/Format.h"
#include "util/Result.h"

namespace waryfox::kv {

class Page {
 public:
  // Checks the header and the elements of buf (a whole page image with its
  // overflow pages). With expect_id, the header's id must equal id.
  static util::Result<std::shared_ptr<const Page>> Parse(std::vector<uint8_t> buf, uint64_t id,
                                                         bool expect_id);

  uint64_t id() const { return id_; }
  uint16_t flags() const { return flags_; }
  uint32_t overflow() const { return overflow_; }
  bool is_leaf() const { return flags_ == kLeafPage; }
  bool is_branch() const { return flags_ == kBranchPage; }
  // Elements on a branch or leaf page.
  size_t count() const { return count_; }

  std::string_view key(size_t i) const {
    const uint8_t* e = elem(i);
    uint32_t pos = is_leaf() ? Le32(e + 4) : Le32(e);
    uint32_t ksize = is_leaf() ? Le32(e + 8) : Le32(e + 4);
    return {reinterpret_cast<const char*>(e + pos), ksize};
  }
  // Leaf only.
  std::string_view value(size_t i) const {
    const uint8_t* e = elem(i);
    return {reinterpret_cast<const char*>(e + Le32(e + 4) + Le32(e + 8)), Le32(e + 12)};
  }
  uint32_t elem_flags(size_t i) const { return Le32(elem(i)); }
  // Branch only.
  uint64_t child(size_t i) const { return Le64(elem(i) + 8); }

  // Index of the first element whose key is not less than key (count() if none).
  size_t LowerBound(std::string_view key) const;

  // Freelist only: the page numbers it lists.
  const std::vector<uint64_t>& free_ids() const { return free_ids_; }

  const std::vector<uint8_t>& bytes() const { return buf_; }

 private:
  Page() = default;
  const uint8_t* elem(size_t i) const { return buf_.data() + kPageHeaderSize + i * kElementSize; }

  std::vector<uint8_t> buf_;
  uint64_t id_ = 0;
  uint16_t flags_ = 0;
  uint32_t overflow_ = 0;
  size_t count_ = 0;
  std::vector<uint64_t> free_ids_;
};

using PageRef = std::shared_ptr<const Page>;

}  // namespace waryfox::kv
