// Memory: how the process hands memory back to the system. The daemon keeps
// a few thousand small records for months; what it allocates for a large
// transient piece of work (a device report, a full inventory load) must not
// stay with the process afterwards.
//
// BoundAllocator sets the C library allocator, once, before any other task
// starts: at most two arenas (one per task would keep each task's high-water
// mark), and fixed mmap and trim thresholds, so a large buffer is mapped on
// its own and unmapped when freed, instead of moving the threshold up and
// staying in the heap. ReleaseFreedMemory hands the free pages of every
// arena back after such work.
//
// Thread-safety: BoundAllocator only before other tasks exist;
// ReleaseFreedMemory from any task.
#pragma once

#include <cstddef>

namespace waryfox::util {

struct AllocatorBounds {
  int arenas = 2;
  size_t mmap_threshold = 128 * 1024;
  size_t trim_threshold = 256 * 1024;
};

// Applies the bounds; false when the allocator is not the C library's (the
// settings are then left alone).
bool BoundAllocator(const AllocatorBounds& bounds = {});

// Returns the free pages of the allocator's arenas to the system; true when
// any memory was released.
bool ReleaseFreedMemory();

// Calls ReleaseFreedMemory when the scope ends, after the scope's other
// locals (declare it first) have freed what they held.
class ReleaseFreedMemoryOnExit {
 public:
  ReleaseFreedMemoryOnExit() = default;
  ReleaseFreedMemoryOnExit(const ReleaseFreedMemoryOnExit&) = delete;
  ReleaseFreedMemoryOnExit& operator=(const ReleaseFreedMemoryOnExit&) = delete;
  ~ReleaseFreedMemoryOnExit() { ReleaseFreedMemory(); }
};

}  // namespace waryfox::util
