#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>

#include "api/Result.hpp"

namespace aislewing::api {

/// An answer that is completed later, once, from any thread; the server writes it when it comes.
///
/// Threading: Complete and Then may be called from any thread; the continuation runs on the
/// thread of whichever of the two comes second, with no lock held.
class PendingAnswer {
 public:
  using Continuation = std::function<void(Result)>;

  /// The first answer counts; later ones are dropped.
  void Complete(Result result);
  /// Runs `continuation` with the answer once it is there (at once when it already is).
  void Then(Continuation continuation);
  /// How many times Complete was called: more than once means two parts of the server thought
  /// they answered the same client (tests check it).
  std::size_t Completions() const;

 private:
  mutable std::mutex mutex_;
  std::size_t completions_ = 0;
  std::optional<Result> result_;
  Continuation then_;
  bool delivered_ = false;
};

}  // namespace aislewing::api
