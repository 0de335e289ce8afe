#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/WireRecord.hpp"

namespace aislewing::pois {

/// One place of the corridor as seats receive it, named in the body's language.
struct CorridorPoi {
  std::string Id;
  std::string Type;
  double Lat = 0;
  double Lon = 0;
  std::string Name;
  std::int32_t Sitelinks = 0;
  /// Rounded to 0.1 km, halves to even.
  double AlongKm = 0;
  /// Signed, positive to the right of the direction of flight; rounded as AlongKm.
  double OffsetKm = 0;
  std::optional<std::string> Country{};
  bool Unesco = false;
  std::optional<std::int32_t> Rank{};
  /// Distance from the place at which it pops up; none when it does not.
  std::optional<double> PopupKm{};
};
AISLEWING_WIRE_RECORD(CorridorPoi, Id, Type, Lat, Lon, Name, Sitelinks, AlongKm, OffsetKm, Country,
                      Unesco, Rank, PopupKm)

}  // namespace aislewing::pois
