// Status: the outcome of an operation that can fail. Either OK or an error
// carrying its message text. Errors can wrap a cause; a wrapped error prints
// as "message: cause". This is the value that crosses every module border;
// nothing is thrown across one.
//
// Thread-safety: immutable value type; distinct instances may be used from
// any thread, a shared const instance may be read concurrently.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace waryfox::util {

class [[nodiscard]] Status {
 public:
  // An OK status.
  Status() = default;

  static Status OK() { return Status(); }
  // An error with the given message text.
  static Status Error(std::string message);
  // An error "message: cause"; wrapping an OK cause gives an OK status.
  static Status Wrap(std::string_view message, const Status& cause);

  bool ok() const { return state_ == nullptr; }
  explicit operator bool() const { return ok(); }

  // The full text of the error ("" for OK), causes included.
  const std::string& message() const;
  std::string ToString() const { return message(); }

  // The outer message only, without the wrapped cause ("" for OK).
  const std::string& head() const;
  // The wrapped cause, or OK when the error wraps nothing.
  Status cause() const;

  friend bool operator==(const Status& a, const Status& b) { return a.message() == b.message(); }

 private:
  struct State {
    std::string head;
    std::string full;
    std::shared_ptr<const State> cause;
  };
  explicit Status(std::shared_ptr<const State> s) : state_(std::move(s)) {}
  std::shared_ptr<const State> state_;
};

}  // namespace waryfox::util
