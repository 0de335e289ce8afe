/*
 * Sorts places by their type text, estimates how far each one extends, and gives large natural
 * features the country of a nearby city. The functions keep no state; LocalCountries works on
 * copies and builds a temporary database of cities for its distance searches.
 */
#include "pois/PoiTypes.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

#include "pois/PoiDatabase.hpp"
#include "sim/Geo.hpp"

namespace aislewing::pois {

bool PoiTypes::IsCity(std::string_view type) {
  return type == "city" || type == "capital";
}

bool PoiTypes::IsCityOrAirport(std::string_view type) {
  return IsCity(type) || type == "airport";
}

bool PoiTypes::IsExtendedFeature(std::string_view type) {
  static constexpr std::array<std::string_view, 8> Features{
      "mountain-range", "peninsula", "glacier", "canyon", "desert", "river", "lake", "sea"};
  return std::find(Features.begin(), Features.end(), type) != Features.end();
}

double PoiTypes::ReachKm(const Poi& poi) {
  if (poi.Facts) {
    if (poi.Facts->AreaKm2 && *poi.Facts->AreaKm2 > 0) {
      // An area of 10,000 km² gives a radius of about 56 km; 100 km² gives 5.6, raised to 15.
      return std::max(MinimumReachKm, std::sqrt(*poi.Facts->AreaKm2 / std::numbers::pi));
    }
    if (poi.Facts->LengthKm && *poi.Facts->LengthKm > 0) {
      return std::max(MinimumReachKm, *poi.Facts->LengthKm / 2);
    }
  }
  return poi.Narrow ? NarrowSeaReachKm : DefaultReachKm;
}

std::vector<Poi> PoiTypes::LocalCountries(const std::vector<Poi>& pois) {
  std::vector<Poi> cities;
  for (const Poi& poi : pois) {
    // Cities without a country are left out, so they cannot hide a farther one that has it.
    if (IsCity(poi.Type) && poi.Country) cities.push_back(poi);
  }
  const PoiDatabase database(std::move(cities));
  std::vector<Poi> result;
  result.reserve(pois.size());
  for (const Poi& poi : pois) {
    result.push_back(poi);
    if (!IsExtendedFeature(poi.Type)) continue;
    const Poi* nearest = nullptr;
    double nearestKm = 0;
    database.Near(poi.Lat, poi.Lon, LocalCountryKm, [&](const Poi& city) {
      const double km = sim::Geo::DistanceKm(poi.Lat, poi.Lon, city.Lat, city.Lon);
      if (nearest == nullptr || km < nearestKm) {
        nearest = &city;
        nearestKm = km;
      }
      return true;
    });
    // The distance is checked again here, so the limit holds whatever Near passes in; without a
    // match the feature keeps its own country.
    if (nearest != nullptr && nearestKm <= LocalCountryKm) result.back().Country = nearest->Country;
  }
  return result;
}

}  // namespace aislewing::pois
