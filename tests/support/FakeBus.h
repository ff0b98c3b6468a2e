// FakeBus: the one recording stand-in for the service's message bus
// (velmkit::Bus) in tests and benchmarks.
//  - Publishing records every envelope (topic, envelope, its JSON text and
//    its decoded "val"), fails on demand (not recorded then), or holds the
//    publisher until released, as a lost broker would. A raw publish that
//    asks for the broker's acknowledgement is recorded alike (its payload
//    decoded); it is acknowledged at once, or held until the test says (as
//    a broker that has not answered yet). A hook may look at
//    each envelope at the moment it leaves (what a crash then would keep).
//  - Retained publishes (raw payloads on plain topics) are recorded apart,
//    with the clock's monotonic reading at the time.
//  - Plain topics watched (WatchTopic) are recorded; the test hands them
//    a message with SendPlain.
//  - MessageStream is a real channel the test feeds messages into.
//  - A channel registered under a filter is kept (one at a time, as the
//    siren sweep test registers it) for the test to deliver into.
//  - Requests can be made once the test says so (ServeRequests, or any
//    scripted answer); before, the bus is like one not yet started. They
//    are recorded and answered from a script (an answer or an error each),
//    then from standing answers per service; with neither the peer is
//    silent: the request waits out its time-out on the clock, or ends at
//    the stop.
//
// Thread-safety: safe from any thread (the listener, the loops, the
// loaders and the test may use it at once).
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/Clock.h"
#include "util/Mutex.h"
#include "velmkit/Bus.h"

namespace waryfox::testsupport {

class FakeBus : public velmkit::Bus {
 public:
  struct Published {
    std::string topic;
    velmkit::VelmMessage msg;
    std::string json;      // the envelope as serialised for the bus
    nlohmann::json value;  // "val" of that text (null when absent)
  };
  struct Retained {
    std::string topic;
    std::string payload;
    util::Duration at;  // the clock's Monotonic() when published
  };
  struct SentRequest {
    std::string request_topic;
    velmkit::VelmMessage request;
    std::string response_topic;
    std::string response_service;
    std::string response_type;
    int64_t timeout_sec;
  };

  // `clock` runs the message stream and the silent peer's time-outs.
  explicit FakeBus(util::Clock* clock = util::Clock::System());

  // velmkit::Bus.
  std::shared_ptr<velmkit::MessageCh> MessageStream() override { return stream_; }
  util::Status Publish(const velmkit::Address& address, const velmkit::VelmMessage& msg) override
      EXCLUDES(mu_);
  util::Result<Outgoing> Encode(const velmkit::Address& address,
                                const velmkit::VelmMessage& msg) override;
  // Refuses a payload that is no envelope (the decoder's error).
  util::Status PublishAcknowledged(const std::string& topic, const std::string& payload,
                                   std::function<void()> acknowledged) override EXCLUDES(mu_);
  util::Status PublishRetained(const std::string& topic, const std::string& payload) override
      EXCLUDES(mu_);
  // The topics under `filter` the fake broker holds (see HoldRetained), at
  // once.
  util::Result<std::vector<std::string>> RetainedTopics(const std::string& filter,
                                                        std::stop_token stop) override
      EXCLUDES(mu_);
  util::Status WatchTopic(const std::string& topic,
                          std::function<void(const std::string& payload)> on_payload) override
      EXCLUDES(mu_);
  void RegisterChannelWithFilter(const std::string& name, std::shared_ptr<velmkit::MessageCh> ch,
                                 const velmkit::VelmFilter& filter) override EXCLUDES(mu_);
  void UnregisterChannel(const std::string& name) override EXCLUDES(mu_);
  bool CanRequest() override EXCLUDES(mu_);
  util::Result<velmkit::VelmMessage> Request(const std::string& request_topic,
                                             const velmkit::VelmMessage& request,
                                             const std::string& response_topic,
                                             const std::string& response_service,
                                             const std::string& response_type, int64_t timeout_sec,
                                             std::stop_token stop) override EXCLUDES(mu_);

  // ---- publishing
  // After `after` more successful publishes, the next `n` fail with
  // "publish failed" (n < 0: all, until FailPublishes(0)).
  void FailPublishes(int n, int after = 0) EXCLUDES(mu_);
  // Publishes are recorded, then wait (up to 10 s) until ReleasePublishes.
  void HoldPublishes() EXCLUDES(mu_);
  // From now on `hook` sees every envelope that is published (not the ones
  // that fail), on the publisher's thread, before Publish returns. It must
  // not use the bus. An empty hook removes it.
  void OnPublish(std::function<void(const Published&)> hook) EXCLUDES(mu_);
  void ReleasePublishes() EXCLUDES(mu_);
  // From now on acknowledgements wait until AcknowledgeHeld (which gives
  // them, in order, on the caller's thread) or ForgetHeldAcknowledgements
  // (a crash: they never come). Both return how many there were.
  void HoldAcknowledgements() EXCLUDES(mu_);
  size_t AcknowledgeHeld() EXCLUDES(mu_);
  size_t ForgetHeldAcknowledgements() EXCLUDES(mu_);
  // Everything published so far, in order.
  std::vector<Published> All() const EXCLUDES(mu_);
  // Those of one envelope type ("evt.alert.sys_report", "cmd.ping.send").
  std::vector<Published> OfType(std::string_view type) const;
  // Values of the published alert events, in order.
  std::vector<nlohmann::json> Alerts() const;
  // The fake broker's retained message on `topic` is `payload`, as if left
  // there earlier (an empty payload removes it). Every retained publish
  // sets it too; Clear does not forget it.
  void HoldRetained(const std::string& topic, const std::string& payload) EXCLUDES(mu_);
  // The topics the fake broker holds a retained message on.
  std::vector<std::string> HeldRetainedTopics() const EXCLUDES(mu_);
  // A reading of retained topics hands at most `n` of them, the first in
  // topic order, as a broker's queue for one subscription would.
  void LimitRetainedReading(size_t n) EXCLUDES(mu_);
  // The connections so far: 1 from the start, one more for every Reconnect.
  uint64_t Connections() override { return connections_.load(); }
  // A new connection to a broker that lost its retained messages (restarted
  // without persistence): what it holds is forgotten.
  void Reconnect() EXCLUDES(mu_);
  // Connected from the start; SetConnected(false) shows the broker lost
  // (publishes are still recorded, as an outbox would keep them).
  bool Connected() override { return connected_.load(); }
  void SetConnected(bool connected) { connected_.store(connected); }
  // The retained publishes so far, in order (Clear forgets them too).
  std::vector<Retained> RetainedPublishes() const EXCLUDES(mu_);
  // Topics of everything published so far, in order.
  std::vector<std::string> Topics() const EXCLUDES(mu_);
  std::vector<velmkit::VelmMessage> Messages() const EXCLUDES(mu_);
  size_t Count() const EXCLUDES(mu_);
  int FailedCount() const EXCLUDES(mu_);
  void Clear() EXCLUDES(mu_);
  // For benchmarks: from now on a publish is serialised and its size kept,
  // nothing else (no decoding, no record that grows).
  void KeepOnlySizes() EXCLUDES(mu_);
  // Bytes of the last envelope published.
  size_t LastSize() const EXCLUDES(mu_);
  // Waits (really) until at least n envelopes are recorded.
  bool WaitForCount(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // ---- watched plain topics
  // The topics watched so far, in topic order.
  std::vector<std::string> WatchedTopics() const EXCLUDES(mu_);
  // A message with `payload` arrives on the plain topic: its handler gets
  // it (on this thread); false when the topic is not watched.
  bool SendPlain(const std::string& topic, const std::string& payload) EXCLUDES(mu_);

  // ---- the registered channel
  std::shared_ptr<velmkit::MessageCh> Channel() const EXCLUDES(mu_);
  std::string Name() const EXCLUDES(mu_);
  velmkit::VelmFilter Filter() const EXCLUDES(mu_);
  int Registrations() const EXCLUDES(mu_);

  // ---- requests
  // Requests can be made from now on (the peer is silent until scripted).
  void ServeRequests() EXCLUDES(mu_);
  void Answer(velmkit::VelmMessage answer) EXCLUDES(mu_);
  // A node-list answer of `service` whose "val" is the JSON text `value`
  // with the value type `value_type`, read as the transport reads it.
  void AnswerNodes(const std::string& service, const std::string& value,
                   const std::string& value_type = "object");
  void Fail(const std::string& error) EXCLUDES(mu_);
  // Once the script is used up, every request for `service` gets this node
  // list (instead of silence).
  void AlwaysAnswerNodes(const std::string& service, const std::string& value) EXCLUDES(mu_);
  std::vector<SentRequest> requests() const EXCLUDES(mu_);

 private:
  util::Clock* const clock_;
  const std::shared_ptr<velmkit::MessageCh> stream_;

  std::atomic<uint64_t> connections_{1};
  std::atomic<bool> connected_{true};
  mutable util::Mutex mu_;
  util::CondVar held_cv_;
  std::vector<Published> published_ GUARDED_BY(mu_);
  std::vector<Retained> retained_ GUARDED_BY(mu_);
  std::map<std::string, std::string> held_retained_ GUARDED_BY(mu_);
  void HoldRetainedLocked(const std::string& topic, const std::string& payload) REQUIRES(mu_);
  size_t retained_reading_limit_ GUARDED_BY(mu_) = SIZE_MAX;
  // Records a publish (or fails it on demand) and holds it when asked.
  util::Status RecordLocked(std::string topic, const velmkit::VelmMessage& msg, std::string text)
      REQUIRES(mu_);
  bool hold_acks_ GUARDED_BY(mu_) = false;
  std::vector<std::function<void()>> held_acks_ GUARDED_BY(mu_);
  int fail_ GUARDED_BY(mu_) = 0;
  int fail_after_ GUARDED_BY(mu_) = 0;
  int failed_ GUARDED_BY(mu_) = 0;
  bool hold_ GUARDED_BY(mu_) = false;
  std::function<void(const Published&)> on_publish_ GUARDED_BY(mu_);
  bool only_sizes_ GUARDED_BY(mu_) = false;
  size_t last_size_ GUARDED_BY(mu_) = 0;

  std::map<std::string, std::function<void(const std::string&)>> watched_ GUARDED_BY(mu_);
  std::shared_ptr<velmkit::MessageCh> ch_ GUARDED_BY(mu_);
  velmkit::VelmFilter filter_ GUARDED_BY(mu_);
  std::string name_ GUARDED_BY(mu_);
  int registrations_ GUARDED_BY(mu_) = 0;

  bool serving_ GUARDED_BY(mu_) = false;
  std::deque<util::Result<velmkit::VelmMessage>> script_ GUARDED_BY(mu_);
  std::map<std::string, velmkit::VelmMessage> standing_ GUARDED_BY(mu_);
  std::vector<SentRequest> requests_ GUARDED_BY(mu_);
};

}  // namespace waryfox::testsupport
