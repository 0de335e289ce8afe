/*
 * Turns the SimConnect record types into text for streams and compares received values. Two name
 * tables, indexed by enum value, serve both the ToString functions, which return a view into them,
 * and the stream operators, which build a string through EnumName. The record printers write a
 * "Type { Field = value }" form and rely on the enum operators for their type fields. Nothing here
 * keeps mutable state, so the functions need no order of calls.
 */
#include "sim/SimConnectRecords.hpp"

#include <array>
#include <ostream>
#include <string_view>

#include "common/NumberFormat.hpp"
#include "common/RecordPrint.hpp"

namespace aislewing::sim {

namespace {

// The position is the DataType value, 0 to 10, so a new or moved enumerator needs the same change
// here.
constexpr std::array<std::string_view, 11> kDataTypeNames = {
    "Invalid",   "Int32",     "Int64",     "Float32",   "Float64",  "String8",
    "String32",  "String64",  "String128", "String256", "String260"};

// Indexed by FacilityDataType, whose enumerators count up from Airport at 0 to Jetway at 18; the
// order must match the enum's.
constexpr std::array<std::string_view, 19> kFacilityTypeNames = {
    "Airport",           "Runway",           "Start",
    "Frequency",         "Helipad",          "Approach",
    "ApproachTransition", "ApproachLeg",     "FinalApproachLeg",
    "MissedApproachLeg", "Departure",        "Arrival",
    "RunwayTransition",  "EnrouteTransition", "TaxiPoint",
    "TaxiParking",       "TaxiPath",         "TaxiName",
    "Jetway"};

// Unlike ToString, keeps an unknown value readable: DataType 11 prints as "11", not "?".
template <typename Enum, std::size_t N>
std::string EnumName(Enum value, const std::array<std::string_view, N>& names) {
  // Widened with its sign, so a negative value fails the range check and prints as itself, such as
  // "-1".
  const auto index = static_cast<std::int64_t>(value);
  if (index >= 0 && static_cast<std::size_t>(index) < N) return std::string(names[index]);
  return std::to_string(index);
}

}  // namespace

std::string_view ToString(DataType type) {
  // A negative value wraps to a huge unsigned index, so the one comparison turns away both ends of
  // the range.
  const auto index = static_cast<std::size_t>(type);
  return index < kDataTypeNames.size() ? kDataTypeNames[index] : std::string_view("?");
}

std::ostream& operator<<(std::ostream& os, DataType type) {
  return os << EnumName(type, kDataTypeNames);
}

std::string_view ToString(FacilityDataType type) {
  // The same wrap as for DataType: 18 gives "Jetway", while 19 and -1 give "?".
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

// Text datums carry NaN as their number, and with a plain == NaN differs from itself, so two equal
// texts would compare unequal.
bool operator==(const DatumValue& a, const DatumValue& b) {
  return a.Text == b.Text && NumbersEqual(a.Number, b.Number);
}

std::ostream& operator<<(std::ostream& os, const DatumValue& value) {
  // Tests presence, not content: an empty text prints as nothing rather than falling through to
  // the number.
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
  // Prints only the size of the data, and a null pointer counts as 0 bytes.
  return os << "FacilityItem { RequestId = " << value.RequestId << ", Type = " << value.Type
            << ", ItemIndex = " << value.ItemIndex << ", ListSize = " << value.ListSize
            << ", Data = " << (value.Data ? value.Data->size() : 0) << " bytes }";
}

std::string ExceptionName(std::uint32_t code) {
  // The library's exception table, by value; a value past it (a newer library) prints as its
  // number.
  static constexpr std::array<std::string_view, 45> Names{
      "NONE",
      "ERROR",
      "SIZE_MISMATCH",
      "UNRECOGNIZED_ID",
      "UNOPENED",
      "VERSION_MISMATCH",
      "TOO_MANY_GROUPS",
      "NAME_UNRECOGNIZED",
      "TOO_MANY_EVENT_NAMES",
      "EVENT_ID_DUPLICATE",
      "TOO_MANY_MAPS",
      "TOO_MANY_OBJECTS",
      "TOO_MANY_REQUESTS",
      "WEATHER_INVALID_PORT",
      "WEATHER_INVALID_METAR",
      "WEATHER_UNABLE_TO_GET_OBSERVATION",
      "WEATHER_UNABLE_TO_CREATE_STATION",
      "WEATHER_UNABLE_TO_REMOVE_STATION",
      "INVALID_DATA_TYPE",
      "INVALID_DATA_SIZE",
      "DATA_ERROR",
      "INVALID_ARRAY",
      "CREATE_OBJECT_FAILED",
      "LOAD_FLIGHTPLAN_FAILED",
      "OPERATION_INVALID_FOR_OBJECT_TYPE",
      "ILLEGAL_OPERATION",
      "ALREADY_SUBSCRIBED",
      "INVALID_ENUM",
      "DEFINITION_ERROR",
      "DUPLICATE_ID",
      "DATUM_ID",
      "OUT_OF_BOUNDS",
      "ALREADY_CREATED",
      "OBJECT_OUTSIDE_REALITY_BUBBLE",
      "OBJECT_CONTAINER",
      "OBJECT_AI",
      "OBJECT_ATC",
      "OBJECT_SCHEDULE",
      "JETWAY_DATA",
      "ACTION_NOT_FOUND",
      "NOT_AN_ACTION",
      "INCORRECT_ACTION_PARAMS",
      "GET_INPUT_EVENT_FAILED",
      "SET_INPUT_EVENT_FAILED",
      "EVENT_NAME_RESERVED",
  };
  // The 45 names cover codes 0 to 44: 44 gives "EVENT_NAME_RESERVED" and 45 gives "#45".
  if (code < Names.size()) return std::string(Names[code]);
  std::string name = "#";
  name += std::to_string(code);
  return name;
}

}  // namespace aislewing::sim
