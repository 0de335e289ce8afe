#pragma once

#include <optional>
#include <stop_token>
#include <string>

#include "pois/Poi.hpp"

namespace aislewing::destination {

/// What the destination asks of the knowledge-base place source.
class IServedPlaces {
 public:
  virtual ~IServedPlaces() = default;
  /// The place an airport (ICAO code) serves; none when the knowledge base names none.
  virtual std::optional<pois::Poi> PlaceServed(const std::string& icao, std::stop_token stop) = 0;
};

}  // namespace aislewing::destination
