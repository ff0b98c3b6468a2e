// BlindTime: the service's record of when it could not hear its devices,
// so that the silence rules count only the time it could. Two kinds of blind
// period: from the last moment the service was known running (kept in the
// store, db::BlindRecord, written again at least every DiskFlushInterval by
// the checking loop) to its start, and from a loss of the broker connection
// to its return (the checking loop looks at the bus at every tick and after
// every device).
//
// The silence of a device is the wall time since its last contact minus the
// blind periods after it (HeardSince): a device heard just before a long
// downtime starts its silence clock again when the service comes back, and
// a device already silent before it keeps the heard time it had.
//
// The record stays small. Once more than kPruneAbove periods are kept, the
// periods that ended longer ago than the longest threshold ever asked (at
// least `keep` given at construction) are dropped: a device whose last
// contact is before such a period has been heard for longer than any
// threshold since it ended, so no answer changes. Beyond kMaxPeriods the
// two oldest are merged into one (the heard gap between them then counts as
// blind: an alert of a device silent since before both can come late, never
// early).
//
// Thread-safety: every member is safe from any thread (one internal mutex,
// never held while writing the store). The rules ask under MonDB's record
// lock; the record lock is never taken under this one.
#pragma once

#include <vector>

#include "db/BlindRecord.h"
#include "db/MonDB.h"
#include "util/Clock.h"
#include "util/Mutex.h"

namespace waryfox::engine {

class BlindTime {
 public:
  static constexpr size_t kPruneAbove = 32;
  static constexpr size_t kMaxPeriods = 256;

  // `keep`: the least age of a period before it may be dropped (the
  // longest configured silence threshold).
  explicit BlindTime(util::Clock* clock, util::Duration keep = {});

  // At the service's start: takes the stored periods and counts the time
  // from the stored last running moment to now as blind, then writes the
  // record with now. A record that cannot be read is logged and the start
  // counts as not blind.
  void Resume(db::MonDB& mdb);
  // Writes the record: now as the last running moment and the periods (an
  // unfinished connection loss up to now).
  util::Status Save(db::MonDB& mdb);
  // Save, when the last write is at least `every` old (a failure is logged
  // and tried again at the next call).
  void SaveIfDue(db::MonDB& mdb, util::Duration every);

  // What the bus tells now: a loss opens a period from the last time the bus
  // was seen connected (the loss happened at some moment since), the return
  // closes it (heard time is never counted where the loss may have been).
  void NoteBus(bool connected);

  // The heard time since `since`: now minus `since` minus the blind time
  // after it (a zero `since` gives the largest duration).
  util::Duration HeardSince(const util::Time& since);
  // True when more than `threshold` of heard time passed since `since` (a
  // zero time passes every threshold). Remembers the threshold for pruning.
  bool SilentFor(const util::Time& since, util::Duration threshold);

  // The periods kept, oldest first; an unfinished loss ends now.
  std::vector<db::BlindPeriod> Periods();

 private:
  // Adds [from, to), merged with the last period when they meet.
  void AddLocked(const util::Time& from, const util::Time& to) REQUIRES(mu_);
  std::vector<db::BlindPeriod> PeriodsLocked(const util::Time& now) REQUIRES(mu_);

  util::Clock* const clock_;
  util::Mutex mu_;
  std::vector<db::BlindPeriod> periods_ GUARDED_BY(mu_);
  // When the current loss of the broker connection began (zero: connected).
  util::Time lost_at_ GUARDED_BY(mu_);
  // The last NoteBus that saw the bus connected.
  util::Time seen_connected_ GUARDED_BY(mu_);
  util::Duration longest_asked_ GUARDED_BY(mu_);
  util::Time last_save_ GUARDED_BY(mu_);
};

}  // namespace waryfox::engine
