#include "sim/SimConnectRecords.hpp"

#include <array>
#include <ostream>

#include "common/NumberFormat.hpp"
#include "common/RecordPrint.hpp"

namespace aislewing::sim {

namespace {

constexpr std::array<std::string_view, 11> kDataTypeNames = {
    "Invalid",   "Int32",     "Int64",     "Float32",   "Float64",  "String8",
    "String32",  "String64",  "String128", "String256", "String260"};

constexpr std::array<std::string_view, 19> kFacilityTypeNames = {
    "Airport",           "Runway",           "Start",
    "Frequency",         "Helipad",          "Approach",
    "ApproachTransition", "ApproachLeg",     "FinalApproachLeg",
    "MissedApproachLeg", "Departure",        "Arrival",
    "RunwayTransition",  "EnrouteTransition", "TaxiPoint",
    "TaxiParking",       "TaxiPath",         "TaxiName",
    "Jetway"};

template <typename Enum, std::size_t N>
std::string EnumName(Enum value, const std::array<std::string_view, N>& names) {
  const auto index = static_cast<std::int64_t>(value);
  if (index >= 0 && static_cast<std::size_t>(index) < N) return std::string(names[index]);
  return std::to_string(index);
}

}  // namespace

std::string_view ToString(DataType type) {
  const auto index = static_cast<std::size_t>(type);
  return index < kDataTypeNames.size() ? kDataTypeNames[index] : std::string_view("?");
}

std::ostream& operator<<(std::ostream& os, DataType type) {
  return os << EnumName(type, kDataTypeNames);
}

std::string_view ToString(FacilityDataType type) {
  const auto index = static_cast<std::size_t>(type);
  return index < kFacilityTypeNames.size() ? kFacilityTypeNames[index] : std::string_view("?");
}

std::ostream& operator<<(std::ostream& os, FacilityDataType type) {
  return os << EnumName(type, kFacilityTypeNames);
}

std::ostream& operator<<(std::ostream& os, const Datum& value) {
  os << "Datum { Name = " << value.Name << ", Unit = ";
  PrintField(os, value.Unit);
  os << ", Type = " << value.Type << ", Epsilon = ";
  PrintField(os, static_cast<double>(value.Epsilon));
  return os << " }";
}

bool operator==(const DatumValue& a, const DatumValue& b) {
  return a.Text == b.Text && NumbersEqual(a.Number, b.Number);
}

std::ostream& operator<<(std::ostream& os, const DatumValue& value) {
  if (value.Text) return os << *value.Text;
  return os << FormatNumber(value.Number, "G10");
}

std::ostream& operator<<(std::ostream& os, const OpenInfo& value) {
  return os << "OpenInfo { ApplicationName = " << value.ApplicationName
            << ", AppVersion = " << value.AppVersion
            << ", SimConnectVersion = " << value.SimConnectVersion << " }";
}

std::ostream& operator<<(std::ostream& os, const SimConnectError& value) {
  os << "SimConnectError { Exception = " << value.Exception << ", SendId = " << value.SendId
     << ", Index = " << value.Index << ", Context = ";
  PrintField(os, value.Context);
  return os << " }";
}

std::ostream& operator<<(std::ostream& os, const FacilityItem& value) {
  return os << "FacilityItem { RequestId = " << value.RequestId << ", Type = " << value.Type
            << ", ItemIndex = " << value.ItemIndex << ", ListSize = " << value.ListSize
            << ", Data = " << (value.Data ? value.Data->size() : 0) << " bytes }";
}

std::string ExceptionName(std::uint32_t code) {
  // Only the first and the last name of the library's table are known here; the others print as
  // their number, which the simulator's documentation resolves.
  if (code == 0) return "NONE";
  if (code == 44) return "EVENT_NAME_RESERVED";
  return "#" + std::to_string(code);
}

}  // namespace aislewing::sim
