/*
 * Writes numbers for JsonWriter: each call puts any pending comma first, then the number, then
 * marks a comma as due.
 */
#include "velmkit/JsonWriter.h"

#include <charconv>

namespace waryfox::velmkit {

void JsonWriter::Int(int64_t v) {
  Separate();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_->append(buf, static_cast<size_t>(res.ptr - buf));
  need_comma_ = true;
}

void JsonWriter::Double(double v) {
  Separate();
  if (!AppendJsonDouble(*out_, v)) {
    out_->append("null");
    ok_ = false;
  }
  need_comma_ = true;
}

}  // namespace waryfox::velmkit
