#pragma once

#include <stdexcept>
#include <utility>

#include "pois/PacedResult.hpp"

namespace aislewing::destination {

/// A weather request that gave no usable answer: the lane's failure (a pause carries status 429),
/// or a body that is not JSON (kind Network, status 0).
class WeatherSourceError : public std::runtime_error {
 public:
  explicit WeatherSourceError(pois::PacedError error)
      : std::runtime_error(error.Message), error_(std::move(error)) {}
  const pois::PacedError& Error() const { return error_; }

 private:
  pois::PacedError error_;
};

}  // namespace aislewing::destination
