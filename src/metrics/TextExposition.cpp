/*
 * Appends metric text straight to the caller's string, with in_labels_ remembering whether a brace
 * is open between BeginSample and EndSample. The order of calls is not checked, so a wrong one
 * yields malformed text.
 */
#include "metrics/TextExposition.h"

#include <fmt/format.h>

#include <cmath>
#include <iterator>

namespace waryfox::metrics {

void TextExposition::Header(std::string_view name, std::string_view help, std::string_view type) {
  out_->append("# HELP ").append(name).push_back(' ');
  AppendEscaped(out_, help, false);
  out_->append("\n# TYPE ").append(name).push_back(' ');
  out_->append(type).push_back('\n');
}

void TextExposition::BeginSample(std::string_view name, std::string_view suffix) {
  out_->append(name).append(suffix);
  in_labels_ = false;
}

void TextExposition::Label(std::string_view name, std::string_view value) {
  // The first label opens the brace and later ones add a comma: {a="1",b="2"}.
  out_->push_back(in_labels_ ? ',' : '{');
  in_labels_ = true;
  out_->append(name).append("=\"");
  AppendEscaped(out_, value, true);
  out_->push_back('"');
}

void TextExposition::CloseLabels() {
  // A sample without labels gets no braces, only the space before its value.
  if (in_labels_) out_->push_back('}');
  in_labels_ = false;
  out_->push_back(' ');
}

void TextExposition::EndSample(uint64_t value) {
  CloseLabels();
  fmt::format_to(std::back_inserter(*out_), "{}\n", value);
}

void TextExposition::EndSample(double value) {
  CloseLabels();
  AppendDouble(out_, value);
  out_->push_back('\n');
}

void TextExposition::AppendEscaped(std::string* out, std::string_view text, bool quote) {
  for (char c : text) {
    switch (c) {
      case '\\':
        out->append("\\\\");
        break;
      case '\n':
        out->append("\\n");
        break;
      case '"':
        if (quote) {
          out->append("\\\"");
          break;
        }
        // In HELP text a quote is written unchanged.
        [[fallthrough]];
      default:
        out->push_back(c);
    }
  }
}

void TextExposition::AppendDouble(std::string* out, double v) {
  // NaN and infinities are spelled out here because fmt would write "nan" and "inf".
  if (std::isnan(v)) {
    out->append("NaN");
  } else if (std::isinf(v)) {
    out->append(v > 0 ? "+Inf" : "-Inf");
  } else {
    fmt::format_to(std::back_inserter(*out), "{}", v);
  }
}

}  // namespace waryfox::metrics
