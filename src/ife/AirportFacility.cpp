/*
 * Turns an airport's raw facility records into a drawable layout in longitude and latitude.
 * Collected::Add decodes one binary record at a time and files it by its item index; Build runs
 * once the records are in and joins them, as taxi paths refer to points and parkings by index.
 * Geometry is worked out in metres on a flat plane around a nearby point, then scaled back to
 * degrees, so runways, taxiways and joints all become closed rings. The rest makes runway and
 * stand names from numeric codes and prints records as text.
 */
#include "ife/AirportFacility.hpp"

#include <cmath>
#include <cstring>
#include <numbers>
#include <ostream>
#include <vector>

#include "common/NumberFormat.hpp"
#include "common/Text.hpp"

namespace aislewing::ife {

// The value names inside each OPEN/CLOSE pair stand in the order in which Collected::Add reads
// that record. The data carries no names, so adding, removing or moving an entry here needs the
// same change there, or the values after it are read from the wrong bytes.
const std::array<std::string_view, 51> AirportFacility::Fields = {
    "OPEN AIRPORT",       "LATITUDE",           "LONGITUDE",          "ALTITUDE",
    "TOWER_LATITUDE",     "TOWER_LONGITUDE",    "TOWER_ALTITUDE",     "N_RUNWAYS",
    "N_TAXI_POINTS",      "N_TAXI_PARKINGS",    "N_TAXI_PATHS",       "N_TAXI_NAMES",
    "OPEN RUNWAY",        "LATITUDE",           "LONGITUDE",          "ALTITUDE",
    "HEADING",            "LENGTH",             "WIDTH",              "SURFACE",
    "PRIMARY_NUMBER",     "PRIMARY_DESIGNATOR", "SECONDARY_NUMBER",   "SECONDARY_DESIGNATOR",
    "CLOSE RUNWAY",       "OPEN TAXI_POINT",    "TYPE",               "BIAS_X",
    "BIAS_Z",             "CLOSE TAXI_POINT",   "OPEN TAXI_PARKING",  "TYPE",
    "NAME",               "SUFFIX",             "NUMBER",             "HEADING",
    "RADIUS",             "BIAS_X",             "BIAS_Z",             "CLOSE TAXI_PARKING",
    "OPEN TAXI_PATH",     "TYPE",               "WIDTH",              "START",
    "END",                "NAME_INDEX",         "CLOSE TAXI_PATH",    "OPEN TAXI_NAME",
    "NAME",               "CLOSE TAXI_NAME",    "CLOSE AIRPORT"};

namespace {

constexpr double kDegrees = std::numbers::pi / 180;
constexpr const char* kCompass[] = {"N", "NE", "E", "SE", "S", "SW", "W", "NW"};

/// Reads values in order; a value past the end reads as 0 and the reader still moves on.
class ValueReader {
 public:
  // The data is borrowed and must outlive the reader. It may be null, in which case numbers read
  // as 0 and text as empty.
  explicit ValueReader(const std::vector<std::uint8_t>* data) : data_(data) {}

  template <typename T>
  T Next() {
    T value{};
    // A value must fit whole: with 3 bytes left, a 4-byte integer reads as 0 rather than as a
    // partial number.
    if (data_ && at_ + sizeof(T) <= data_->size()) {
      std::memcpy(&value, data_->data() + at_, sizeof(T));  // little-endian, as the platform
    }
    // Moves on even after a failed read, so once one value runs past the end, those after it read
    // as 0 too.
    at_ += sizeof(T);
    return value;
  }
  std::string Text32() {
    std::string text;
    if (data_ && at_ < data_->size()) {
      // The field is 32 bytes wide, and a name that fills it has no terminating zero, so the scan
      // also stops at the field's end or the data's end.
      const std::size_t end = std::min(data_->size(), at_ + 32);
      std::size_t stop = at_;
      while (stop < end && (*data_)[stop] != 0) ++stop;
      text.assign(reinterpret_cast<const char*>(data_->data() + at_), stop - at_);
    }
    // Skips the whole field, not just the text found in it.
    at_ += 32;
    return std::string(Text::Trim(Text::SanitizeUtf8(text)));
  }

 private:
  const std::vector<std::uint8_t>* data_;
  std::size_t at_ = 0;
};

// Codes 12 to 37 are the letters A to Z, so 14 gives "C"; other codes give an empty text, which
// callers can append as it is.
std::string Letter(std::int32_t code) {
  return code >= 12 && code <= 37 ? std::string(1, static_cast<char>('A' + code - 12))
                                  : std::string();
}

// Shifts a point by metres. `k` is the cosine of the latitude, passed in so that all corners of
// one strip share a scale and its long sides stay parallel.
LayoutPoint Move(const LayoutPoint& point, double east, double north, double k) {
  return {point.Lon + east / (AirportFacility::MetresPerDegree * k),
          point.Lat + north / AirportFacility::MetresPerDegree};
}

}  // namespace

void AirportFacility::Collected::Add(const sim::FacilityItem& item) {
  ValueReader in(item.Data.get());
  switch (item.Type) {
    case sim::FacilityDataType::Airport: {
      Airport a;
      a.Lat = in.Next<double>();
      a.Lon = in.Next<double>();
      a.AltM = in.Next<double>();
      a.TowerLat = in.Next<double>();
      a.TowerLon = in.Next<double>();
      a.TowerAltM = in.Next<double>();
      a.Runways = in.Next<std::int32_t>();
      a.Points = in.Next<std::int32_t>();
      a.Parkings = in.Next<std::int32_t>();
      a.Paths = in.Next<std::int32_t>();
      a.Names = in.Next<std::int32_t>();
      // A later airport record replaces an earlier one, and so do the indexed records below when
      // an index comes again.
      AirportRecord = a;
      break;
    }
    case sim::FacilityDataType::Runway: {
      Runway r;
      r.Lat = in.Next<double>();
      r.Lon = in.Next<double>();
      r.AltM = in.Next<double>();
      r.Heading = in.Next<float>();
      r.Length = in.Next<float>();
      r.Width = in.Next<float>();
      r.Surface = in.Next<std::int32_t>();
      r.PrimaryNumber = in.Next<std::int32_t>();
      r.PrimaryDesignator = in.Next<std::int32_t>();
      r.SecondaryNumber = in.Next<std::int32_t>();
      r.SecondaryDesignator = in.Next<std::int32_t>();
      Runways[item.ItemIndex] = r;
      break;
    }
    case sim::FacilityDataType::TaxiPoint: {
      TaxiPoint p;
      p.Type = in.Next<std::int32_t>();
      p.BiasX = in.Next<float>();
      p.BiasZ = in.Next<float>();
      Points[item.ItemIndex] = p;
      break;
    }
    case sim::FacilityDataType::TaxiParking: {
      TaxiParking p;
      p.Type = in.Next<std::int32_t>();
      p.Name = in.Next<std::int32_t>();
      p.Suffix = in.Next<std::int32_t>();
      p.Number = in.Next<std::uint32_t>();
      p.Heading = in.Next<float>();
      p.Radius = in.Next<float>();
      p.BiasX = in.Next<float>();
      p.BiasZ = in.Next<float>();
      Parkings[item.ItemIndex] = p;
      break;
    }
    case sim::FacilityDataType::TaxiPath: {
      TaxiPath p;
      p.Type = in.Next<std::int32_t>();
      p.Width = in.Next<float>();
      p.Start = in.Next<std::int32_t>();
      p.End = in.Next<std::int32_t>();
      p.NameIndex = in.Next<std::uint32_t>();
      Paths[item.ItemIndex] = p;
      break;
    }
    case sim::FacilityDataType::TaxiName:
      Names[item.ItemIndex] = in.Text32();
      break;
    default:
      break;
  }
}

// Gives "09L" for number 9 with designator 1, and "NW" for number 44 with designator 0. A number
// outside 1 to 44 adds nothing, which leaves the designator's letter alone or an empty text.
std::string AirportFacility::EndName(std::int32_t number, std::int32_t designator) {
  std::string text;
  if (number >= 1 && number <= 36) {
    if (number < 10) text += '0';
    text += std::to_string(number);
  } else if (number >= 37 && number <= 44) {
    text = kCompass[number - 37];
  }
  switch (designator) {
    case 1: text += "L"; break;
    case 2: text += "R"; break;
    case 3: text += "C"; break;
    case 5: text += "A"; break;
    case 6: text += "B"; break;
    default: break;
  }
  return text;
}

std::string AirportFacility::Runway::Name() const {
  std::string name = EndName(PrimaryNumber, PrimaryDesignator);
  // Only a numbered second end is added: 9/1 with 27/2 gives "09L/27R", while a compass runway
  // with 37 and 41 is just "N".
  if (SecondaryNumber >= 1 && SecondaryNumber <= 36) {
    name += '/';
    name += EndName(SecondaryNumber, SecondaryDesignator);
  }
  return name;
}

std::string AirportFacility::TaxiParking::StandName() const {
  std::string prefix;
  // Name codes 2 to 9 are compass points and take a space, so 4 with number 12 gives "E 12".
  // Letters take none: 14, number 7 and suffix 13 give "C7B". Other codes leave the number without
  // a prefix.
  if (Name >= 2 && Name <= 9) {
    prefix = std::string(kCompass[Name - 2]) + " ";
  } else {
    prefix = Letter(Name);
  }
  return prefix + std::to_string(Number) + Letter(Suffix);
}

std::string AirportFacility::StandKind(std::int32_t type) {
  if (type == 5 || type == 6) return "cargo";
  if (type == 8 || type == 9 || type == 10 || type == 15) return "gate";
  return "ramp";
}

// Takes x as metres east and z as metres north of the airport's reference position. Degrees of
// longitude shrink with the cosine of the latitude: at 60 degrees, 100 m east spans twice the
// degrees that 100 m north does.
LayoutPoint AirportFacility::FromBias(const Airport& airport, double x, double z) {
  return {airport.Lon + x / (std::cos(airport.Lat * kDegrees) * MetresPerDegree),
          airport.Lat + z / MetresPerDegree};
}

// The bearing runs clockwise from north, hence sine for east and cosine for north: 90 degrees
// changes the longitude only.
LayoutPoint AirportFacility::Offset(double lat, double lon, double bearingDeg, double distanceM) {
  const double b = bearingDeg * kDegrees;
  return {lon + std::sin(b) * distanceM / (std::cos(lat * kDegrees) * MetresPerDegree),
          lat + std::cos(b) * distanceM / MetresPerDegree};
}

// Approximates a circle by `count` corners at equal bearings and repeats the first to close the
// ring; 8 gives corners 45 degrees apart and nine points. `count` must be at least 1, as the
// closing point is copied from the front.
LayoutLine AirportFacility::Disc(const LayoutPoint& centre, double radiusM, int count) {
  LayoutLine ring;
  ring.reserve(count + 1);
  for (int i = 0; i < count; ++i) {
    ring.push_back(Offset(centre.Lat, centre.Lon, i * 360.0 / count, radiusM));
  }
  ring.push_back(ring.front());
  return ring;
}

LayoutLine AirportFacility::Strip(const LayoutPoint& a, const LayoutPoint& b, double widthM) {
  // The scale at `a` serves both ends, which holds well over the short distances of an airport.
  const double k = std::cos(a.Lat * kDegrees);
  const double east = (b.Lon - a.Lon) * MetresPerDegree * k;
  const double north = MetresPerDegree * (b.Lat - a.Lat);
  const double length = std::sqrt(east * east + north * north);
  // Ends that coincide have no direction, and the division by length below would fail, so a disc
  // as wide as the strip takes its place.
  if (length < 0.01) return Disc(a, widthM / 2, 8);
  // Half the width, at right angles to the line and to the left of it. For a line due north and 20
  // m wide this is 10 m west; the ring then goes up the left side and back down the right.
  const double ne = -north / length * widthM / 2;
  const double nn = east / length * widthM / 2;
  const LayoutPoint first = Move(a, ne, nn, k);
  return {first, Move(b, ne, nn, k), Move(b, -ne, -nn, k), Move(a, -ne, -nn, k), first};
}

std::optional<AirportLayoutBody> AirportFacility::Build(const std::string& icao,
                                                        const Collected& records,
                                                        DateTimeOffset readAt) {
  // Without the airport record there is no reference position to turn the biases into coordinates.
  if (!records.AirportRecord) return std::nullopt;
  const Airport& a = *records.AirportRecord;
  AirportLayoutBody body;
  body.Icao = icao;
  body.Lat = a.Lat;
  body.Lon = a.Lon;
  body.AltM = a.AltM;
  body.ReadAt = readAt;

  for (const auto& [index, runway] : records.Runways) {
    // The runway's position is its centre, so each end lies half the length away: with heading 90
    // and 3000 m, endA is 1500 m west and endB 1500 m east.
    const double half = runway.Length * 0.5;
    const LayoutPoint endA = Offset(runway.Lat, runway.Lon, runway.Heading + 180.0, half);
    const LayoutPoint endB = Offset(runway.Lat, runway.Lon, runway.Heading, half);
    body.Runways.push_back(RunwayBody{runway.Name(), runway.Width, runway.Length, runway.Heading,
                                      Strip(endA, endB, runway.Width), {endA, endB}});
  }

  // Joint widths by taxi point, in the order the points were first entered.
  std::vector<std::pair<std::int32_t, double>> widest;
  // Keeps the widest path seen at a point: paths of 15 m and 23 m that meet there leave 23.
  const auto widen = [&](std::int32_t point, double width) {
    for (auto& [index, value] : widest) {
      if (index == point) {
        value = std::max(value, width);
        return;
      }
    }
    widest.emplace_back(point, width);
  };
  const auto pointAt = [&](std::int32_t index) -> const TaxiPoint* {
    if (index < 0) return nullptr;
    auto found = records.Points.find(static_cast<std::uint32_t>(index));
    return found == records.Points.end() ? nullptr : &found->second;
  };
  for (const auto& [index, path] : records.Paths) {
    // Written as a negated comparison so that a NaN width is dropped as well.
    if (path.Type < 1 || path.Type > 4 || !(path.Width > 0)) continue;
    const TaxiPoint* start = pointAt(path.Start);
    if (!start) continue;
    LayoutPoint end;
    // For type 3, End is an index into the parkings, not the points. That end is not widened, as
    // the parking gets a disc of its own below.
    if (path.Type == 3) {
      if (path.End < 0) continue;
      auto parking = records.Parkings.find(static_cast<std::uint32_t>(path.End));
      if (parking == records.Parkings.end()) continue;
      end = FromBias(a, parking->second.BiasX, parking->second.BiasZ);
    } else {
      const TaxiPoint* endPoint = pointAt(path.End);
      if (!endPoint) continue;
      end = FromBias(a, endPoint->BiasX, endPoint->BiasZ);
      widen(path.End, path.Width);
    }
    const LayoutPoint from = FromBias(a, start->BiasX, start->BiasZ);
    // Comes after both ends are found, so a path with a missing end leaves no joint behind.
    widen(path.Start, path.Width);
    // Type 2 has counted towards the joint widths by now but gets neither strip nor centre line;
    // testing for it earlier would lose those joints.
    if (path.Type == 2) continue;
    body.Taxiways.push_back(Strip(from, end, path.Width));
    if (path.Type == 1) body.CentreLines.push_back({from, end});
  }
  // Strips have square ends, which leave a notch where they meet at an angle. A disc as wide as
  // the widest of them fills it.
  for (const auto& [index, width] : widest) {
    if (const TaxiPoint* point = pointAt(index)) {
      body.Taxiways.push_back(Disc(FromBias(a, point->BiasX, point->BiasZ), width * 0.5, 10));
    }
  }
  for (const auto& [index, parking] : records.Parkings) {
    if (parking.Radius > 0) {
      body.Taxiways.push_back(Disc(FromBias(a, parking.BiasX, parking.BiasZ), parking.Radius, 16));
    }
  }
  for (const auto& [index, parking] : records.Parkings) {
    // Narrower than the loop above: a parking of type 11 to 13 still gets its paved disc but is
    // not listed as a stand.
    if ((parking.Type >= 1 && parking.Type <= 10) || parking.Type == 14 || parking.Type == 15) {
      const LayoutPoint at = FromBias(a, parking.BiasX, parking.BiasZ);
      body.Stands.push_back(StandBody{parking.StandName(), StandKind(parking.Type), at.Lat, at.Lon,
                                      parking.Heading, parking.Radius});
    }
  }
  // Both at 0 means no tower, which is also what a record cut short reads as. One nonzero value is
  // enough, so a tower on the equator is kept.
  if (a.TowerLat != 0 || a.TowerLon != 0) body.Tower = TowerBody{a.TowerLat, a.TowerLon, a.TowerAltM};
  return body;
}

// Runways to Names are the counts stated in the record itself, not the number of records
// collected.
std::ostream& operator<<(std::ostream& os, const AirportFacility::Airport& v) {
  return os << "Airport { Lat = " << FormatNumber(v.Lat) << ", Lon = " << FormatNumber(v.Lon)
            << ", AltM = " << FormatNumber(v.AltM) << ", TowerLat = " << FormatNumber(v.TowerLat)
            << ", TowerLon = " << FormatNumber(v.TowerLon)
            << ", TowerAltM = " << FormatNumber(v.TowerAltM) << ", Runways = " << v.Runways
            << ", Points = " << v.Points << ", Parkings = " << v.Parkings
            << ", Paths = " << v.Paths << ", Names = " << v.Names << " }";
}

// Prints the number and designator codes as read, not the text Name() makes of them.
std::ostream& operator<<(std::ostream& os, const AirportFacility::Runway& v) {
  return os << "Runway { Lat = " << FormatNumber(v.Lat) << ", Lon = " << FormatNumber(v.Lon)
            << ", AltM = " << FormatNumber(v.AltM) << ", Heading = " << FormatNumber(v.Heading)
            << ", Length = " << FormatNumber(v.Length) << ", Width = " << FormatNumber(v.Width)
            << ", Surface = " << v.Surface << ", PrimaryNumber = " << v.PrimaryNumber
            << ", PrimaryDesignator = " << v.PrimaryDesignator
            << ", SecondaryNumber = " << v.SecondaryNumber
            << ", SecondaryDesignator = " << v.SecondaryDesignator << " }";
}

// The biases are printed in metres as read, before FromBias makes coordinates of them.
std::ostream& operator<<(std::ostream& os, const AirportFacility::TaxiPoint& v) {
  return os << "TaxiPoint { Type = " << v.Type << ", BiasX = " << FormatNumber(v.BiasX)
            << ", BiasZ = " << FormatNumber(v.BiasZ) << " }";
}

std::ostream& operator<<(std::ostream& os, const AirportFacility::TaxiParking& v) {
  return os << "TaxiParking { Type = " << v.Type << ", Name = " << v.Name
            << ", Suffix = " << v.Suffix << ", Number = " << v.Number
            << ", Heading = " << FormatNumber(v.Heading) << ", Radius = " << FormatNumber(v.Radius)
            << ", BiasX = " << FormatNumber(v.BiasX) << ", BiasZ = " << FormatNumber(v.BiasZ)
            << " }";
}

// Start and End are record indexes; whether End means a point or a parking depends on the Type
// printed with it.
std::ostream& operator<<(std::ostream& os, const AirportFacility::TaxiPath& v) {
  return os << "TaxiPath { Type = " << v.Type << ", Width = " << FormatNumber(v.Width)
            << ", Start = " << v.Start << ", End = " << v.End << ", NameIndex = " << v.NameIndex
            << " }";
}

}  // namespace aislewing::ife
