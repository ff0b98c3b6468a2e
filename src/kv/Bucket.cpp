/*
 * Forwards calls on a bucket handle to the BucketImpl behind it, which does the work on the tree.
 * A handle without an impl_ answers with its own status_, or with an empty cursor, 0 or false
 * where the return type carries no status. NestedBucket reports failure through such a handle,
 * while the create calls return an error.
 */
#include "kv/Bucket.h"

#include <string>

#include "kv/BucketImpl.h"
#include "kv/CursorImpl.h"
#include "kv/Format.h"
#include "kv/TxImpl.h"

namespace waryfox::kv {

util::Result<std::optional<std::string_view>> Bucket::Get(std::string_view key) const {
  if (!impl_) return status_;
  return impl_->Get(key);
}

util::Status Bucket::Put(std::string_view key, std::string_view value) {
  if (!impl_) return status_;
  return impl_->Put(key, value);
}

util::Status Bucket::Delete(std::string_view key) {
  if (!impl_) return status_;
  return impl_->Delete(key);
}

Cursor Bucket::NewCursor() const {
  if (!impl_) return Cursor();
  return Cursor(std::make_unique<CursorImpl>(impl_));
}

util::Status Bucket::ForEach(
    const std::function<util::Status(std::string_view key, std::string_view value)>& fn) const {
  if (!impl_) return status_;
  Cursor c = NewCursor();
  for (bool ok = c.First(); ok; ok = c.Next()) {
    // A default string_view has data() == nullptr, which marks the entry as a nested bucket for
    // fn.
    if (auto st = fn(c.key(), c.is_bucket() ? std::string_view() : c.value()); !st.ok()) return st;
  }
  // The loop ends the same way after the last entry and on a failed read; the cursor's status
  // tells them apart.
  return c.status();
}

uint64_t Bucket::Sequence() const { return impl_ ? impl_->sequence : 0; }

util::Result<uint64_t> Bucket::NextSequence() {
  if (!impl_) return status_;
  return impl_->NextSequence();
}

util::Status Bucket::SetSequence(uint64_t value) {
  if (!impl_) return status_;
  return impl_->SetSequence(value);
}

Bucket Bucket::NestedBucket(std::string_view name) const {
  if (!impl_) return Bucket(status_);
  auto b = impl_->Child(name);
  if (!b.ok()) return Bucket(b.status());
  // Child reports a missing bucket as OK with a null pointer, so that case needs its own error.
  if (*b == nullptr) return Bucket(util::Status::Error("bucket not found"));
  return Bucket(*b);
}

util::Result<Bucket> Bucket::CreateBucket(std::string_view name) {
  if (!impl_) return status_;
  auto b = impl_->CreateChild(name, false);
  if (!b.ok()) return b.status();
  return Bucket(*b);
}

util::Result<Bucket> Bucket::CreateBucketIfNotExists(std::string_view name) {
  if (!impl_) return status_;
  auto b = impl_->CreateChild(name, true);
  if (!b.ok()) return b.status();
  return Bucket(*b);
}

util::Status Bucket::DeleteBucket(std::string_view name) {
  if (!impl_) return status_;
  return impl_->DeleteChild(name);
}

bool Bucket::writable() const { return impl_ && impl_->tx->writable && impl_->tx->open; }

}  // namespace waryfox::kv
