/*
 * Wraps a CursorImpl and makes a cursor without one answer false, empty or an error. Next and Prev
 * also check that the key really moves in their direction, so damaged pages cannot keep a loop
 * running in circles. Delete leaves the cursor on the following entry and sets stay_, which the
 * next call of Next uses up.
 */
#include "kv/Cursor.h"

#include <string>

#include "kv/BucketImpl.h"
#include "kv/CursorImpl.h"
#include "kv/Format.h"
#include "kv/TxImpl.h"

namespace waryfox::kv {

namespace {
// Static because status() returns a reference, which must outlive the call.
const util::Status& NoCursor() {
  static const util::Status st = util::Status::Error("cursor of no bucket");
  return st;
}
}  // namespace

Cursor::Cursor() = default;
Cursor::~Cursor() = default;
Cursor::Cursor(Cursor&&) noexcept = default;
Cursor& Cursor::operator=(Cursor&&) noexcept = default;
Cursor::Cursor(std::unique_ptr<CursorImpl> impl) : impl_(std::move(impl)) {}

bool Cursor::First() { return impl_ && impl_->First(); }
bool Cursor::Last() { return impl_ && impl_->Last(); }
bool Cursor::Seek(std::string_view key) { return impl_ && impl_->Seek(key); }

bool Cursor::Next() {
  if (!impl_) return false;
  // After Delete the cursor already stands on the entry that Next should deliver, so it must not
  // move. Deleting b from a, b, c leaves it on c, and Next returns c.
  if (impl_->stay_) {
    impl_->stay_ = false;
    return impl_->valid();
  }
  if (!impl_->valid()) return impl_->Next();
  // Copied, because the view may not survive the move.
  std::string prev(impl_->key());
  if (!impl_->Next()) return false;
  if (!(prev < impl_->key())) return impl_->FailOrder();
  return true;
}

bool Cursor::Prev() {
  if (!impl_) return false;
  // Prev moves from the successor back to the entry before the deleted one, so no step is held
  // back.
  impl_->stay_ = false;
  if (!impl_->valid()) return impl_->Prev();
  std::string prev(impl_->key());
  if (!impl_->Prev()) return false;
  if (!(impl_->key() < prev)) return impl_->FailOrder();
  return true;
}

bool Cursor::Valid() const { return impl_ && impl_->valid(); }
std::string_view Cursor::key() const { return Valid() ? impl_->key() : std::string_view(); }
std::string_view Cursor::value() const { return Valid() ? impl_->value() : std::string_view(); }
bool Cursor::is_bucket() const { return Valid() && (impl_->flags() & kBucketElement) != 0; }

util::Status Cursor::Delete() {
  if (!impl_) return NoCursor();
  if (auto st = impl_->bucket()->CheckWritable(); !st.ok()) return st;
  if (!impl_->valid()) return util::Status::Error("cursor not on an entry");
  if ((impl_->flags() & kBucketElement) != 0) return util::Status::Error("incompatible value");
  // The key is needed for the new seek after Del has changed the leaf it was read from.
  std::string key(impl_->key());
  auto n = impl_->CurrentNode();
  if (!n.ok()) return n.status();
  (*n)->Del(key);
  impl_->Seek(key);
  impl_->stay_ = true;
  return impl_->status();
}

const util::Status& Cursor::status() const { return impl_ ? impl_->status() : NoCursor(); }

}  // namespace waryfox::kv
