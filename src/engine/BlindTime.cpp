#include "engine/BlindTime.h"

#include <algorithm>

#include "engine/EngineLog.h"

namespace waryfox::engine {

BlindTime::BlindTime(util::Clock* clock, util::Duration keep) : clock_(clock) {
  util::MutexLock lock(&mu_);
  longest_asked_ = keep;
}

void BlindTime::Resume(db::MonDB& mdb) {
  const util::Time now = clock_->Now();
  auto stored = mdb.GetBlindRecord();
  if (!stored.ok()) {
    EngineLog().Errorf(
        "Blind time record not read; the time before this start counts as heard. Error: %s",
        stored.status().message().c_str());
  } else if (stored->has_value()) {
    const db::BlindRecord& record = **stored;
    util::MutexLock lock(&mu_);
    for (const db::BlindPeriod& p : record.periods) AddLocked(p.from, p.to);
    if (!record.last_running.IsZero() && record.last_running.Before(now)) {
      AddLocked(record.last_running, now);
      EngineLog().Infof(
          "Not running since %s (%s): that time is not counted as silence of any device",
          record.last_running.FormatRFC3339().c_str(),
          util::FormatDuration(now.Sub(record.last_running)).c_str());
    }
  }
  (void)Save(mdb);
}

util::Status BlindTime::Save(db::MonDB& mdb) {
  db::BlindRecord record;
  {
    util::MutexLock lock(&mu_);
    record.last_running = clock_->Now();
    record.periods = PeriodsLocked(record.last_running);
    last_save_ = record.last_running;
  }
  util::Status st = mdb.PutBlindRecord(record);
  if (!st.ok()) {
    EngineLog().Errorf("Blind time record not stored; tried again later. Error: %s",
                       st.message().c_str());
    util::MutexLock lock(&mu_);
    last_save_ = util::Time();
  }
  return st;
}

void BlindTime::SaveIfDue(db::MonDB& mdb, util::Duration every) {
  {
    util::MutexLock lock(&mu_);
    if (!last_save_.IsZero() && clock_->Now().Sub(last_save_) < every) return;
  }
  (void)Save(mdb);
}

void BlindTime::NoteBus(bool connected) {
  const util::Time now = clock_->Now();
  util::MutexLock lock(&mu_);
  if (connected && lost_at_.IsZero()) {
    seen_connected_ = now;
  } else if (!connected && lost_at_.IsZero()) {
    // Lost at some moment since the bus was last seen connected: from then.
    lost_at_ = seen_connected_.IsZero() ? now : seen_connected_;
    EngineLog().Warnf(
        "Broker connection lost: the time until it returns is not counted as silence");
  } else if (connected && !lost_at_.IsZero()) {
    EngineLog().Infof("Broker connection back after %s: that time is not counted as silence",
                      util::FormatDuration(now.Sub(lost_at_)).c_str());
    AddLocked(lost_at_, now);
    lost_at_ = util::Time();
    seen_connected_ = now;
  }
}

util::Duration BlindTime::HeardSince(const util::Time& since) {
  if (since.IsZero()) return util::Duration::max();
  const util::Time now = clock_->Now();
  util::Duration blind{0};
  // The part of [from, to) after `since` and before now.
  auto add = [&](const util::Time& from, const util::Time& to) {
    const util::Time& start = from.Before(since) ? since : from;
    const util::Time& end = to.Before(now) ? to : now;
    if (start.Before(end)) blind += end.Sub(start);
  };
  util::MutexLock lock(&mu_);
  for (const db::BlindPeriod& p : periods_) add(p.from, p.to);
  if (!lost_at_.IsZero()) add(lost_at_, now);
  return now.Sub(since) - blind;
}

bool BlindTime::SilentFor(const util::Time& since, util::Duration threshold) {
  {
    util::MutexLock lock(&mu_);
    longest_asked_ = std::max(longest_asked_, threshold);
  }
  return HeardSince(since) > threshold;
}

std::vector<db::BlindPeriod> BlindTime::Periods() {
  util::MutexLock lock(&mu_);
  return PeriodsLocked(clock_->Now());
}

std::vector<db::BlindPeriod> BlindTime::PeriodsLocked(const util::Time& now) {
  std::vector<db::BlindPeriod> out = periods_;
  if (!lost_at_.IsZero() && lost_at_.Before(now)) out.push_back({lost_at_, now});
  return out;
}

void BlindTime::AddLocked(const util::Time& from, const util::Time& to) {
  if (!from.Before(to)) return;
  if (!periods_.empty() && !periods_.back().to.Before(from)) {
    // Meets or overlaps the last one (a loss up to the stop, then the
    // downtime): one period.
    if (periods_.back().to.Before(to)) periods_.back().to = to;
    if (from.Before(periods_.back().from)) periods_.back().from = from;
  } else {
    periods_.push_back({from, to});
  }
  if (periods_.size() > kPruneAbove) {
    const util::Time horizon = clock_->Now().Add(-longest_asked_);
    std::erase_if(periods_, [&](const db::BlindPeriod& p) { return p.to.Before(horizon); });
  }
  while (periods_.size() > kMaxPeriods) {
    periods_[1].from = periods_[0].from;
    periods_.erase(periods_.begin());
  }
}

}  // namespace waryfox::engine
