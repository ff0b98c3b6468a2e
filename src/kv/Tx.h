// Tx: one transaction. A read transaction sees one consistent snapshot of
// the file for its whole life; a write transaction (one at a time per DB)
// changes the file copy-on-write and makes all its changes durable at Commit,
// or none of them (Rollback, a failed Commit, or destruction).
//
// Thread-safety: a Tx and the Buckets and Cursors taken from it belong to one
// thread at a time. Different Tx objects may be used from different threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "kv/Bucket.h"
#include "util/Result.h"
#include "util/Status.h"

namespace waryfox::kv {

class TxImpl;

class Tx {
 public:
  Tx();
  ~Tx();  // rolls back a transaction still open
  Tx(Tx&&) noexcept;
  Tx& operator=(Tx&&) noexcept;

  // Top-level buckets (kept in the root bucket).
  kv::Bucket Bucket(std::string_view name) const;
  util::Result<kv::Bucket> CreateBucket(std::string_view name);
  util::Result<kv::Bucket> CreateBucketIfNotExists(std::string_view name);
  util::Status DeleteBucket(std::string_view name);
  // The root bucket itself (its entries are the top-level buckets).
  kv::Bucket Root() const;

  // Writes the changes durably and ends the transaction. On error nothing
  // of this transaction is visible and the previous state stays readable.
  util::Status Commit();
  // Ends the transaction without changing anything.
  util::Status Rollback();

  bool writable() const;
  bool open() const;
  // The transaction id of the snapshot (a write transaction: the id it commits as).
  uint64_t id() const;

 private:
  friend class DB;
  explicit Tx(std::unique_ptr<TxImpl> impl);
  std::unique_ptr<TxImpl> impl_;
};

}  // namespace waryfox::kv
