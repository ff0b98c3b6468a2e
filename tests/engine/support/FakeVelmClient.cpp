/*
 * Keeps what the engine publishes in a list that a test can query, with the list and the failure
 * counters under one mutex. Publish first decides whether this call has to fail, then records the
 * envelope in its forms. The filtered views work on the copy that All returns, so they hold no
 * lock while filtering.
 */
#include "FakeVelmClient.h"

#include "tests/support/Eventually.h"

namespace waryfox::engine::testing {

FakeVelmClient::FakeVelmClient(util::Clock* clock)
    : stream_(std::make_shared<velmkit::MessageCh>(10, clock)) {}

util::Status FakeVelmClient::Publish(const velmkit::Address& address,
                                     const velmkit::VelmMessage& msg) {
  util::MutexLock lock(&mu_);
  // FailPublishes(2, 1) lets one publish through, fails the next two and is then used up. A
  // negative fail_ is not counted down, so the failures go on.
  if (fail_ != 0 && fail_after_ > 0) {
    fail_after_--;
  } else if (fail_ != 0) {
    if (fail_ > 0) fail_--;
    failed_++;
    return util::Status::Error("publish failed");
  }
  Published p;
  velmkit::Address a = address;
  p.topic = a.Serialize();
  p.msg = msg;
  auto text = msg.SerializeToJson();
  if (!text.ok()) return text.status();
  p.json = *text;
  auto parsed = nlohmann::json::parse(p.json, nullptr, false);
  // The parse above does not throw; text it cannot read gives a value that is no object, and
  // p.value stays null.
  if (parsed.is_object() && parsed.contains("val")) p.value = parsed["val"];
  published_.push_back(std::move(p));
  return util::Status::OK();
}

void FakeVelmClient::Stop() {
  util::MutexLock lock(&mu_);
  stopped_ = true;
}

void FakeVelmClient::FailPublishes(int n, int after) {
  util::MutexLock lock(&mu_);
  fail_ = n;
  fail_after_ = after;
}

std::vector<FakeVelmClient::Published> FakeVelmClient::All() const {
  util::MutexLock lock(&mu_);
  return published_;
}

std::vector<FakeVelmClient::Published> FakeVelmClient::OfType(std::string_view type) const {
  std::vector<Published> out;
  for (auto& p : All()) {
    if (p.msg.Type == type) out.push_back(std::move(p));
  }
  return out;
}

std::vector<nlohmann::json> FakeVelmClient::Alerts() const {
  std::vector<nlohmann::json> out;
  for (auto& p : OfType("evt.alert.sys_report")) out.push_back(std::move(p.value));
  return out;
}

size_t FakeVelmClient::Count() const {
  util::MutexLock lock(&mu_);
  return published_.size();
}

int FakeVelmClient::FailedCount() const {
  util::MutexLock lock(&mu_);
  return failed_;
}

void FakeVelmClient::Clear() {
  util::MutexLock lock(&mu_);
  published_.clear();
}

bool FakeVelmClient::stopped() const {
  util::MutexLock lock(&mu_);
  return stopped_;
}

bool FakeVelmClient::WaitForCount(size_t n, std::chrono::milliseconds timeout) const {
  // Count takes the lock anew for each poll, so Publish can go on while this waits.
  return testsupport::Eventually([&] { return Count() >= n; }, timeout);
}

}  // namespace waryfox::engine::testing
