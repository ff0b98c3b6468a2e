// RecordMutex and RecordLock: the lock over the device list and the contents
// of every Device record held by MonDB. It is recursive, so a task that holds
// it around a test-and-change may call MonDB's lookups (which take it too).
// Annotated for Clang's thread-safety analysis.
//
// Thread-safety: RecordMutex is safe to use from any thread; a RecordLock
// belongs to the thread that made it.
#pragma once

#include <mutex>

#include "util/ThreadAnnotations.h"

namespace waryfox::db {

class CAPABILITY("mutex") RecordMutex {
 public:
  RecordMutex() = default;
  RecordMutex(const RecordMutex&) = delete;
  RecordMutex& operator=(const RecordMutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }

 private:
  std::recursive_mutex mu_;
};

class SCOPED_CAPABILITY RecordLock {
 public:
  explicit RecordLock(RecordMutex* mu) ACQUIRE(mu) : mu_(mu) { mu_->Lock(); }
  ~RecordLock() RELEASE() { mu_->Unlock(); }
  RecordLock(const RecordLock&) = delete;
  RecordLock& operator=(const RecordLock&) = delete;

 private:
  RecordMutex* mu_;
};

}  // namespace waryfox::db
