#include "util/Memory.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace waryfox::util {

bool BoundAllocator(const AllocatorBounds& bounds) {
#if defined(__GLIBC__)
  // Setting the thresholds explicitly also turns off glibc's dynamic mmap
  // threshold, which otherwise rises to the size of the largest freed block.
  return mallopt(M_ARENA_MAX, bounds.arenas) == 1 &&
         mallopt(M_MMAP_THRESHOLD, static_cast<int>(bounds.mmap_threshold)) == 1 &&
         mallopt(M_TRIM_THRESHOLD, static_cast<int>(bounds.trim_threshold)) == 1;
#else
  (void)bounds;
  return false;
#endif
}

bool ReleaseFreedMemory() {
#if defined(__GLIBC__)
  return malloc_trim(0) == 1;
#else
  return false;
#endif
}

}  // namespace waryfox::util
