// AlertmanagerPoster: delivers the alerts the engine notes to one or more
// Alertmanagers (their v2 API, POST <url>/api/v2/alerts), as Prometheus
// does: a firing alert is posted at once and again every `repeat` with an
// endsAt `lifetime` ahead, a closed one once with endsAt = its close.
//
// It keeps per alert (name, technology, address) only its latest state,
// firing or resolved, never a log of events, so a long outage costs no
// more than the alerts themselves: an alert that opened and closed while an
// Alertmanager was down reaches it as resolved once it is back, and one
// that flapped reaches it in its last state. Each URL is tracked on its own
// (what it has of each alert, its back-off: `backoff_min` doubling to
// `backoff_max` while it fails). A resolved alert is forgotten once every
// URL has it.
//
// Bound: at most `max_alerts` alerts are kept. When full, a new alert
// first pushes out the oldest resolved one (Alertmanager then resolves it
// itself when its last endsAt passes); with none resolved the new alert is
// refused. Either way it is logged and counted (Dropped()).
//
// Thread-safety: Opened and Closed are safe from any thread and only update
// a map under a short lock (never a wait, never I/O). PostDue runs on one
// task at a time: the poster's own (Start) or a test's; the lock is not
// held while posting.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <stop_token>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "client/AlertNotifier.h"
#include "client/HttpSender.h"
#include "util/Clock.h"
#include "util/Mutex.h"

namespace waryfox::client {

struct AlertmanagerOptions {
  std::vector<std::string> urls;  // base URLs, "http://127.0.0.1:9093"
  std::string site;               // the `site` label (left out when empty)
  std::string severity = "warning";
  std::chrono::seconds repeat{60};
  std::chrono::seconds lifetime{240};
  size_t max_alerts = 10000;
  size_t max_batch = 200;  // alerts per post
  std::chrono::milliseconds backoff_min{1000};
  std::chrono::milliseconds backoff_max{30000};
};

class AlertmanagerPoster : public AlertNotifier {
 public:
  AlertmanagerPoster(AlertmanagerOptions options, HttpSender* sender, util::Clock* clock);
  ~AlertmanagerPoster() override;  // stops the task
  AlertmanagerPoster(const AlertmanagerPoster&) = delete;
  AlertmanagerPoster& operator=(const AlertmanagerPoster&) = delete;

  void Opened(const AlertNote& note) override EXCLUDES(mu_);
  void Closed(const AlertNote& note) override EXCLUDES(mu_);

  // Starts the task that posts whenever something is due; Stop (or the
  // destructor) ends it, aborting a post in flight.
  void Start();
  void Stop();

  // Posts what is due now to each URL not backing off; returns the
  // Monotonic() instant when something falls due next.
  util::Duration PostDue(std::stop_token stop = {}) EXCLUDES(mu_);

  // Posts that succeeded and failed, alerts dropped by the bound.
  uint64_t Posts() const { return posts_.load(); }
  uint64_t Failures() const { return failures_.load(); }
  uint64_t Dropped() const { return dropped_.load(); }
  // Alerts kept, and those some URL does not have in their latest state.
  size_t Size() EXCLUDES(mu_);
  size_t QueueLength() EXCLUDES(mu_);

  // The v2 API URL of a base URL.
  static std::string AlertsUrl(const std::string& base);

 private:
  using Key = std::tuple<std::string, std::string, std::string>;  // name, technology, address
  struct Alert {
    std::string text;
    util::Time starts;  // zero: unknown (it opened before what we know)
    util::Time ends;    // zero: firing
    uint64_t version = 0;
    uint64_t order = 0;  // when it came in, for dropping the oldest
  };
  struct Target {
    std::string url;              // AlertsUrl of the base
    std::string masked;           // for log lines
    std::map<Key, uint64_t> has;  // the version it has of each alert
    util::Duration next_try{0};
    util::Duration backoff{0};
    util::Duration next_repeat{0};
    bool failing = false;
  };

  void Note(const AlertNote& note, bool open) EXCLUDES(mu_);
  bool MakeRoom() REQUIRES(mu_);
  bool Dirty(const Target& t, const Key& key, const Alert& a) const REQUIRES(mu_);
  std::vector<Key> DirtyKeys(const Target& t, size_t limit) const REQUIRES(mu_);
  void PostTo(size_t target, std::stop_token stop) EXCLUDES(mu_);
  std::string Body(const std::vector<Key>& keys) const REQUIRES(mu_);
  void Forget() REQUIRES(mu_);
  util::Duration NextDue() const REQUIRES(mu_);

  const AlertmanagerOptions options_;
  HttpSender* const sender_;
  util::Clock* const clock_;

  util::Mutex mu_;
  util::CondVar changed_;
  std::map<Key, Alert> alerts_ GUARDED_BY(mu_);
  std::vector<Target> targets_ GUARDED_BY(mu_);
  uint64_t versions_ GUARDED_BY(mu_) = 0;
  uint64_t arrivals_ GUARDED_BY(mu_) = 0;
  bool wake_ GUARDED_BY(mu_) = false;  // something changed since the task looked

  std::atomic<uint64_t> posts_{0};
  std::atomic<uint64_t> failures_{0};
  std::atomic<uint64_t> dropped_{0};
  std::jthread task_;
};

}  // namespace waryfox::client
