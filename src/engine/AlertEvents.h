// AlertEvents: the alert events the broker may not have yet. An alert
// change is committed to the store together with its event (the topic and
// the payload's bytes, see db::MonDB::CommitDevice); the event is then
// published asking for the broker's acknowledgement, and once that comes
// this class's own task removes the event from the store, a few per
// transaction (the bus's task only hands the key over, never waiting on the
// store). At start the events still stored are published again, in the
// order they were stored. That is "at least once": a daemon killed between
// the acknowledgement and the removal sends the event again at its next
// start, with the same correlation id.
//
// Thread-safety: safe from any thread; Publish runs under the caller's
// record lock and never waits on the network.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

#include "db/MonDB.h"
#include "util/Channel.h"
#include "util/Clock.h"
#include "util/Mutex.h"
#include "util/Status.h"
#include "velmkit/Bus.h"

namespace waryfox::engine {

class AlertEvents {
 public:
  AlertEvents(db::MonDB* mdb, velmkit::Bus* bus, util::Clock* clock = util::Clock::System());
  // Stops the task after it removed what was acknowledged so far.
  ~AlertEvents();
  AlertEvents(const AlertEvents&) = delete;
  AlertEvents& operator=(const AlertEvents&) = delete;

  // Publishes an event the store holds under event.key (0: the store does
  // not hold it; published all the same) and has its key removed once the
  // broker acknowledged it. A publish that fails removes the stored event
  // at once (it never left) and returns the bus's error.
  util::Status Publish(const db::MonDB::StoredEvent& event);
  // Publishes again every stored event, in key order, before monitoring
  // starts; logs and returns how many.
  size_t PublishStored();
  // For a clean stop: waits up to `limit` (or the stop) until the broker
  // acknowledged every stored event published so far (true), so that they
  // need not go out again at the next start.
  bool AwaitAcknowledgements(util::Duration limit, std::stop_token stop = {});

 private:
  void RemoveLoop(std::stop_token stop);

  // The callback that hands the key over once acknowledged; counts it as
  // outstanding until then.
  std::function<void()> OnAcknowledged(uint64_t key);

  db::MonDB* const mdb_;
  velmkit::Bus* const bus_;
  util::Clock* const clock_;
  // Stored events published and not acknowledged yet; shared with the
  // callbacks the bus may still hold.
  struct Outstanding {
    util::Mutex mu;
    util::CondVar cv;
    int64_t count GUARDED_BY(mu) = 0;
    void Add(int64_t n);
  };
  const std::shared_ptr<Outstanding> outstanding_;
  // Keys acknowledged by the broker, for the task to remove; shared with
  // the callbacks the bus may still hold.
  const std::shared_ptr<util::Channel<uint64_t>> acknowledged_;
  std::jthread task_;  // last: stopped first
};

}  // namespace waryfox::engine
