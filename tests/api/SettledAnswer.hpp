#pragma once

#include <future>
#include <utility>

#include "api/PendingAnswer.hpp"
#include "api/Result.hpp"

namespace aislewing::api::test {

/// A handler's answer as the server writes it: a pending answer once it has come.
inline Result SettledAnswer(Result result) {
  if (!result.Pending) return result;
  std::promise<Result> settled;
  result.Pending->Then([&settled](Result answer) { settled.set_value(std::move(answer)); });
  return settled.get_future().get();
}

}  // namespace aislewing::api::test
