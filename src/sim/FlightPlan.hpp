#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "common/DateTimeOffset.hpp"
#include "common/RecordPrint.hpp"
#include "common/Text.hpp"

// The plan records sit beside the mock scenarios that fly them; flight/ reads them from here.

namespace aislewing::sim {

struct MockScenario;

/// An airport of the plan.
struct PlanAirport {
  /// Never empty in a built plan.
  std::string Icao;
  std::optional<std::string> Iata;
  /// The ICAO code when the source gives no name.
  std::string Name;
  double Lat = 0;
  double Lon = 0;
  double ElevationFt = 0;
  /// Offset from UTC at the planned time, when known.
  std::optional<std::int32_t> UtcOffsetMinutes;

  friend bool operator==(const PlanAirport& a, const PlanAirport& b) {
    return a.Icao == b.Icao && a.Iata == b.Iata && a.Name == b.Name && NumbersEqual(a.Lat, b.Lat) &&
           NumbersEqual(a.Lon, b.Lon) && NumbersEqual(a.ElevationFt, b.ElevationFt) &&
           a.UtcOffsetMinutes == b.UtcOffsetMinutes;
  }
  friend std::ostream& operator<<(std::ostream& os, const PlanAirport& value);
};

/// One point of the planned route.
struct PlanWaypoint {
  /// Fix identifier; the airport's ICAO code for the first and last point; "" when unknown.
  std::string Ident;
  double Lat = 0;
  double Lon = 0;
  /// Planned seconds from departure to this point; 0 at the origin.
  double CumulativeSeconds = 0;
  double AltitudeFt = 0;

  friend bool operator==(const PlanWaypoint& a, const PlanWaypoint& b) {
    return a.Ident == b.Ident && NumbersEqual(a.Lat, b.Lat) && NumbersEqual(a.Lon, b.Lon) &&
           NumbersEqual(a.CumulativeSeconds, b.CumulativeSeconds) &&
           NumbersEqual(a.AltitudeFt, b.AltitudeFt);
  }
  friend std::ostream& operator<<(std::ostream& os, const PlanWaypoint& value);
};

/// The planned flight. An immutable value shared by reference; equality compares the route by
/// identity (the same list object), everything else by value, times by the instant they denote.
struct FlightPlan {
  using RouteList = std::vector<PlanWaypoint>;

  /// "simbrief" or "mock".
  std::string Source;
  /// The plan's identifier at its source.
  std::optional<std::string> OfpId;
  std::optional<std::string> AirlineIcao;
  std::optional<std::string> AirlineIata;
  /// Without the airline code.
  std::optional<std::string> FlightNumber;
  PlanAirport Origin;
  PlanAirport Destination;
  std::optional<PlanAirport> Alternate;
  std::optional<std::string> AircraftIcao;
  std::optional<std::string> Registration;
  std::optional<std::int32_t> Passengers;
  /// Planned cruise (initial) altitude.
  std::optional<double> CruiseAltFt;
  std::optional<DateTimeOffset> ScheduledOut;
  std::optional<DateTimeOffset> ScheduledOff;
  std::optional<DateTimeOffset> ScheduledOn;
  std::optional<DateTimeOffset> ScheduledIn;
  std::optional<double> PlannedAirSeconds;
  /// From the origin airport to a point named with the destination's ICAO code; never null.
  std::shared_ptr<const RouteList> Route = std::make_shared<const RouteList>();

  /// The airline code (IATA, else ICAO), a blank and the number, trimmed; none without a number.
  std::optional<std::string> DisplayFlightNumber() const {
    if (!FlightNumber) return std::nullopt;
    const auto& airline = AirlineIata ? AirlineIata : AirlineIcao;
    return std::string(Text::Trim(airline.value_or("") + " " + *FlightNumber));
  }
  /// Says whether two plans are the same flight plan: "source:ofpId", or without an OFP id
  /// "source:origin-destination-number".
  std::string Identity() const {
    if (OfpId) return Source + ":" + *OfpId;
    return Source + ":" + Origin.Icao + "-" + Destination.Icao + "-" + FlightNumber.value_or("");
  }

  /// The plan of a mock scenario flown on `startDay` (days since 0001-01-01), laid out by flying
  /// the scenario once off-line.
  static FlightPlan FromMock(const MockScenario& scenario, std::int32_t startDay);

  friend bool operator==(const FlightPlan& a, const FlightPlan& b) {
    return a.Source == b.Source && a.OfpId == b.OfpId && a.AirlineIcao == b.AirlineIcao &&
           a.AirlineIata == b.AirlineIata && a.FlightNumber == b.FlightNumber &&
           a.Origin == b.Origin && a.Destination == b.Destination && a.Alternate == b.Alternate &&
           a.AircraftIcao == b.AircraftIcao && a.Registration == b.Registration &&
           a.Passengers == b.Passengers && NumbersEqual(a.CruiseAltFt, b.CruiseAltFt) &&
           a.ScheduledOut == b.ScheduledOut && a.ScheduledOff == b.ScheduledOff &&
           a.ScheduledOn == b.ScheduledOn && a.ScheduledIn == b.ScheduledIn &&
           NumbersEqual(a.PlannedAirSeconds, b.PlannedAirSeconds) && a.Route == b.Route;
  }
  friend std::ostream& operator<<(std::ostream& os, const FlightPlan& value);
};

inline std::ostream& operator<<(std::ostream& os, const PlanAirport& value) {
  os << "PlanAirport { Icao = " << value.Icao << ", Iata = ";
  PrintField(os, value.Iata);
  os << ", Name = " << value.Name << ", Lat = ";
  PrintField(os, value.Lat);
  os << ", Lon = ";
  PrintField(os, value.Lon);
  os << ", ElevationFt = ";
  PrintField(os, value.ElevationFt);
  os << ", UtcOffsetMinutes = ";
  PrintField(os, value.UtcOffsetMinutes);
  return os << " }";
}

inline std::ostream& operator<<(std::ostream& os, const PlanWaypoint& value) {
  os << "PlanWaypoint { Ident = " << value.Ident << ", Lat = ";
  PrintField(os, value.Lat);
  os << ", Lon = ";
  PrintField(os, value.Lon);
  os << ", CumulativeSeconds = ";
  PrintField(os, value.CumulativeSeconds);
  os << ", AltitudeFt = ";
  PrintField(os, value.AltitudeFt);
  return os << " }";
}

inline std::ostream& operator<<(std::ostream& os, const FlightPlan& value) {
  const auto member = [&os](const char* name, const auto& item) {
    os << ", " << name << " = ";
    PrintField(os, item);
  };
  os << "FlightPlan { Source = " << value.Source;
  member("OfpId", value.OfpId);
  member("AirlineIcao", value.AirlineIcao);
  member("AirlineIata", value.AirlineIata);
  member("FlightNumber", value.FlightNumber);
  os << ", Origin = " << value.Origin << ", Destination = " << value.Destination
     << ", Alternate = ";
  if (value.Alternate) os << *value.Alternate;
  member("AircraftIcao", value.AircraftIcao);
  member("Registration", value.Registration);
  member("Passengers", value.Passengers);
  member("CruiseAltFt", value.CruiseAltFt);
  member("ScheduledOut", value.ScheduledOut);
  member("ScheduledOff", value.ScheduledOff);
  member("ScheduledOn", value.ScheduledOn);
  member("ScheduledIn", value.ScheduledIn);
  member("PlannedAirSeconds", value.PlannedAirSeconds);
  os << ", Route = List<PlanWaypoint>";
  member("DisplayFlightNumber", value.DisplayFlightNumber());
  member("Identity", value.Identity());
  return os << " }";
}

}  // namespace aislewing::sim
