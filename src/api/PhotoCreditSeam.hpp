#pragma once

#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "common/Clock.hpp"
#include "pois/PhotoCredit.hpp"

namespace aislewing::api {

/// How the point-detail route gets a place's photo credit: asked for before the description is
/// fetched and collected after it, so that the photo's wait and the description run at once.
struct PhotoCreditSeam {
  /// A credit asked for. Nothing blocks: the route waits (holding no thread) until `Settled`
  /// stops or the clock reaches `Deadline` (monotonic), then collects it.
  struct Ask {
    /// None when there is nothing to wait for (the place's photo is settled, or unknown).
    std::optional<std::stop_token> Settled;
    Clock::Duration Deadline{};
    /// The credit; none when no photo is known by then.
    std::function<std::optional<pois::PhotoCredit>()> Collect;
  };
  /// Starts asking for the credit of place `id`, to be settled within `wait` from now.
  using Start = std::function<Ask(const std::string& id, Clock::Duration wait)>;

  Start Credit;

  /// Answers none at once; stands in until the photo service is wired.
  static PhotoCreditSeam None() {
    return PhotoCreditSeam{[](const std::string&, Clock::Duration) {
      return Ask{std::nullopt, {}, [] { return std::optional<pois::PhotoCredit>(); }};
    }};
  }
};

}  // namespace aislewing::api
