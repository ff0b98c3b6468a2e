// HubSim: the hub's peer services as the scenario describes them. Given one
// received bus message it returns the answers the peers would publish (none
// when the message is not theirs or the peer stays silent), and on request
// the timed events that have fallen due. It knows nothing of the broker; the
// hubsim program connects it to one.
//
// Thread-safety: safe from any thread; calls are serialised internally.
#pragma once

#include <string>
#include <vector>

#include "Scenario.h"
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

  // The command topics the simulated peers listen on.
  std::vector<std::string> Subscriptions() const;

  // The answers to one received message.
  std::vector<Outgoing> Handle(const std::string& topic, const velmkit::VelmMessage& msg)
      EXCLUDES(mu_);

  // The timed events due once `elapsed` has passed since the start, each
  // returned once per period.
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

  util::Clock* const clock_;
  util::Mutex mu_;
  Scenario scenario_ GUARDED_BY(mu_);
  int zwave_asked_ GUARDED_BY(mu_) = 0;
  int zigbee_asked_ GUARDED_BY(mu_) = 0;
  // Next due time of each timed event; negative once a one-off has fired.
  std::vector<util::Duration> next_due_ GUARDED_BY(mu_);
};

}  // namespace waryfox::hubsim
