#include "client/AlertmanagerPoster.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "log/Logger.h"

namespace waryfox::client {
namespace {

constexpr util::Duration kNever = util::Duration::max();

std::string Rfc3339Utc(const util::Time& t) { return t.InUTC().FormatRFC3339Milli(); }

}  // namespace

std::string AlertmanagerPoster::AlertsUrl(const std::string& base) {
  std::string url = base;
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url + "/api/v2/alerts";
}

AlertmanagerPoster::AlertmanagerPoster(AlertmanagerOptions options, HttpSender* sender,
                                       util::Clock* clock)
    : options_(std::move(options)), sender_(sender), clock_(clock) {
  util::MutexLock lock(&mu_);
  const util::Duration now = clock_->Monotonic();
  for (const std::string& base : options_.urls) {
    Target t;
    t.url = AlertsUrl(base);
    t.masked = MaskUrl(t.url);
    t.next_repeat = now + options_.repeat;
    targets_.push_back(std::move(t));
  }
}

AlertmanagerPoster::~AlertmanagerPoster() { Stop(); }

void AlertmanagerPoster::Opened(const AlertNote& note) { Note(note, /*open=*/true); }
void AlertmanagerPoster::Closed(const AlertNote& note) { Note(note, /*open=*/false); }

void AlertmanagerPoster::Note(const AlertNote& note, bool open) {
  util::MutexLock lock(&mu_);
  Key key{note.name, note.technology, note.address};
  auto it = alerts_.find(key);
  if (it == alerts_.end()) {
    if (!MakeRoom()) {
      uint64_t n = ++dropped_;
      if (n == 1 || n % 1000 == 0) {
        log::Logger::Get().Warnf(
            "Alertmanager queue full (%zu alerts, none resolved): alert %s of %s %s not posted "
            "(%llu dropped so far)",
            alerts_.size(), note.name.c_str(), note.technology.c_str(), note.address.c_str(),
            static_cast<unsigned long long>(n));
      }
      return;
    }
    it = alerts_.emplace(key, Alert{}).first;
    it->second.order = ++arrivals_;
  }
  Alert& a = it->second;
  if (open) {
    a.text = note.text;
    a.starts = note.at.IsZero() ? clock_->Now() : note.at;
    a.ends = util::Time();
  } else {
    a.ends = note.at.IsZero() ? clock_->Now() : note.at;
    if (!note.text.empty()) a.text = note.text;
  }
  a.version = ++versions_;
  wake_ = true;
  changed_.SignalAll();
}

bool AlertmanagerPoster::MakeRoom() {
  if (alerts_.size() < options_.max_alerts) return true;
  auto oldest = alerts_.end();
  for (auto it = alerts_.begin(); it != alerts_.end(); ++it) {
    if (it->second.ends.IsZero()) continue;
    if (oldest == alerts_.end() || it->second.order < oldest->second.order) oldest = it;
  }
  if (oldest == alerts_.end()) return false;
  uint64_t n = ++dropped_;
  if (n == 1 || n % 1000 == 0) {
    log::Logger::Get().Warnf(
        "Alertmanager queue full (%zu alerts): the resolution of %s of %s %s is dropped "
        "(%llu dropped so far)",
        alerts_.size(), std::get<0>(oldest->first).c_str(), std::get<1>(oldest->first).c_str(),
        std::get<2>(oldest->first).c_str(), static_cast<unsigned long long>(n));
  }
  for (Target& t : targets_) t.has.erase(oldest->first);
  alerts_.erase(oldest);
  return true;
}

bool AlertmanagerPoster::Dirty(const Target& t, const Key& key, const Alert& a) const {
  auto it = t.has.find(key);
  return it == t.has.end() || it->second != a.version;
}

std::vector<AlertmanagerPoster::Key> AlertmanagerPoster::DirtyKeys(const Target& t,
                                                                   size_t limit) const {
  std::vector<Key> keys;
  for (const auto& [key, a] : alerts_) {
    if (keys.size() >= limit) break;
    if (Dirty(t, key, a)) keys.push_back(key);
  }
  return keys;
}

std::string AlertmanagerPoster::Body(const std::vector<Key>& keys) const {
  const util::Time now = clock_->Now();
  nlohmann::json list = nlohmann::json::array();
  for (const Key& key : keys) {
    const Alert& a = alerts_.at(key);
    nlohmann::json labels = {
        {"alertname", std::get<0>(key)},
        {"technology", std::get<1>(key)},
        {"address", std::get<2>(key)},
        {"severity", options_.severity},
    };
    if (!options_.site.empty()) labels["site"] = options_.site;
    nlohmann::json alert = {{"labels", std::move(labels)}};
    if (!a.text.empty()) alert["annotations"] = {{"summary", a.text}};
    if (!a.starts.IsZero()) alert["startsAt"] = Rfc3339Utc(a.starts);
    alert["endsAt"] = Rfc3339Utc(a.ends.IsZero() ? now.Add(options_.lifetime) : a.ends);
    list.push_back(std::move(alert));
  }
  // Device addresses and texts need not be valid UTF-8: replace what is not.
  return list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void AlertmanagerPoster::Forget() {
  for (auto it = alerts_.begin(); it != alerts_.end();) {
    bool everywhere = !it->second.ends.IsZero();
    for (const Target& t : targets_) {
      if (!everywhere) break;
      everywhere = !Dirty(t, it->first, it->second);
    }
    if (!everywhere) {
      ++it;
      continue;
    }
    for (Target& t : targets_) t.has.erase(it->first);
    it = alerts_.erase(it);
  }
}

util::Duration AlertmanagerPoster::PostDue(std::stop_token stop) {
  size_t count;
  {
    util::MutexLock lock(&mu_);
    const util::Duration now = clock_->Monotonic();
    for (Target& t : targets_) {
      if (now < t.next_repeat) continue;
      // Every firing alert again, with its endsAt moved on.
      for (const auto& [key, a] : alerts_) {
        if (a.ends.IsZero()) t.has.erase(key);
      }
      t.next_repeat = now + options_.repeat;
    }
    count = targets_.size();
  }
  for (size_t i = 0; i < count && !stop.stop_requested(); ++i) PostTo(i, stop);
  util::MutexLock lock(&mu_);
  return NextDue();
}

void AlertmanagerPoster::PostTo(size_t index, std::stop_token stop) {
  log::Logger& log = log::Logger::Get();
  while (!stop.stop_requested()) {
    std::vector<std::pair<Key, uint64_t>> batch;
    std::string url, masked, body;
    {
      util::MutexLock lock(&mu_);
      Target& t = targets_[index];
      if (clock_->Monotonic() < t.next_try) return;
      std::vector<Key> keys = DirtyKeys(t, options_.max_batch);
      if (keys.empty()) return;
      for (const Key& k : keys) batch.emplace_back(k, alerts_.at(k).version);
      body = Body(keys);
      url = t.url;
      masked = t.masked;
    }
    auto answer = sender_->PostJson(url, body, stop);
    if (stop.stop_requested()) return;
    util::MutexLock lock(&mu_);
    Target& t = targets_[index];
    const bool ok = answer.ok() && answer->code >= 200 && answer->code <= 299;
    // Alertmanager refuses what it cannot take with 400 (and keeps the rest);
    // the same alerts would be refused again.
    const bool refused = answer.ok() && answer->code == 400;
    if (ok || refused) {
      if (ok) {
        ++posts_;
      } else {
        ++failures_;
        log.Errorf("Alertmanager %s refused %zu alerts: %s", masked.c_str(), batch.size(),
                   answer->start.c_str());
      }
      for (const auto& [key, version] : batch) {
        if (alerts_.contains(key)) t.has[key] = version;
      }
      if (t.failing) log.Infof("Alertmanager %s takes alerts again", masked.c_str());
      t.failing = false;
      t.backoff = util::Duration::zero();
      t.next_try = util::Duration::zero();
      Forget();
      continue;
    }
    ++failures_;
    std::string why = answer.ok() ? "HTTP " + std::to_string(answer->code) + ": " + answer->start
                                  : answer.status().message();
    t.backoff = t.backoff == util::Duration::zero()
                    ? util::Duration(options_.backoff_min)
                    : std::min<util::Duration>(t.backoff * 2, options_.backoff_max);
    t.next_try = clock_->Monotonic() + t.backoff;
    if (!t.failing) {
      log.Warnf("Alertmanager %s: posting %zu alerts failed: %s; retrying with back-off",
                masked.c_str(), batch.size(), why.c_str());
    } else {
      log.Debugf("Alertmanager %s: post failed again: %s; next in %s", masked.c_str(), why.c_str(),
                 util::FormatDuration(t.backoff).c_str());
    }
    t.failing = true;
    return;
  }
}

util::Duration AlertmanagerPoster::NextDue() const {
  util::Duration next = kNever;
  for (const Target& t : targets_) {
    next = std::min(next, t.next_repeat);
    if (!DirtyKeys(t, 1).empty()) next = std::min(next, t.next_try);
  }
  return next;
}

size_t AlertmanagerPoster::Size() {
  util::MutexLock lock(&mu_);
  return alerts_.size();
}

size_t AlertmanagerPoster::QueueLength() {
  util::MutexLock lock(&mu_);
  size_t n = 0;
  for (const auto& [key, a] : alerts_) {
    for (const Target& t : targets_) {
      if (Dirty(t, key, a)) {
        ++n;
        break;
      }
    }
  }
  return n;
}

void AlertmanagerPoster::Start() {
  task_ = std::jthread([this](std::stop_token stop) {
    while (!stop.stop_requested()) {
      util::Duration next = PostDue(stop);
      util::MutexLock lock(&mu_);
      clock_->WaitUntil(changed_, &mu_, next, stop, [this] {
        mu_.AssertHeld();
        return wake_;
      });
      wake_ = false;
    }
  });
}

void AlertmanagerPoster::Stop() {
  if (!task_.joinable()) return;
  task_.request_stop();
  task_.join();
}

}  // namespace waryfox::client
