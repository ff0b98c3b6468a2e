/*
 * Checks metric declarations, keeps the accepted families and renders them all as one text. The
 * typed Add methods first test the rules of their own kind, then Add or AddReading takes mu_, runs
 * Check and appends, so the test for a duplicate and the insertion are one step. Families sit
 * behind unique_ptr and are not removed here, so a pointer handed out stays valid while families_
 * grows. A scrape holds the same mutex from its first refresh to its last collector.
 */
#include "metrics/Registry.h"

#include <fmt/format.h>

#include <cmath>
#include <set>

namespace waryfox::metrics {
namespace {

// Compares ASCII ranges directly, so the locale has no say. A digit may not come first: "p99"
// passes, "9p" fails at i = 0. The colon is accepted for metric names and refused for label names.
bool ValidName(const std::string& name, bool colon_allowed) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    bool digit = c >= '0' && c <= '9';
    if (!(letter || (digit && i > 0) || (colon_allowed && c == ':'))) return false;
  }
  return true;
}

bool EndsWith(const std::string& s, std::string_view tail) {
  // The size test must come first: with a shorter `s` the unsigned subtraction would wrap to a
  // huge offset.
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// A family that writes one value read at scrape time.
class ReadingFamily : public FamilyBase {
 public:
  ReadingFamily(std::string name, std::string help, const char* type, std::function<double()> read)
      : FamilyBase(std::move(name), std::move(help)), type_(type), read_(std::move(read)) {}
  // Runs inside RenderTo, so `read_` is called with the registry's mutex held and must not call
  // back into the registry.
  void Write(TextExposition& out) const override {
    out.Header(name(), help(), type_);
    out.BeginSample(name());
    out.EndSample(read_());
  }

 private:
  // Only the pointer is kept, so the text must outlive the family; the callers here pass string
  // literals.
  const char* const type_;
  const std::function<double()> read_;
};

}  // namespace

// {"a", "b"} becomes {{"a"}, {"b"}}. An empty list gives no tuples, which is what Check demands of
// a family without labels.
ValueSets OneLabel(const std::vector<std::string>& values) {
  ValueSets sets;
  sets.reserve(values.size());
  for (const std::string& v : values) sets.push_back({v});
  return sets;
}

// Only tests, so a refused declaration leaves the registry as it was. The caller holds mu_ until
// it has appended the family; otherwise two threads could both pass with the same name.
util::Status Registry::Check(const std::string& name, const std::vector<std::string>& label_names,
                             const ValueSets& value_sets) const {
  if (!ValidName(name, true))
    return util::Status::Error(fmt::format("bad metric name \"{}\"", name));
  // Compares declared families only; the names a collector writes are not in this list.
  for (const auto& f : families_) {
    if (f->name() == name) {
      return util::Status::Error(fmt::format("metric \"{}\" declared twice", name));
    }
  }
  std::set<std::string> seen;
  for (const std::string& l : label_names) {
    // Prometheus reserves the "__" prefix for internal labels, and "le" carries the bucket bound
    // of a histogram. The insert comes last and fails on a name already seen.
    if (!ValidName(l, false) || l.starts_with("__") || l == "le" || !seen.insert(l).second) {
      return util::Status::Error(fmt::format("metric \"{}\": bad label name \"{}\"", name, l));
    }
  }
  // The reverse, labels without any value tuples, is accepted.
  if (label_names.empty() && !value_sets.empty()) {
    return util::Status::Error(fmt::format("metric \"{}\": label values without labels", name));
  }
  std::set<std::vector<std::string>> tuples;
  for (const auto& values : value_sets) {
    if (values.size() != label_names.size()) {
      return util::Status::Error(fmt::format("metric \"{}\": {} label values for {} labels", name,
                                             values.size(), label_names.size()));
    }
    // Tuples are compared whole and in order: {"a", "b"} and {"b", "a"} are two series, while a
    // second {"a", "b"} is refused.
    if (!tuples.insert(values).second) {
      return util::Status::Error(
          fmt::format("metric \"{}\": label values {} given twice", name, fmt::join(values, ",")));
    }
  }
  return util::Status::OK();
}

template <class M>
util::Result<Family<M>*> Registry::Add(std::string name, std::string help,
                                       std::vector<std::string> label_names, ValueSets value_sets,
                                       std::vector<double> bounds) {
  util::MutexLock lock(&mu_);
  // Must precede the moves below, which empty the strings and vectors it reads.
  if (util::Status s = Check(name, label_names, value_sets); !s.ok()) return s;
  auto family =
      std::make_unique<Family<M>>(std::move(name), std::move(help), std::move(label_names),
                                  std::move(value_sets), std::move(bounds));
  // Taken before the move, which leaves `family` null. It points at the heap object, not at the
  // vector's slot.
  Family<M>* raw = family.get();
  families_.push_back(std::move(family));
  return raw;
}

util::Result<Family<Counter>*> Registry::AddCounter(std::string name, std::string help,
                                                    std::vector<std::string> label_names,
                                                    ValueSets value_sets) {
  // Needs no lock, since it reads only the argument. The suffix is the Prometheus convention for
  // counters.
  if (!EndsWith(name, "_total")) {
    return util::Status::Error(fmt::format("counter \"{}\" does not end in _total", name));
  }
  return Add<Counter>(std::move(name), std::move(help), std::move(label_names),
                      std::move(value_sets), {});
}

util::Result<Family<Gauge>*> Registry::AddGauge(std::string name, std::string help,
                                                std::vector<std::string> label_names,
                                                ValueSets value_sets) {
  return Add<Gauge>(std::move(name), std::move(help), std::move(label_names), std::move(value_sets),
                    {});
}

util::Result<Family<Histogram>*> Registry::AddHistogram(std::string name, std::string help,
                                                        std::vector<double> bounds,
                                                        std::vector<std::string> label_names,
                                                        ValueSets value_sets) {
  if (bounds.empty()) {
    return util::Status::Error(fmt::format("histogram \"{}\" has no buckets", name));
  }
  for (size_t i = 0; i < bounds.size(); ++i) {
    // NaN and infinities fail the first test, so the comparison sees ordinary numbers. {0.1, 0.5,
    // 1} passes; {1, 1} is refused because equal neighbours would make an empty bucket.
    if (!std::isfinite(bounds[i]) || (i > 0 && bounds[i] <= bounds[i - 1])) {
      return util::Status::Error(
          fmt::format("histogram \"{}\": bucket bounds must be finite and increasing", name));
    }
  }
  return Add<Histogram>(std::move(name), std::move(help), std::move(label_names),
                        std::move(value_sets), std::move(bounds));
}

util::Status Registry::AddReading(std::string name, std::string help, const char* type,
                                  std::function<double()> read) {
  util::MutexLock lock(&mu_);
  if (util::Status s = Check(name, {}, {}); !s.ok()) return s;
  families_.push_back(
      std::make_unique<ReadingFamily>(std::move(name), std::move(help), type, std::move(read)));
  return util::Status::OK();
}

util::Status Registry::AddCounterReading(std::string name, std::string help,
                                         std::function<double()> read) {
  if (!EndsWith(name, "_total")) {
    return util::Status::Error(fmt::format("counter \"{}\" does not end in _total", name));
  }
  return AddReading(std::move(name), std::move(help), "counter", std::move(read));
}

util::Status Registry::AddGaugeReading(std::string name, std::string help,
                                       std::function<double()> read) {
  return AddReading(std::move(name), std::move(help), "gauge", std::move(read));
}

// Nothing is checked here: a collector writes its own headers and samples, and must keep its
// family names distinct from the declared ones.
void Registry::AddCollector(std::function<void(TextExposition&)> collect) {
  util::MutexLock lock(&mu_);
  collectors_.push_back(std::move(collect));
}

void Registry::AddRefresh(std::function<void()> refresh) {
  util::MutexLock lock(&mu_);
  refreshes_.push_back(std::move(refresh));
}

std::string Registry::Render() const {
  std::string out;
  RenderTo(&out);
  return out;
}

void Registry::RenderTo(std::string* out) const {
  TextExposition writer(out);
  util::MutexLock lock(&mu_);
  // Refreshes go first so that the gauges they set show their new values in this same scrape. The
  // text is appended to whatever `out` already holds.
  for (const auto& r : refreshes_) r();
  for (const auto& f : families_) f->Write(writer);
  for (const auto& c : collectors_) c(writer);
}

}  // namespace waryfox::metrics
