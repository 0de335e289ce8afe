/*
 * Passes one result from the completing thread to a continuation, whichever arrives first being
 * kept under the lock for the other.
 */
#include "api/PendingAnswer.hpp"

#include <utility>

namespace aislewing::api {

void PendingAnswer::Complete(Result result) {
  Continuation then;
  {
    std::lock_guard lock(mutex_);
    ++completions_;
    if (result_ || delivered_) return;
    if (!then_) {
      result_ = std::move(result);
      return;
    }
    // Taken out under the lock but called after its release, so the continuation may use this
    // object without deadlock.
    then = std::exchange(then_, nullptr);
    delivered_ = true;
  }
  then(std::move(result));
}

void PendingAnswer::Then(Continuation continuation) {
  Result result;
  {
    std::lock_guard lock(mutex_);
    if (!result_) {
      then_ = std::move(continuation);
      return;
    }
    result = std::move(*result_);
    result_.reset();
    // With result_ empty again, this flag alone makes a later Complete drop its answer.
    delivered_ = true;
  }
  continuation(std::move(result));
}

std::size_t PendingAnswer::Completions() const {
  std::lock_guard lock(mutex_);
  return completions_;
}

}  // namespace aislewing::api
