#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "destination/DestinationWeather.hpp"
#include "destination/StationWeather.hpp"

namespace aislewing::destination {

/// METAR reports of the aviation weather service. Failures reach the caller as
/// WeatherSourceError; a stopped token gives one of kind Cancelled.
///
/// Threading: both operations may be called from any thread at once.
class IWeatherSource {
 public:
  virtual ~IWeatherSource() = default;
  /// The latest report of one station; none for a code that is not four ASCII letters or digits
  /// (nothing is sent then) or when the answer holds no usable report.
  virtual std::optional<DestinationWeather> Latest(const std::string& icao,
                                                   std::stop_token stop) = 0;
  /// Every usable report inside the box (degrees), in the answer's order.
  virtual std::vector<StationWeather> Area(double south, double west, double north, double east,
                                           std::stop_token stop) = 0;
};

}  // namespace aislewing::destination
