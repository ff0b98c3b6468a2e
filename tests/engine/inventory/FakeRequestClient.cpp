/*
 * Plays the adapters' side of request/response exchanges from what a test has set up. A request is
 * recorded, then gets the oldest scripted outcome, else the standing answer for its response
 * service, else waits out its timeout on the clock and fails. One mutex guards the shared state,
 * so a test can inspect requests while another task sends.
 */
#include "FakeRequestClient.h"

#include <chrono>

namespace waryfox::engine::testing {

void FakeRequestClient::Answer(velmkit::VelmMessage answer) {
  util::MutexLock lock(&mu_);
  script_.push_back(std::move(answer));
}

namespace {

velmkit::VelmMessage NodeListAnswer(const std::string& service, const std::string& value,
                                    const std::string& value_type) {
  // The value is pasted in unquoted, so it must already be JSON text: [] gives "val":[].
  std::string envelope = R"({"type":"evt.network.all_nodes_report","serv":")" + service +
                         R"(","val_t":")" + value_type + R"(","val":)" + value +
                         R"(,"props":null,"tags":null,"corid":"","uid":"a-1"})";
  return velmkit::NewMessageFromBytes(envelope).first;
}

}  // namespace

void FakeRequestClient::AnswerNodes(const std::string& service, const std::string& value,
                                    const std::string& value_type) {
  Answer(NodeListAnswer(service, value, value_type));
}

void FakeRequestClient::AlwaysAnswerNodes(const std::string& service, const std::string& value) {
  util::MutexLock lock(&mu_);
  // Replaces an earlier standing answer for the service; requests do not use it up.
  standing_[service] = NodeListAnswer(service, value, "object");
}

void FakeRequestClient::Fail(const std::string& error) {
  util::MutexLock lock(&mu_);
  script_.push_back(util::Status::Error(error));
}

util::Result<velmkit::VelmMessage> FakeRequestClient::SendVelmWithTopicResponse(
    const std::string& request_topic, const velmkit::VelmMessage& request,
    const std::string& response_topic, const std::string& response_service,
    const std::string& response_type, int64_t timeout_sec, std::stop_token stop) {
  {
    // The lock ends with this block, before the sleep, so a parked request does not block the
    // other methods.
    util::MutexLock lock(&mu_);
    requests_.push_back(
        {request_topic, request, response_topic, response_service, response_type, timeout_sec});
    // One queue serves all services: the next request takes the front entry even if that was
    // scripted for another service.
    if (!script_.empty()) {
      auto next = std::move(script_.front());
      script_.pop_front();
      return next;
    }
    auto standing = standing_.find(response_service);
    if (standing != standing_.end()) return standing->second;
  }
  // A silent peer.
  if (!clock_->SleepFor(std::chrono::seconds(timeout_sec), stop)) {
    return util::Status::Error("request stopped");
  }
  return util::Status::Error("request timed out");
}

void FakeRequestClient::Stop() {
  util::MutexLock lock(&mu_);
  // Only counts; a waiting request is ended by its stop token.
  stops_++;
}

std::vector<FakeRequestClient::Request> FakeRequestClient::requests() const {
  util::MutexLock lock(&mu_);
  return requests_;
}

int FakeRequestClient::stops() const {
  util::MutexLock lock(&mu_);
  return stops_;
}

}  // namespace waryfox::engine::testing
