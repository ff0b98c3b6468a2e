// TextExposition: writes metric families in the Prometheus text exposition
// format (version 0.0.4): "# HELP" and "# TYPE" lines, then one line per
// sample, `name{label="value",...} value`. HELP texts and label values are
// escaped; values are written as integers or in the shortest form that reads
// back exactly, infinities as "+Inf"/"-Inf".
//
// Thread-safety: one writer belongs to one thread (it appends to one text).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace waryfox::metrics {

// The content type of the text this writer produces.
inline constexpr const char* kTextContentType = "text/plain; version=0.0.4; charset=utf-8";

class TextExposition {
 public:
  explicit TextExposition(std::string* out) : out_(out) {}

  // The HELP and TYPE lines of a family; `type` is "counter", "gauge",
  // "histogram" or "untyped".
  void Header(std::string_view name, std::string_view help, std::string_view type);
  // One sample: BeginSample, any Labels, then EndSample with its value.
  void BeginSample(std::string_view name, std::string_view suffix = {});
  void Label(std::string_view name, std::string_view value);
  void EndSample(uint64_t value);
  void EndSample(double value);

  // A label value or HELP text with its special characters escaped.
  static void AppendEscaped(std::string* out, std::string_view text, bool quote);
  // `v` as the format writes it ("+Inf", "NaN", "0.25", "3").
  static void AppendDouble(std::string* out, double v);

 private:
  void CloseLabels();

  std::string* const out_;
  bool in_labels_ = false;
};

}  // namespace waryfox::metrics
