#include "metrics/OpenAlertSeries.h"

#include <algorithm>
#include <tuple>

namespace waryfox::metrics {
namespace {

constexpr const char* kOpen = "waryfox_alert_open";
constexpr const char* kOpened = "waryfox_alert_opened_timestamp_seconds";

auto LabelsOf(const OpenAlert& a) { return std::tie(a.alert, a.technology, a.address, a.rule); }

void Labels(TextExposition& out, const OpenAlert& a) {
  out.Label("alert", a.alert);
  out.Label("technology", a.technology);
  out.Label("address", a.address);
  out.Label("rule", a.rule);
}

}  // namespace

void OpenAlertSeries::Opened(OpenAlert alert, double opened_unix_seconds) {
  util::MutexLock lock(&mu_);
  std::string id = alert.id;
  by_id_.insert_or_assign(std::move(id), Entry{std::move(alert), opened_unix_seconds});
}

void OpenAlertSeries::Closed(const std::string& id) {
  util::MutexLock lock(&mu_);
  by_id_.erase(id);
}

void OpenAlertSeries::Reconcile(std::vector<OpenAlert> open) {
  util::MutexLock lock(&mu_);
  std::map<std::string, Entry> next;
  for (OpenAlert& a : open) {
    std::optional<double> opened;
    if (auto it = by_id_.find(a.id);
        it != by_id_.end() && LabelsOf(it->second.alert) == LabelsOf(a)) {
      opened = it->second.opened;
    }
    std::string id = a.id;
    next.insert_or_assign(std::move(id), Entry{std::move(a), opened});
  }
  by_id_.swap(next);
}

size_t OpenAlertSeries::size() const {
  util::MutexLock lock(&mu_);
  return by_id_.size();
}

void OpenAlertSeries::Write(TextExposition& out) const {
  util::MutexLock lock(&mu_);
  std::vector<const Entry*> entries;
  entries.reserve(by_id_.size());
  for (const auto& [id, e] : by_id_) entries.push_back(&e);
  // By labels, and under the same labels the earliest known opening first.
  std::sort(entries.begin(), entries.end(), [](const Entry* a, const Entry* b) {
    if (LabelsOf(a->alert) != LabelsOf(b->alert)) return LabelsOf(a->alert) < LabelsOf(b->alert);
    return a->opened.value_or(1e300) < b->opened.value_or(1e300);
  });
  auto same_as_previous = [&](size_t i) {
    return i > 0 && LabelsOf(entries[i]->alert) == LabelsOf(entries[i - 1]->alert);
  };
  out.Header(kOpen, "An alert open now (1), one series per alert.", "gauge");
  for (size_t i = 0; i < entries.size(); ++i) {
    if (same_as_previous(i)) continue;
    out.BeginSample(kOpen);
    Labels(out, entries[i]->alert);
    out.EndSample(uint64_t{1});
  }
  out.Header(kOpened,
             "Unix time an open alert was opened (absent for one opened before this start).",
             "gauge");
  for (size_t i = 0; i < entries.size(); ++i) {
    if (same_as_previous(i) || !entries[i]->opened) continue;
    out.BeginSample(kOpened);
    Labels(out, entries[i]->alert);
    out.EndSample(*entries[i]->opened);
  }
}

}  // namespace waryfox::metrics
