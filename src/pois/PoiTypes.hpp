#pragma once

#include <string_view>
#include <vector>

#include "pois/Poi.hpp"

namespace aislewing::pois {

/// Type tests and size rules of places (exact, case-sensitive comparison of the type text).
struct PoiTypes {
  PoiTypes() = delete;

  /// The reach of a place without size facts.
  static constexpr double DefaultReachKm = 200;
  static constexpr double NarrowSeaReachKm = 40;
  static constexpr double MinimumReachKm = 15;
  /// How far a feature may lie from the city whose country it takes.
  static constexpr double LocalCountryKm = 50;

  /// "city" or "capital".
  static bool IsCity(std::string_view type);
  /// A city, or "airport".
  static bool IsCityOrAirport(std::string_view type);
  /// Mountain ranges, peninsulas, glaciers, canyons, deserts, rivers, lakes and seas.
  static bool IsExtendedFeature(std::string_view type);
  /// How far the place's extent reaches from its point, in km: the radius of a circle of its
  /// area, else half its length (either at least 15), else 40 for a narrow sea, else 200.
  static double ReachKm(const Poi& poi);
  /// The places in the same order; each extended feature within 50 km of a city with a country
  /// (the nearest, the first met on equal distances) takes that city's country.
  static std::vector<Poi> LocalCountries(const std::vector<Poi>& pois);
};

}  // namespace aislewing::pois
