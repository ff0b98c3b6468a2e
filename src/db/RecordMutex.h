// RecordMutex and RecordLock: the lock over the device list and the contents
// of every Device record held by MonDB. It is not recursive: a task takes it
// once, around a whole test-and-change, and hands the RecordLock it made to
// whatever needs the lock held (rules, MonDB's record lookups), as a witness
// that it holds it.
//
// For Clang's thread-safety analysis a RecordLock also holds kRecords, the
// capability the fields of every Device are guarded by (a record does not
// know its database): code that reads or changes a record is annotated
// REQUIRES(db::kRecords), and the analysis follows it from the RecordLock.
//
// Thread-safety: RecordMutex is safe to use from any thread; a RecordLock
// belongs to the thread that made it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "util/ThreadAnnotations.h"

namespace waryfox::db {

// The record lock of whichever database a record belongs to, as the analysis
// knows it. Nothing is locked through it.
class CAPABILITY("mutex") RecordCapability {};
inline RecordCapability kRecords;

class RecordLock;

class CAPABILITY("mutex") RecordMutex {
 public:
  RecordMutex() = default;
  RecordMutex(const RecordMutex&) = delete;
  RecordMutex& operator=(const RecordMutex&) = delete;

  void Lock() ACQUIRE(this, kRecords) NO_THREAD_SAFETY_ANALYSIS { mu_.lock(); }
  void Unlock() RELEASE(this, kRecords) NO_THREAD_SAFETY_ANALYSIS { mu_.unlock(); }
  bool TryLock() TRY_ACQUIRE(true, this, kRecords) NO_THREAD_SAFETY_ANALYSIS {
    return mu_.try_lock();
  }
  // Checks that `held` is a lock on this mutex (a witness of another
  // database's lock is a programming error and ends the process).
  void AssertHeld(const RecordLock& held) const ASSERT_CAPABILITY(this);

 private:
  std::mutex mu_;
};

class SCOPED_CAPABILITY RecordLock {
 public:
  explicit RecordLock(RecordMutex* mu) ACQUIRE(mu, kRecords) : mu_(mu) { mu_->Lock(); }
  ~RecordLock() RELEASE() { mu_->Unlock(); }
  RecordLock(const RecordLock&) = delete;
  RecordLock& operator=(const RecordLock&) = delete;

  // Whether this is a lock on `mu`.
  bool On(const RecordMutex& mu) const { return mu_ == &mu; }

 private:
  RecordMutex* mu_;
};

inline void RecordMutex::AssertHeld(const RecordLock& held) const {
  if (!held.On(*this)) {
    // Not a recoverable condition: the caller would change records under
    // another database's lock.
    std::fputs("record lock: the lock shown is not this database's\n", stderr);
    std::abort();
  }
}

}  // namespace waryfox::db
