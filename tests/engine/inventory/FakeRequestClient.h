// FakeRequestClient: a scripted stand-in for the request/response exchange
// of the inventory loaders. Each request takes the next scripted outcome (an
// answer or an error); with nothing scripted the peer is silent: the request
// waits out its time-out on the clock (or ends at the stop). Requests are
// recorded. One instance may serve every loader of a test (the factory hands
// out the same one).
//
// Thread-safety: safe from any thread.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/actions/RequestClient.h"
#include "util/Mutex.h"

namespace waryfox::engine::testing {

class FakeRequestClient : public actions::RequestClient,
                          public std::enable_shared_from_this<FakeRequestClient> {
 public:
  struct Request {
    std::string request_topic;
    velmkit::VelmMessage request;
    std::string response_topic;
    std::string response_service;
    std::string response_type;
    int64_t timeout_sec;
  };

  explicit FakeRequestClient(util::Clock* clock) : clock_(clock) {}

  void Answer(velmkit::VelmMessage answer) EXCLUDES(mu_);
  // An answer of `service` whose "val" is the JSON text `value` with the
  // value type `value_type`, read as the transport reads it.
  void AnswerNodes(const std::string& service, const std::string& value,
                   const std::string& value_type = "object") EXCLUDES(mu_);
  void Fail(const std::string& error) EXCLUDES(mu_);
  // Once the script is used up, every request for `service` gets this node
  // list (instead of silence).
  void AlwaysAnswerNodes(const std::string& service, const std::string& value) EXCLUDES(mu_);

  util::Result<velmkit::VelmMessage> SendVelmWithTopicResponse(
      const std::string& request_topic, const velmkit::VelmMessage& request,
      const std::string& response_topic, const std::string& response_service,
      const std::string& response_type, int64_t timeout_sec, std::stop_token stop) override
      EXCLUDES(mu_);
  void Stop() override EXCLUDES(mu_);

  std::vector<Request> requests() const EXCLUDES(mu_);
  int stops() const EXCLUDES(mu_);
  actions::RequestClientFactory Factory() {
    auto self = shared_from_this();
    return [self] { return self; };
  }

 private:
  util::Clock* clock_;
  mutable util::Mutex mu_;
  std::deque<util::Result<velmkit::VelmMessage>> script_ GUARDED_BY(mu_);
  std::map<std::string, velmkit::VelmMessage> standing_ GUARDED_BY(mu_);
  std::vector<Request> requests_ GUARDED_BY(mu_);
  int stops_ GUARDED_BY(mu_) = 0;
};

}  // namespace waryfox::engine::testing
