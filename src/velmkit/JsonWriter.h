// JsonWriter: writes one JSON value straight into a text buffer, token by
// token, with the same forms as WriteJson (strings escaped and invalid UTF-8
// replaced by AppendJsonString, integers as they are, floats in shortest
// round-trip form). For the large answers, which would otherwise be built as
// a document tree first: the buffer is the only copy.
//
// Thread-safety: one writer per task; it writes into the caller's buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "velmkit/JsonText.h"

namespace waryfox::velmkit {

class JsonWriter {
 public:
  // Appends to *out, which must outlive the writer.
  explicit JsonWriter(std::string* out) : out_(out) {}

  void BeginObject() { Open('{'); }
  void EndObject() { Close('}'); }
  void BeginArray() { Open('['); }
  void EndArray() { Close(']'); }

  // The key of the next member of the open object.
  void Key(std::string_view key) {
    Separate();
    AppendJsonString(*out_, key);
    out_->push_back(':');
    need_comma_ = false;
  }

  void String(std::string_view v) {
    Separate();
    AppendJsonString(*out_, v);
    need_comma_ = true;
  }
  void Int(int64_t v);
  void Bool(bool v) { Literal(v ? "true" : "false"); }
  void Null() { Literal("null"); }
  // A 64-bit float in shortest round-trip form. A NaN or an infinity is
  // written as null and makes ok() false: such a value has no JSON form, and
  // the caller drops the whole text as WriteJson would.
  void Double(double v);

  // Shorthands for a member: Key(key) and its value.
  void Member(std::string_view key, std::string_view v) {
    Key(key);
    String(v);
  }
  void Member(std::string_view key, const char* v) {
    Key(key);
    String(v);
  }
  void Member(std::string_view key, const std::string& v) {
    Key(key);
    String(v);
  }
  void Member(std::string_view key, int64_t v) {
    Key(key);
    Int(v);
  }
  void Member(std::string_view key, int32_t v) {
    Key(key);
    Int(v);
  }
  void Member(std::string_view key, bool v) {
    Key(key);
    Bool(v);
  }

  // Room for `bytes` more of text, so a large value is written into one
  // allocation.
  void Reserve(size_t bytes) { out_->reserve(out_->size() + bytes); }

  // False once a value without a JSON form was written.
  bool ok() const { return ok_; }

 private:
  void Separate() {
    if (need_comma_) out_->push_back(',');
  }
  void Open(char c) {
    Separate();
    out_->push_back(c);
    need_comma_ = false;
  }
  void Close(char c) {
    out_->push_back(c);
    need_comma_ = true;
  }
  void Literal(std::string_view text) {
    Separate();
    out_->append(text);
    need_comma_ = true;
  }

  std::string* out_;
  bool need_comma_ = false;
  bool ok_ = true;
};

}  // namespace waryfox::velmkit
