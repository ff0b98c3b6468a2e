// File: one open file of the store, seen through positioned reads and writes,
// flushes to stable storage, size changes and an advisory lock. The engine
// does all its I/O through this interface so tests can inject failures and
// simulate power cuts (see Env).
//
// Thread-safety: ReadAt may be called from several threads at once; the other
// operations are called by one thread at a time (the engine's writer).
#pragma once

#include <cstddef>
#include <cstdint>

#include "util/Result.h"
#include "util/Status.h"

namespace waryfox::kv {

class File {
 public:
  virtual ~File() = default;

  // Reads up to n bytes at offset into buf; returns the number read, which
  // is short only at the end of the file.
  virtual util::Result<size_t> ReadAt(uint64_t offset, void* buf, size_t n) = 0;
  // Writes all n bytes at offset (the file grows as needed).
  virtual util::Status WriteAt(uint64_t offset, const void* data, size_t n) = 0;
  // Makes every completed write durable.
  virtual util::Status Sync() = 0;
  // The current size in bytes.
  virtual util::Result<uint64_t> Size() = 0;
  // Sets the size in bytes.
  virtual util::Status Truncate(uint64_t size) = 0;
  // Takes the advisory lock, shared or exclusive. With wait, blocks until it
  // is granted; without, returns false at once when another holder prevents it.
  virtual util::Result<bool> Lock(bool exclusive, bool wait) = 0;
  // Releases the advisory lock.
  virtual util::Status Unlock() = 0;
};

}  // namespace waryfox::kv
