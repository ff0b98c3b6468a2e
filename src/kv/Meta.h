// Meta: the contents of a meta page (pages 0 and 1): magic, version, page
// size, the root bucket, the freelist page, the high-water mark and the
// transaction id, guarded by a checksum. Internal to the store engine.
//
// Thread-safety: plain value type.
#pragma once

#include <cstdint>

#include "util/Status.h"

namespace waryfox::kv {

class Meta {
 public:
  uint32_t magic = 0;
  uint32_t version = 0;
  uint32_t page_size = 0;
  uint32_t flags = 0;
  uint64_t root = 0;
  uint64_t sequence = 0;
  uint64_t freelist = 0;
  uint64_t hwm = 0;
  uint64_t txid = 0;
  uint64_t checksum = 0;

  // Reads the fields from the start of a meta page (at least 80 bytes).
  static Meta Decode(const uint8_t* page);
  // Writes a whole meta page (header with the given id, fields, a fresh
  // checksum) into buf, which holds page_size zeroed bytes.
  void Encode(uint8_t* buf, uint64_t page_id) const;
  // FNV-1a over the fields from magic to txid.
  uint64_t Sum() const;
  // Magic, version and (when not 0) checksum.
  util::Status Validate() const;
  // Validate() plus the page size and page numbers against the file.
  util::Status ValidateFor(uint32_t expected_page_size, uint64_t file_size) const;
};

}  // namespace waryfox::kv
