/*
 * Converts between a Meta value and the bytes of a meta page, and checks the values against the
 * file. Encode and Sum both go through EncodeFields, so the checksum covers exactly the field
 * bytes that are stored. Decode checks nothing itself; its result needs Validate or ValidateFor
 * before use.
 */
#include "kv/Meta.h"

#include <string>

#include "kv/Format.h"

namespace waryfox::kv {

namespace {
constexpr size_t kFieldsOffset = kPageHeaderSize;
// Four 32-bit and five 64-bit fields: 16 + 40 = 56 bytes. The checksum follows at page offset 72
// and ends at 80.
constexpr size_t kSummedBytes = 56;

void EncodeFields(const Meta& m, uint8_t* p) {
  PutLe32(p + 0, m.magic);
  PutLe32(p + 4, m.version);
  PutLe32(p + 8, m.page_size);
  PutLe32(p + 12, m.flags);
  PutLe64(p + 16, m.root);
  PutLe64(p + 24, m.sequence);
  PutLe64(p + 32, m.freelist);
  PutLe64(p + 40, m.hwm);
  PutLe64(p + 48, m.txid);
}
}  // namespace

Meta Meta::Decode(const uint8_t* page) {
  const uint8_t* p = page + kFieldsOffset;
  Meta m;
  m.magic = Le32(p + 0);
  m.version = Le32(p + 4);
  m.page_size = Le32(p + 8);
  m.flags = Le32(p + 12);
  m.root = Le64(p + 16);
  m.sequence = Le64(p + 24);
  m.freelist = Le64(p + 32);
  m.hwm = Le64(p + 40);
  m.txid = Le64(p + 48);
  m.checksum = Le64(p + 56);
  return m;
}

uint64_t Meta::Sum() const {
  uint8_t buf[kSummedBytes];
  EncodeFields(*this, buf);
  return Fnv1a64(buf, sizeof buf);
}

void Meta::Encode(uint8_t* buf, uint64_t page_id) const {
  PutLe64(buf, page_id);
  PutLe16(buf + 8, kMetaPage);
  PutLe16(buf + 10, 0);
  PutLe32(buf + 12, 0);
  EncodeFields(*this, buf + kFieldsOffset);
  // The sum is computed afresh; the checksum member is neither read nor updated.
  PutLe64(buf + kFieldsOffset + kSummedBytes, Sum());
}

util::Status Meta::Validate() const {
  if (magic != kMagic) return util::Status::Error("invalid magic");
  if (version != kVersion) {
    return util::Status::Error("unsupported version " + std::to_string(version));
  }
  if (checksum != 0 && checksum != Sum()) return util::Status::Error("checksum mismatch");
  return util::Status::OK();
}

util::Status Meta::ValidateFor(uint32_t expected_page_size, uint64_t file_size) const {
  if (auto st = Validate(); !st.ok()) return st;
  if (page_size != expected_page_size) {
    return util::Status::Error("page size " + std::to_string(page_size) + " differs from " +
                               std::to_string(expected_page_size));
  }
  // Pages 0 and 1 are metas, so the lowest root is 2 and the lowest mark, one past it, is 3. A
  // 16384-byte file with 4096-byte pages allows a mark of at most 4. Dividing avoids the overflow
  // that hwm * page_size could have, but needs a nonzero expected_page_size.
  if (hwm < 3 || hwm > file_size / page_size) {
    return util::Status::Error("high-water mark " + std::to_string(hwm) + " outside the file of " +
                               std::to_string(file_size) + " bytes");
  }
  if (root < 2 || root >= hwm) {
    return util::Status::Error("root page " + std::to_string(root) + " out of range");
  }
  // kNoFreelist is the largest 64-bit value and would fail the range test, so it is exempted
  // first.
  if (freelist != kNoFreelist && (freelist < 2 || freelist >= hwm)) {
    return util::Status::Error("freelist page " + std::to_string(freelist) + " out of range");
  }
  return util::Status::OK();
}

}  // namespace waryfox::kv
