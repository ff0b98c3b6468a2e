// Liveness: which of the daemon's working loops are alive, for the service
// watchdog. A loop thread registers itself (a Liveness::Loop for as long as
// the loop runs) and from then on counts as alive
//  - while busy: until `busy_limit` after its last sign of progress (an
//    explicit Beat, or the end of a wait);
//  - while in a stoppable wait that ends at T (a Liveness::Waiting, which
//    WatchedClock makes around every timed wait): until T plus `wait_grace`;
//    a wait without an end (a listener idle for messages) keeps it alive.
// A loop past its time is stuck: a pass blocked on a lock, a call that never
// returns. Threads that never registered are not looked at, and the beat
// calls cost them one thread-local read.
//
// Thread-safety: safe from any thread. Beat and Waiting act on the loop of
// the calling thread; a Loop belongs to the thread that made it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "util/Clock.h"
#include "util/Mutex.h"

namespace waryfox::util {

// One registered loop (defined in Liveness.cpp).
struct LivenessSlot;

class Liveness {
 public:
  struct Stuck {
    std::string loop;
    // How long ago the loop's time ran out.
    Duration overdue;
  };

  Liveness(Clock* clock, Duration busy_limit, Duration wait_grace);
  Liveness(const Liveness&) = delete;
  Liveness& operator=(const Liveness&) = delete;

  // Registers the calling thread as the loop `name` until it goes away,
  // busy from now. With a null `liveness` nothing is registered.
  class Loop {
   public:
    Loop(Liveness* liveness, std::string name);
    ~Loop();
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;

   private:
    std::unique_ptr<LivenessSlot> slot_;
    // The loop this thread was registered as before (restored at the end).
    LivenessSlot* outer_ = nullptr;
  };

  // The calling thread's loop waits until the Monotonic() reading
  // `deadline` (Duration::max(): no end) for as long as this object lives;
  // it is busy again from its end.
  class Waiting {
   public:
    explicit Waiting(Duration deadline);
    ~Waiting();
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;
  };

  // A sign of progress of the calling thread's loop: busy from now.
  static void Beat();

  // The loops whose time has run out, in registration order.
  std::vector<Stuck> StuckLoops() EXCLUDES(mu_);
  // The names of the registered loops, in registration order.
  std::vector<std::string> Loops() EXCLUDES(mu_);

 private:
  friend struct LivenessSlot;
  void Add(LivenessSlot* slot) EXCLUDES(mu_);
  void Remove(LivenessSlot* slot) EXCLUDES(mu_);

  Clock* const clock_;
  const Duration busy_limit_;
  const Duration wait_grace_;
  Mutex mu_;
  std::vector<LivenessSlot*> slots_ GUARDED_BY(mu_);
};

}  // namespace waryfox::util
