// Family: one named metric (a counter, gauge or histogram) with its HELP
// text, its label names and one series per label value tuple. The tuples
// are fixed when the family is made, so the set of series, and the size of
// the exposition, never grows with the data: a family with labels also has
// the tuple of all "other" values, which takes every value it was not made
// with. Look a series up once (With) and keep the pointer; updating it
// takes no lock.
//
// Thread-safety: immutable after construction; the series are safe from any
// thread.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "metrics/Counter.h"
#include "metrics/Gauge.h"
#include "metrics/Histogram.h"
#include "metrics/TextExposition.h"

namespace waryfox::metrics {

// The label value taken by a value a family was not made with.
inline constexpr std::string_view kOtherLabelValue = "other";

// What a registry holds: a family it can write.
class FamilyBase {
 public:
  FamilyBase(std::string name, std::string help) : name_(std::move(name)), help_(std::move(help)) {}
  virtual ~FamilyBase() = default;
  FamilyBase(const FamilyBase&) = delete;
  FamilyBase& operator=(const FamilyBase&) = delete;

  const std::string& name() const { return name_; }
  const std::string& help() const { return help_; }
  // Appends the HELP and TYPE lines and every sample.
  virtual void Write(TextExposition& out) const = 0;

 private:
  const std::string name_;
  const std::string help_;
};

template <class M>
class Family : public FamilyBase {
 public:
  // `value_sets`: the label value tuples, each with one value per label
  // name (checked by the Registry). `bounds`: a histogram's buckets.
  Family(std::string name, std::string help, std::vector<std::string> label_names,
         std::vector<std::vector<std::string>> value_sets, std::vector<double> bounds = {})
      : FamilyBase(std::move(name), std::move(help)),
        label_names_(std::move(label_names)),
        bounds_(std::move(bounds)) {
    if (label_names_.empty()) {
      value_sets.assign(1, {});
    } else {
      value_sets.emplace_back(label_names_.size(), std::string(kOtherLabelValue));
    }
    for (auto& values : value_sets) {
      series_.push_back(Series{std::move(values), MakeOne()});
    }
  }

  // The series of `values` (one per label name), or the "other" series
  // when the family was not made with them. No lock, no allocation.
  M* With(std::initializer_list<std::string_view> values) const { return At(IndexOf(values)); }
  // The same by position, for code that tallies into its own array and sets
  // every series at once: the series are 0 .. size() - 1, "other" last.
  size_t IndexOf(std::initializer_list<std::string_view> values) const {
    if (label_names_.size() == 1 && values.size() == 1) {  // the common case, kept short
      const std::string_view v = *values.begin();
      for (size_t i = 0; i + 1 < series_.size(); ++i) {
        if (series_[i].values.front() == v) return i;
      }
      return series_.size() - 1;
    }
    for (size_t i = 0; i < series_.size(); ++i) {
      if (Matches(series_[i].values, values)) return i;
    }
    return series_.size() - 1;
  }
  M* At(size_t i) const { return series_[i].metric.get(); }
  size_t size() const { return series_.size(); }
  // The one series of a family without labels.
  M* Get() const { return series_.front().metric.get(); }

  void Write(TextExposition& out) const override {
    out.Header(name(), help(), TypeName());
    for (const Series& s : series_) WriteSeries(out, s);
  }

 private:
  struct Series {
    std::vector<std::string> values;
    std::unique_ptr<M> metric;
  };

  std::unique_ptr<M> MakeOne() const {
    if constexpr (std::is_same_v<M, Histogram>) {
      return std::make_unique<M>(&bounds_);
    } else {
      return std::make_unique<M>();
    }
  }
  static bool Matches(const std::vector<std::string>& have,
                      std::initializer_list<std::string_view> want) {
    if (have.size() != want.size()) return false;
    auto w = want.begin();
    for (const std::string& h : have) {
      if (h != *w++) return false;
    }
    return true;
  }
  static constexpr const char* TypeName() {
    if constexpr (std::is_same_v<M, Counter>) return "counter";
    if constexpr (std::is_same_v<M, Gauge>) return "gauge";
    return "histogram";
  }
  void Labels(TextExposition& out, const Series& s) const {
    for (size_t i = 0; i < label_names_.size(); ++i) out.Label(label_names_[i], s.values[i]);
  }
  void WriteSeries(TextExposition& out, const Series& s) const {
    if constexpr (std::is_same_v<M, Histogram>) {
      Histogram::Snapshot snap = s.metric->Read();
      std::string le;
      for (size_t i = 0; i <= bounds_.size(); ++i) {
        le.clear();
        if (i < bounds_.size()) {
          TextExposition::AppendDouble(&le, bounds_[i]);
        } else {
          le = "+Inf";
        }
        out.BeginSample(name(), "_bucket");
        Labels(out, s);
        out.Label("le", le);
        out.EndSample(snap.cumulative[i]);
      }
      out.BeginSample(name(), "_sum");
      Labels(out, s);
      out.EndSample(snap.sum);
      out.BeginSample(name(), "_count");
      Labels(out, s);
      out.EndSample(snap.cumulative.back());
    } else {
      out.BeginSample(name());
      Labels(out, s);
      out.EndSample(s.metric->Value());
    }
  }

  const std::vector<std::string> label_names_;
  const std::vector<double> bounds_;
  std::vector<Series> series_;
};

}  // namespace waryfox::metrics
