/*
 * Forwards the public transaction calls to a TxImpl; on a closed or empty Tx, Root returns a
 * Bucket made from the error, so the bucket calls need no check of their own.
 */
#include "kv/Tx.h"

#include "kv/BucketImpl.h"
#include "kv/TxImpl.h"

namespace waryfox::kv {

namespace {
util::Status Closed() { return util::Status::Error("transaction closed"); }
}  // namespace

// Defined here because unique_ptr needs the complete TxImpl to destroy it.
Tx::Tx() = default;
Tx::~Tx() = default;
Tx::Tx(Tx&&) noexcept = default;
Tx& Tx::operator=(Tx&&) noexcept = default;
Tx::Tx(std::unique_ptr<TxImpl> impl) : impl_(std::move(impl)) {}

kv::Bucket Tx::Root() const {
  if (!open()) return kv::Bucket(Closed());
  return kv::Bucket(impl_->root);
}

kv::Bucket Tx::Bucket(std::string_view name) const { return Root().NestedBucket(name); }

util::Result<kv::Bucket> Tx::CreateBucket(std::string_view name) {
  return Root().CreateBucket(name);
}

util::Result<kv::Bucket> Tx::CreateBucketIfNotExists(std::string_view name) {
  return Root().CreateBucketIfNotExists(name);
}

util::Status Tx::DeleteBucket(std::string_view name) { return Root().DeleteBucket(name); }

util::Status Tx::Commit() {
  if (!open()) return Closed();
  return impl_->Commit();
}

util::Status Tx::Rollback() {
  if (!open()) return Closed();
  impl_->Rollback();
  return util::Status::OK();
}

bool Tx::writable() const { return impl_ && impl_->writable; }
bool Tx::open() const { return impl_ && impl_->open; }
// With a snapshot of 7, an open write transaction reports 8; after Commit meta.txid is itself 8,
// and after Rollback the answer is 7 again.
uint64_t Tx::id() const {
  if (!impl_) return 0;
  return impl_->writable && impl_->open ? impl_->meta.txid + 1 : impl_->meta.txid;
}

}  // namespace waryfox::kv
