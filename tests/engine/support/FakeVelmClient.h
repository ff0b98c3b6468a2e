// FakeVelmClient: a recording stand-in for the service message client in
// engine tests. Publish records every envelope (topic, envelope, its JSON
// text and its decoded value) or fails on demand; MessageStream is a real
// channel the test feeds messages into.
//
// Thread-safety: safe from any thread (the listener, the checking loop and
// the test may publish and read at once).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/VelmClient.h"
#include "util/Clock.h"
#include "util/Mutex.h"

namespace waryfox::engine::testing {

class FakeVelmClient : public client::VelmClient {
 public:
  struct Published {
    std::string topic;
    velmkit::VelmMessage msg;
    std::string json;      // the envelope as serialised for the bus
    nlohmann::json value;  // "val" of that text (null when absent)
  };

  explicit FakeVelmClient(util::Clock* clock = util::Clock::System());

  std::shared_ptr<velmkit::MqttTransport> GetTransport() override { return nullptr; }
  std::shared_ptr<velmkit::MessageCh> MessageStream() override { return stream_; }
  util::Status Publish(const velmkit::Address& address, const velmkit::VelmMessage& msg) override;
  util::Status Start() override { return util::Status::OK(); }
  void Stop() override;

  // After `after` more successful publishes, the next `n` fail with
  // "publish failed" (n < 0: all, until FailPublishes(0)). Failed publishes
  // are not recorded.
  void FailPublishes(int n, int after = 0);
  // Everything published so far, in order.
  std::vector<Published> All() const;
  // Those of one envelope type ("evt.alert.sys_report", "cmd.ping.send").
  std::vector<Published> OfType(std::string_view type) const;
  // Values of the published alert events, in order.
  std::vector<nlohmann::json> Alerts() const;
  size_t Count() const;
  int FailedCount() const;
  void Clear();
  bool stopped() const;
  // Waits (really) until at least n envelopes are recorded.
  bool WaitForCount(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  std::shared_ptr<velmkit::MessageCh> stream_;
  mutable util::Mutex mu_;
  std::vector<Published> published_ GUARDED_BY(mu_);
  int fail_ GUARDED_BY(mu_) = 0;
  int fail_after_ GUARDED_BY(mu_) = 0;
  int failed_ GUARDED_BY(mu_) = 0;
  bool stopped_ GUARDED_BY(mu_) = false;
};

}  // namespace waryfox::engine::testing
