#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "pois/PhotoCredit.hpp"

namespace aislewing::api {

/// How the point-detail route gets a place's photo credit: asked for before the description is
/// fetched and collected after it, so that the photo's wait and the description run at once.
struct PhotoCreditSeam {
  /// Collects the credit: blocks until the place's photo is settled or the wait asked for is
  /// over (or the abort signal fires); none when no photo is known by then.
  using Collect = std::function<std::optional<pois::PhotoCredit>()>;
  /// Starts asking for the credit of place `id`, to be settled within `wait` from now.
  using Ask = std::function<Collect(const std::string& id, std::chrono::milliseconds wait,
                                    std::stop_token abort)>;

  Ask Credit;

  /// Answers none at once; stands in until the photo service is wired.
  static PhotoCreditSeam None() {
    return PhotoCreditSeam{[](const std::string&, std::chrono::milliseconds, std::stop_token) {
      return Collect([] { return std::optional<pois::PhotoCredit>(); });
    }};
  }
};

}  // namespace aislewing::api
