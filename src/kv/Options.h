// Options: how DB::Open opens a store file.
//
// Thread-safety: plain value type.
#pragma once

#include <cstddef>
#include <cstdint>

#include "util/Clock.h"
#include "util/Time.h"

namespace waryfox::kv {

class Env;

struct Options {
  // Open without writing: a shared lock, write transactions refused.
  bool read_only = false;
  // How long a read-only open waits for the lock; zero waits without limit.
  // A read-write open always waits without limit.
  util::Duration lock_timeout{0};
  // Permission bits of a newly created file.
  uint32_t mode = 0600;
  // Page size of a newly created file; 0 takes the system's memory page size.
  // Existing files keep the size recorded in them.
  uint32_t page_size = 0;
  // File system; nullptr means Env::Default().
  Env* env = nullptr;
  // Clock for lock waits; nullptr means util::Clock::System().
  util::Clock* clock = nullptr;
  // Bytes of parsed pages kept in memory between transactions (the pages
  // read and the pages each commit wrote); past it the cache starts again
  // empty. The file's pages stay in the system's own cache anyway: a small
  // bound keeps the process near the size of its records.
  size_t cache_bytes = size_t{256} << 10;
};

}  // namespace waryfox::kv
