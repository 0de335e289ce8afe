#pragma once

#include <stdexcept>
#include <string>

#include "pois/PacedResult.hpp"

namespace aislewing::pois {

/// A failed request to the place source: the lane's failure (its kind and status travel along so
/// that callers can tell a pause or throttling from other failures), or an answer that could not
/// be read (Kind Network, status 0).
class PoiSourceError : public std::runtime_error {
 public:
  explicit PoiSourceError(PacedError error)
      : std::runtime_error(error.Message), error_(std::move(error)) {}
  const PacedError& Error() const { return error_; }

 private:
  PacedError error_;
};

}  // namespace aislewing::pois
