/*
 * Builds errors as shared, immutable State objects, with a null state_ standing for OK. Wrap
 * stores the joined text and also links the cause's state, so message() needs no walk along the
 * chain.
 */
#include "util/Status.h"

namespace waryfox::util {

namespace {
// Gives the reference-returning getters something lasting to refer to when the status is OK.
const std::string kEmpty;
}

Status Status::Error(std::string message) {
  auto s = std::make_shared<State>();
  s->head = message;
  s->full = std::move(message);
  return Status(std::move(s));
}

Status Status::Wrap(std::string_view message, const Status& cause) {
  if (cause.ok()) return Status();
  auto s = std::make_shared<State>();
  s->head = std::string(message);
  s->full = s->head + ": " + cause.message();
  s->cause = cause.state_;
  return Status(std::move(s));
}

const std::string& Status::message() const { return state_ ? state_->full : kEmpty; }

const std::string& Status::head() const { return state_ ? state_->head : kEmpty; }

Status Status::cause() const { return state_ ? Status(state_->cause) : Status(); }

}  // namespace waryfox::util
