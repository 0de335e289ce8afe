#include "ife/AirportLayoutBody.hpp"

#include <cmath>
#include <cstdlib>
#include <ostream>

#include "common/JsonWriter.hpp"
#include "common/RecordPrint.hpp"

namespace aislewing::ife {

namespace {

double PointNumber(const JsonValue& value) {
  std::string_view text;
  if (value.IsNumber()) {
    text = value.NumberText();
  } else if (value.IsString()) {
    text = value.AsString();
  } else {
    throw JsonError("A layout point holds a value that is not a number.");
  }
  const std::string copy(text);
  char* end = nullptr;
  const double number = std::strtod(copy.c_str(), &end);
  if (copy.empty() || end != copy.c_str() + copy.size() || !std::isfinite(number)) {
    throw JsonError("A layout point holds a value that is not a finite number.");
  }
  return number;
}

template <typename T>
void PrintList(std::ostream& os, const std::vector<T>& items) {
  PrintField(os, items);
}

}  // namespace

std::ostream& operator<<(std::ostream& os, const LayoutPoint& value) {
  return os << "[" << FormatNumber(value.Lon) << ", " << FormatNumber(value.Lat) << "]";
}

void WriteJson(JsonWriter& writer, const LayoutPoint& point) {
  writer.StartArray();
  writer.Double(point.Lon);
  writer.Double(point.Lat);
  writer.EndArray();
}

void ReadJson(const JsonValue& json, LayoutPoint& point) {
  if (!json.IsArray() || json.AsArray().size() != 2) {
    throw JsonError("A layout point is not an array of two numbers.");
  }
  point = LayoutPoint{PointNumber(json.AsArray()[0]), PointNumber(json.AsArray()[1])};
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
