/*
 * Passes the public handle's calls to DBImpl and wraps its transactions in Tx. Update and View put
 * a callback between the start and the end of a transaction.
 */
#include "kv/DB.h"

#include "kv/DBImpl.h"
#include "kv/TxImpl.h"

namespace waryfox::kv {

DB::DB(std::unique_ptr<DBImpl> impl) : impl_(std::move(impl)) {}
DB::~DB() = default;

util::Result<std::unique_ptr<DB>> DB::Open(const std::string& path, const Options& options) {
  auto impl = DBImpl::Open(path, options);
  if (!impl.ok()) return impl.status();
  return std::unique_ptr<DB>(new DB(std::move(*impl)));
}

util::Result<Tx> DB::Begin(bool writable) {
  auto tx = impl_->Begin(writable);
  if (!tx.ok()) return tx.status();
  return Tx(std::move(*tx));
}

util::Status DB::Update(const std::function<util::Status(Tx&)>& fn) {
  auto tx = Begin(true);
  if (!tx.ok()) return tx.status();
  // An error from fn undoes its writes; the result of the rollback is dropped so that the caller
  // gets fn's own error.
  if (auto st = fn(*tx); !st.ok()) {
    (void)tx->Rollback();
    return st;
  }
  return tx->Commit();
}

util::Status DB::View(const std::function<util::Status(Tx&)>& fn) {
  auto tx = Begin(false);
  if (!tx.ok()) return tx.status();
  // A read transaction has nothing to commit, so it is rolled back whatever fn returned.
  util::Status st = fn(*tx);
  (void)tx->Rollback();
  return st;
}

std::vector<std::string> DB::Check() { return impl_->Check(); }
DB::Stats DB::GetStats() { return impl_->GetStats(); }
const std::string& DB::path() const { return impl_->path(); }
bool DB::read_only() const { return impl_->read_only(); }
bool DB::NeedsReopen() { return impl_->NeedsReopen(); }
util::Status DB::Close() { return impl_->Close(); }

}  // namespace waryfox::kv
