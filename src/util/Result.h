// Result<T>: either a value of type T or an error Status. Returned by
// operations that produce a value and can fail.
//
// Thread-safety: a plain value type; not safe for concurrent mutation.
#pragma once

#include <cassert>
#include <optional>
#include <utility>

#include "util/Status.h"

namespace waryfox::util {

template <typename T>
class [[nodiscard]] Result {
 public:
  // Implicit from a value or from an error status (which must not be OK).
  Result(T value) : value_(std::move(value)) {}       // NOLINT(google-explicit-constructor)
  Result(Status error) : status_(std::move(error)) {  // NOLINT(google-explicit-constructor)
    assert(!status_.ok());
    if (status_.ok()) status_ = Status::Error("empty error");
  }

  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Status& status() const { return status_; }

  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }

 private:
  std::optional<T> value_;
  Status status_;
};

}  // namespace waryfox::util
