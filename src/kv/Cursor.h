// Cursor: walks the entries of one bucket in key order (keys compared as
// unsigned byte strings): First, Last, Next, Prev and Seek. Entries that hold
// a nested bucket are visited too (is_bucket() tells them apart; their value
// is empty). A movement returns false when it runs off either end or hits a
// damaged page; status() then tells which.
//
// key() and value() stay valid until the transaction ends or the bucket is
// next changed. A cursor is valid only while its transaction is open.
//
// Thread-safety: belongs to the thread that uses its transaction.
#pragma once

#include <memory>
#include <string_view>

#include "util/Status.h"

namespace waryfox::kv {

class CursorImpl;
class BucketImpl;

class Cursor {
 public:
  Cursor();
  ~Cursor();
  Cursor(Cursor&&) noexcept;
  Cursor& operator=(Cursor&&) noexcept;

  bool First();
  bool Last();
  bool Next();
  bool Prev();
  // Positions at the first entry whose key is not less than key.
  bool Seek(std::string_view key);

  // Whether the cursor stands on an entry.
  bool Valid() const;
  std::string_view key() const;
  std::string_view value() const;
  bool is_bucket() const;

  // Removes the entry under the cursor (not a nested bucket) in a write
  // transaction; the cursor then stands before the next entry (call Next).
  util::Status Delete();

  // OK, or the error that stopped the last movement (a damaged page, a
  // closed transaction).
  const util::Status& status() const;

 private:
  friend class Bucket;
  explicit Cursor(std::unique_ptr<CursorImpl> impl);
  std::unique_ptr<CursorImpl> impl_;
};

}  // namespace waryfox::kv
