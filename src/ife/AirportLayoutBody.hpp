#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "common/DateTimeOffset.hpp"
#include "common/JsonBind.hpp"

namespace aislewing::ife {

/// A position of a layout: written as a JSON array of exactly two numbers, longitude first.
struct LayoutPoint {
  double Lon = 0;
  double Lat = 0;

  friend bool operator==(const LayoutPoint&, const LayoutPoint&) = default;
  friend std::ostream& operator<<(std::ostream& os, const LayoutPoint& value);
};
/// Exactly two numbers (also as strings holding numbers); anything else throws JsonError.
AISLEWING_JSON_ARRAY_FIELDS(LayoutPoint, Lon, Lat)

/// A list of positions; a ring repeats its first position last.
using LayoutLine = std::vector<LayoutPoint>;

/// The control tower's position.
struct TowerBody {
  double Lat = 0;
  double Lon = 0;
  double AltM = 0;

  friend bool operator==(const TowerBody&, const TowerBody&) = default;
  friend std::ostream& operator<<(std::ostream& os, const TowerBody& value);
};
AISLEWING_JSON_FIELDS(TowerBody, Lat, Lon, AltM)

/// One runway, both directions in one entry.
struct RunwayBody {
  std::string Name;
  double WidthM = 0;
  double LengthM = 0;
  double HeadingTrue = 0;
  /// The paved rectangle (5 positions), or a disc for a runway without length (9).
  LayoutLine Outline;
  /// From the end against the heading to the end along it.
  LayoutLine CentreLine;

  friend bool operator==(const RunwayBody&, const RunwayBody&) = default;
  friend std::ostream& operator<<(std::ostream& os, const RunwayBody& value);
};
AISLEWING_JSON_FIELDS(RunwayBody, Name, WidthM, LengthM, HeadingTrue, Outline, CentreLine)

/// One parking stand.
struct StandBody {
  std::string Name;
  /// "cargo", "gate" or "ramp".
  std::string Kind;
  double Lat = 0;
  double Lon = 0;
  double HeadingTrue = 0;
  double RadiusM = 0;

  friend bool operator==(const StandBody&, const StandBody&) = default;
  friend std::ostream& operator<<(std::ostream& os, const StandBody& value);
};
AISLEWING_JSON_FIELDS(StandBody, Name, Kind, Lat, Lon, HeadingTrue, RadiusM)

/// One airport on the ground for the seats' moving map: the answer of "/api/airports/{icao}"
/// (relaxed escaping) and the content of the cached file (strict escaping). Immutable once built.
struct AirportLayoutBody {
  std::string Icao;
  double Lat = 0;
  double Lon = 0;
  double AltM = 0;
  /// None when the simulator gives the tower a latitude and a longitude of exactly 0.
  std::optional<TowerBody> Tower;
  std::vector<RunwayBody> Runways;
  /// Rings: taxi path strips, joint discs, parking discs.
  std::vector<LayoutLine> Taxiways;
  /// Two-position lines.
  std::vector<LayoutLine> CentreLines;
  std::vector<StandBody> Stands;
  /// When the simulator's data arrived, in UTC.
  DateTimeOffset ReadAt;

  friend bool operator==(const AirportLayoutBody&, const AirportLayoutBody&) = default;
  friend std::ostream& operator<<(std::ostream& os, const AirportLayoutBody& value);
};
AISLEWING_JSON_FIELDS(AirportLayoutBody, Icao, Lat, Lon, AltM, Tower, Runways, Taxiways,
                      CentreLines, Stands, ReadAt)

}  // namespace aislewing::ife
