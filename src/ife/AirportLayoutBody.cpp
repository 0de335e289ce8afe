/*
 * Renders the layout types as record-style text, `Type { Field = value, ... }`, with every double
 * passed through FormatNumber. A runway hands its two point lists to PrintField, while the airport
 * prints the sizes of its lists instead of their content, so its text stays short however large
 * the airport is.
 */
#include "ife/AirportLayoutBody.hpp"

#include <ostream>

#include "common/JsonWriter.hpp"
#include "common/RecordPrint.hpp"

namespace aislewing::ife {

namespace {

template <typename T>
void PrintList(std::ostream& os, const std::vector<T>& items) {
  PrintField(os, items);
}

}  // namespace

std::ostream& operator<<(std::ostream& os, const LayoutPoint& value) {
  return os << "[" << FormatNumber(value.Lon) << ", " << FormatNumber(value.Lat) << "]";
}

std::ostream& operator<<(std::ostream& os, const TowerBody& value) {
  return os << "TowerBody { Lat = " << FormatNumber(value.Lat)
            << ", Lon = " << FormatNumber(value.Lon) << ", AltM = " << FormatNumber(value.AltM)
            << " }";
}

std::ostream& operator<<(std::ostream& os, const RunwayBody& value) {
  os << "RunwayBody { Name = " << value.Name << ", WidthM = " << FormatNumber(value.WidthM)
     << ", LengthM = " << FormatNumber(value.LengthM)
     << ", HeadingTrue = " << FormatNumber(value.HeadingTrue) << ", Outline = ";
  PrintList(os, value.Outline);
  os << ", CentreLine = ";
  PrintList(os, value.CentreLine);
  return os << " }";
}

std::ostream& operator<<(std::ostream& os, const StandBody& value) {
  return os << "StandBody { Name = " << value.Name << ", Kind = " << value.Kind
            << ", Lat = " << FormatNumber(value.Lat) << ", Lon = " << FormatNumber(value.Lon)
            << ", HeadingTrue = " << FormatNumber(value.HeadingTrue)
            << ", RadiusM = " << FormatNumber(value.RadiusM) << " }";
}

// An airport with 2 runways and 40 stands shows "2 runways" and "40 stands". Tower is optional, so
// it goes through PrintField rather than straight to its own operator.
std::ostream& operator<<(std::ostream& os, const AirportLayoutBody& value) {
  os << "AirportLayoutBody { Icao = " << value.Icao << ", Lat = " << FormatNumber(value.Lat)
     << ", Lon = " << FormatNumber(value.Lon) << ", AltM = " << FormatNumber(value.AltM)
     << ", Tower = ";
  PrintField(os, value.Tower);
  os << ", Runways = " << value.Runways.size() << " runways, Taxiways = " << value.Taxiways.size()
     << " rings, CentreLines = " << value.CentreLines.size()
     << " lines, Stands = " << value.Stands.size() << " stands, ReadAt = "
     << value.ReadAt.ToWireString();
  return os << " }";
}

}  // namespace aislewing::ife
