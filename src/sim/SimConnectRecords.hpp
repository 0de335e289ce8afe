#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace aislewing::sim {

/// The type of one datum of a data definition; the values are the library's.
enum class DataType : std::int32_t {
  Invalid = 0,
  Int32 = 1,
  Int64 = 2,
  Float32 = 3,
  Float64 = 4,
  String8 = 5,
  String32 = 6,
  String64 = 7,
  String128 = 8,
  String256 = 9,
  String260 = 10,
};
std::string_view ToString(DataType type);
std::ostream& operator<<(std::ostream& os, DataType type);

/// The kinds of facility data items, numbered 0 to 18 in this order.
enum class FacilityDataType : std::int32_t {
  Airport,
  Runway,
  Start,
  Frequency,
  Helipad,
  Approach,
  ApproachTransition,
  ApproachLeg,
  FinalApproachLeg,
  MissedApproachLeg,
  Departure,
  Arrival,
  RunwayTransition,
  EnrouteTransition,
  TaxiPoint,
  TaxiParking,
  TaxiPath,
  TaxiName,
  Jetway,
};
std::string_view ToString(FacilityDataType type);
std::ostream& operator<<(std::ostream& os, FacilityDataType type);

/// One simulation variable of a data definition.
struct Datum {
  std::string Name;
  /// None for text datums.
  std::optional<std::string> Unit;
  DataType Type = DataType::Float64;
  /// The change below which the simulator reports no new value.
  float Epsilon = 0;

  friend bool operator==(const Datum&, const Datum&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Datum& value);
};

/// One received value: numeric datums give Number and no Text; text datums give Text and NaN.
/// A datum missing from a short message has neither (no text, number 0).
struct DatumValue {
  std::optional<std::string> Text;
  double Number = 0;

  friend bool operator==(const DatumValue& a, const DatumValue& b);
  /// Text when present, otherwise Number in "G10" form.
  friend std::ostream& operator<<(std::ostream& os, const DatumValue& value);
};

/// The simulator's answer to an open.
struct OpenInfo {
  std::string ApplicationName;
  /// "major.minor.buildMajor.buildMinor".
  std::string AppVersion;
  std::string SimConnectVersion;

  friend bool operator==(const OpenInfo&, const OpenInfo&) = default;
  friend std::ostream& operator<<(std::ostream& os, const OpenInfo& value);
};

/// An exception the simulator sent about an earlier call.
struct SimConnectError {
  /// The exception's name, or "#" and its number.
  std::string Exception;
  std::uint32_t SendId = 0;
  std::uint32_t Index = 0;
  /// The description of the call the packet belonged to, when known.
  std::optional<std::string> Context;

  friend bool operator==(const SimConnectError&, const SimConnectError&) = default;
  friend std::ostream& operator<<(std::ostream& os, const SimConnectError& value);
};

/// One item of facility data.
struct FacilityItem {
  std::uint32_t RequestId = 0;
  FacilityDataType Type = FacilityDataType::Airport;
  std::uint32_t ItemIndex = 0;
  std::uint32_t ListSize = 0;
  /// The item's bytes; compared by identity.
  std::shared_ptr<const std::vector<std::uint8_t>> Data;

  friend bool operator==(const FacilityItem&, const FacilityItem&) = default;
  friend std::ostream& operator<<(std::ostream& os, const FacilityItem& value);
};

/// The name of a simulator exception code: the two names known here, otherwise "#" and the
/// decimal number.
std::string ExceptionName(std::uint32_t code);

}  // namespace aislewing::sim
