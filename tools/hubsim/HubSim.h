// HubSim: the hub's peer services as the scenario describes them. Given one
// received bus message it returns the answers the peers would publish (none
// when the message is not theirs or the peer stays silent), and on request
// the timed events that have fallen due. Nodes and adapters take on their
// timed changes as the time since the start passes. It knows nothing of the broker; the
// hubsim program connects it to one.
//
// Thread-safety: safe from any thread; calls are serialised internally.
#pragma once

#include <random>
#include <string>
#include <vector>

#include "SimScenario.h"
#include "util/Clock.h"
#include "util/Mutex.h"
#include "velmkit/Address.h"
#include "velmkit/VelmMessage.h"

namespace waryfox::hubsim {

struct Outgoing {
  std::string topic;
  velmkit::VelmMessage msg;
  // Published this long after the message that caused it.
  util::Duration delay{0};
};

class HubSim {
 public:
  explicit HubSim(Scenario scenario, util::Clock* clock = util::Clock::System());

  // Sets the start of the scenario's time to now (the program calls it once
  // connected; until then the start is the construction).
  void StartNow() EXCLUDES(mu_);
  // The time since the start, on the simulator's clock.
  util::Duration Elapsed() EXCLUDES(mu_);

  // The command topics the simulated peers listen on.
  std::vector<std::string> Subscriptions() const;

  // The answers to one received message.
  std::vector<Outgoing> Handle(const std::string& topic, const velmkit::VelmMessage& msg)
      EXCLUDES(mu_);

  // The timed events due once `elapsed` has passed since the start, each
  // returned once per period, and the events of the load due by then (at
  // most one second's worth: a late caller gets no burst); those on the
  // device services of a node that sends nothing at the time are dropped.
  std::vector<Outgoing> DueEvents(util::Duration elapsed) EXCLUDES(mu_);

 private:
  std::vector<Outgoing> NodeList(SimAdapter& adapter, int& asked, const std::string& rn,
                                 const std::string& service, const velmkit::VelmMessage& req)
      REQUIRES(mu_);
  std::vector<Outgoing> Ping(const velmkit::VelmMessage& req) REQUIRES(mu_);
  std::vector<Outgoing> DeviceCommand(const velmkit::Address& addr, const velmkit::VelmMessage& req)
      REQUIRES(mu_);
  std::vector<Outgoing> SiteRequest(const velmkit::VelmMessage& req) REQUIRES(mu_);
  const SimNode* FindZwaveNode(const std::string& address) const REQUIRES(mu_);
  const SimNode* FindNode(const std::string& adapter, const std::string& address) const
      REQUIRES(mu_);
  void LoadEvents(util::Duration elapsed, std::vector<Outgoing>& out) REQUIRES(mu_);
  // Applies the node and adapter changes due at `elapsed`.
  void ApplyTimedChanges(util::Duration elapsed) REQUIRES(mu_);

  util::Clock* const clock_;
  util::Mutex mu_;
  util::Duration start_ GUARDED_BY(mu_);
  // No timed change is due before this time since the start.
  util::Duration next_change_ GUARDED_BY(mu_){0};
  Scenario scenario_ GUARDED_BY(mu_);
  int zwave_asked_ GUARDED_BY(mu_) = 0;
  int zigbee_asked_ GUARDED_BY(mu_) = 0;
  // Next due time of each timed event; negative once a one-off has fired.
  std::vector<util::Duration> next_due_ GUARDED_BY(mu_);
  // Per timed event: the adapter ("zw", "zigbee") and node whose device
  // service it is on, empty for other topics.
  std::vector<std::pair<std::string, std::string>> event_node_ GUARDED_BY(mu_);
  // No timed event is due before this time since the start.
  util::Duration next_event_ GUARDED_BY(mu_){0};
  // The load: events counted so far, the random picks, the next in turn.
  int64_t load_count_ GUARDED_BY(mu_) = 0;
  std::mt19937_64 load_rng_ GUARDED_BY(mu_);
  size_t load_next_ GUARDED_BY(mu_) = 0;
};

}  // namespace waryfox::hubsim
