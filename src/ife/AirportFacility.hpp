#pragma once

#include <array>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/DateTimeOffset.hpp"
#include "ife/AirportLayoutBody.hpp"
#include "sim/SimConnectRecords.hpp"

namespace aislewing::ife {

/// Turns the simulator's facility data for one airport into an airport layout: the facility
/// definition registered with the simulator, the decoding of its records, and Build. All geometry
/// is a flat local approximation around the airport with 111,320 metres per degree.
///
/// Threading: stateless; Collected is owned by one caller at a time.
struct AirportFacility {
  static constexpr double MetresPerDegree = 111320;

  /// The facility definition, in the order the simulator answers in.
  static const std::array<std::string_view, 51> Fields;

  struct Airport {
    double Lat = 0, Lon = 0, AltM = 0;
    double TowerLat = 0, TowerLon = 0, TowerAltM = 0;
    std::int32_t Runways = 0, Points = 0, Parkings = 0, Paths = 0, Names = 0;
    friend bool operator==(const Airport&, const Airport&) = default;
    friend std::ostream& operator<<(std::ostream& os, const Airport& value);
  };
  struct Runway {
    double Lat = 0, Lon = 0, AltM = 0;
    float Heading = 0, Length = 0, Width = 0;
    std::int32_t Surface = 0, PrimaryNumber = 0, PrimaryDesignator = 0, SecondaryNumber = 0,
                 SecondaryDesignator = 0;
    /// "09L/27R", or the primary end alone.
    std::string Name() const;
    friend bool operator==(const Runway&, const Runway&) = default;
    friend std::ostream& operator<<(std::ostream& os, const Runway& value);
  };
  struct TaxiPoint {
    std::int32_t Type = 0;
    /// Metres east and north of the airport's reference point.
    float BiasX = 0, BiasZ = 0;
    friend bool operator==(const TaxiPoint&, const TaxiPoint&) = default;
    friend std::ostream& operator<<(std::ostream& os, const TaxiPoint& value);
  };
  struct TaxiParking {
    std::int32_t Type = 0, Name = 0, Suffix = 0;
    std::uint32_t Number = 0;
    float Heading = 0, Radius = 0, BiasX = 0, BiasZ = 0;
    /// Prefix, number, suffix: "A5", "E 12", "7B".
    std::string StandName() const;
    friend bool operator==(const TaxiParking&, const TaxiParking&) = default;
    friend std::ostream& operator<<(std::ostream& os, const TaxiParking& value);
  };
  struct TaxiPath {
    std::int32_t Type = 0;
    float Width = 0;
    std::int32_t Start = 0, End = 0;
    std::uint32_t NameIndex = 0;
    friend bool operator==(const TaxiPath&, const TaxiPath&) = default;
    friend std::ostream& operator<<(std::ostream& os, const TaxiPath& value);
  };

  /// What one request has gathered, by item index in ascending order; a later record with the
  /// same index replaces the earlier one.
  struct Collected {
    std::optional<Airport> AirportRecord;
    std::map<std::uint32_t, Runway> Runways;
    std::map<std::uint32_t, TaxiPoint> Points;
    std::map<std::uint32_t, TaxiParking> Parkings;
    std::map<std::uint32_t, TaxiPath> Paths;
    std::map<std::uint32_t, std::string> Names;

    /// Decodes one item by its type; other types are ignored. Values past the data read as 0.
    void Add(const sim::FacilityItem& item);
  };

  /// The layout, or none without an airport record.
  static std::optional<AirportLayoutBody> Build(const std::string& icao, const Collected& records,
                                                DateTimeOffset readAt);

  static std::string EndName(std::int32_t number, std::int32_t designator);
  /// "cargo", "gate" or "ramp".
  static std::string StandKind(std::int32_t type);
  static LayoutPoint FromBias(const Airport& airport, double x, double z);
  static LayoutPoint Offset(double lat, double lon, double bearingDeg, double distanceM);
  static LayoutLine Disc(const LayoutPoint& centre, double radiusM, int count);
  static LayoutLine Strip(const LayoutPoint& a, const LayoutPoint& b, double widthM);
};

}  // namespace aislewing::ife
