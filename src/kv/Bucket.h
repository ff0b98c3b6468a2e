// Bucket: a named, ordered collection of key/value pairs inside a
// transaction; it may hold nested buckets and keeps a sequence counter.
// A Bucket is a handle: it is cheap to copy, belongs to its transaction and
// must not be used after the transaction ends. A handle that names no bucket
// (not found, deleted, or damaged on disk) tests false and carries the reason
// in status().
//
// Keys are 1 to 32768 bytes; values up to 2^31 - 2 bytes (a value larger than
// a page spans several pages). Views returned by Get stay valid until the
// transaction ends or the bucket is next changed.
//
// Thread-safety: belongs to the thread that uses its transaction.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "kv/Cursor.h"
#include "util/Result.h"
#include "util/Status.h"

namespace waryfox::kv {

class BucketImpl;

class Bucket {
 public:
  // A handle naming no bucket.
  Bucket() = default;
  explicit operator bool() const { return impl_ != nullptr; }
  // Why the handle names no bucket (OK for a valid handle).
  const util::Status& status() const { return status_; }

  // The value under key; nullopt when the key is missing or holds a nested
  // bucket. An error means a damaged page or a closed transaction.
  util::Result<std::optional<std::string_view>> Get(std::string_view key) const;
  // Stores value under key, replacing any value there.
  util::Status Put(std::string_view key, std::string_view value);
  // Removes key; a missing key is no error; a nested bucket is refused.
  util::Status Delete(std::string_view key);

  Cursor NewCursor() const;
  // Calls fn for every entry in key order; a nested bucket is passed with an
  // empty value and data() == nullptr. Stops at the first error fn returns.
  util::Status ForEach(
      const std::function<util::Status(std::string_view key, std::string_view value)>& fn) const;

  // The sequence counter.
  uint64_t Sequence() const;
  // Increments the counter and returns the new value (write transactions).
  util::Result<uint64_t> NextSequence();
  util::Status SetSequence(uint64_t value);

  // Nested buckets.
  Bucket NestedBucket(std::string_view name) const;
  util::Result<Bucket> CreateBucket(std::string_view name);
  util::Result<Bucket> CreateBucketIfNotExists(std::string_view name);
  util::Status DeleteBucket(std::string_view name);

  bool writable() const;

 private:
  friend class Tx;
  friend class BucketImpl;
  explicit Bucket(BucketImpl* impl) : impl_(impl) {}
  explicit Bucket(util::Status why) : status_(std::move(why)) {}
  BucketImpl* impl_ = nullptr;
  util::Status status_ = util::Status::Error("no bucket");
};

}  // namespace waryfox::kv
