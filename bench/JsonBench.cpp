// The JSON core against Boost.JSON, side by side in one run:
// - encode: a state-like body written by our writer, against building the same data as a
//   boost::json::value and serialising it (goal: ratio at most 0.5);
// - read: parse and bind of a settings-like body and of a 30-member inbound body, against
//   boost::json::parse of the same bytes alone (goal: ratio at most 1.5).
// Prints "encode ratio (ours / boost::json): x" and the read ratios after the table.
#include <benchmark/benchmark.h>

#include <boost/json.hpp>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "BenchSupport.hpp"
#include "common/JsonBind.hpp"

namespace aislewing::bench {

// Times writing and reading JSON through the aislewing binding and through Boost.JSON on the same
// data. The record structs describe a large state body and two smaller bodies to be read, and each
// struct is followed by the field list that ties its members to JSON names. MakeState fills the
// state body with fixed values; the encode pair turns it into text, directly or by way of a tree
// of Boost values. The read pairs start from constant JSON texts. The main function registers the
// pairs under names that it uses again to look up the ratios.
struct BridgeInfo {
  std::string Version;
  std::int32_t Port = 0;
  DateTimeOffset StartedAt;
  double UptimeSeconds = 0;
  std::int32_t Clients = 0;
  bool Admin = false;
};
// ToBoost takes both the names and the member pointers from this list, so a member left out here
// would be missing from the Boost output as well. The order of the list is the order in which
// ToBoost adds the members.
AISLEWING_JSON_FIELDS(BridgeInfo, Version, Port, StartedAt, UptimeSeconds, Clients, Admin)

struct SimStatus {
  std::string Source;
  std::string Connection;
  bool Paused = false;
  double Rate = 1;
  DateTimeOffset LastSample;
  std::optional<std::string> Title;
};
AISLEWING_JSON_FIELDS(SimStatus, Source, Connection, Paused, Rate, LastSample, Title)

struct SimTelemetry {
  double Lat = 0, Lon = 0, AltFt = 0, AltAglFt = 0, HeadingDeg = 0, TrackDeg = 0, PitchDeg = 0,
         BankDeg = 0, GroundSpeedKt = 0, IndicatedKt = 0, TrueKt = 0, Mach = 0,
         VerticalSpeedFpm = 0, WindDirDeg = 0, WindKt = 0, OatC = 0, SimRate = 1, FuelKg = 0,
         GrossWeightKg = 0, FlapsPct = 0;
  bool OnGround = false, Paused = false, ParkingBrake = false, BeaconOn = false, NavOn = false,
       StrobeOn = false, LandingOn = false, TaxiOn = false, SeatbeltSign = false,
       NoSmokingSign = false, BatteryOn = false, AvionicsOn = false, GearDown = false,
       DoorOpen = false, Engine1 = false, Engine2 = false, NewFlight = false;
  std::int32_t Engines = 0, FlapsIndex = 0, Squawk = 0;
  DateTimeOffset SimTimeUtc;
  // The keys are data, not members, so this map has no fixed field names; ToBoost turns it into a
  // nested object through its string map branch.
  OrderedMap<std::string, double> LVars;
};
// NewFlight carries an extra JsonWhenTrue mark. ToBoost looks only at a field's name and pointer,
// so on the Boost side the mark changes nothing and the member is added whatever its value.
AISLEWING_JSON_FIELDS(SimTelemetry, Lat, Lon, AltFt, AltAglFt, HeadingDeg, TrackDeg, PitchDeg,
                      BankDeg, GroundSpeedKt, IndicatedKt, TrueKt, Mach, VerticalSpeedFpm,
                      WindDirDeg, WindKt, OatC, SimRate, FuelKg, GrossWeightKg, FlapsPct, OnGround,
                      Paused, ParkingBrake, BeaconOn, NavOn, StrobeOn, LandingOn, TaxiOn,
                      SeatbeltSign, NoSmokingSign, BatteryOn, AvionicsOn, GearDown, DoorOpen,
                      Engine1, Engine2, (NewFlight, JsonWhenTrue), Engines, FlapsIndex, Squawk,
                      SimTimeUtc, LVars)

struct FlightBody {
  std::string Phase;
  DateTimeOffset PhaseSince;
  std::string Origin, Destination, FlightNumber, Callsign, Airline, AirlineName, Aircraft,
      Registration;
  std::optional<DateTimeOffset> BlockOff, TakeOff, Landing, BlockOn;
  double DistanceFlownNm = 0, DistanceRemainingNm = 0, ElapsedMinutes = 0, RemainingMinutes = 0,
         Progress = 0;
  bool OffRoute = false;
};
AISLEWING_JSON_FIELDS(FlightBody, Phase, PhaseSince, Origin, Destination, FlightNumber, Callsign,
                      Airline, AirlineName, Aircraft, Registration, BlockOff, TakeOff, Landing,
                      BlockOn, DistanceFlownNm, DistanceRemainingNm, ElapsedMinutes,
                      RemainingMinutes, Progress, OffRoute)

struct CabinBody {
  bool SeatbeltSign = false, NoSmoking = false;
  std::string Lights;
  std::optional<std::string> Announcement;
  std::string PaSource;
  std::int32_t Doors = 0;
  bool Boarding = false;
  std::string Service;
  bool Dimmed = false;
  double TemperatureC = 0;
};
AISLEWING_JSON_FIELDS(CabinBody, SeatbeltSign, NoSmoking, Lights, Announcement, PaSource, Doors,
                      Boarding, Service, Dimmed, TemperatureC)

struct PlanAirport {
  std::string Icao, Iata, Name, City, Country;
  double Lat = 0, Lon = 0, ElevationFt = 0;
  std::string TimeZone;
  std::int32_t UtcOffsetMinutes = 0;
  std::optional<std::string> Runway, Gate;
};
AISLEWING_JSON_FIELDS(PlanAirport, Icao, Iata, Name, City, Country, Lat, Lon, ElevationFt, TimeZone,
                      UtcOffsetMinutes, Runway, Gate)

struct RoutePoint {
  std::string Ident;
  double Lat = 0, Lon = 0;
  std::int32_t AltFt = 0;
  double DistanceNm = 0;
  bool Passed = false;
};
AISLEWING_JSON_FIELDS(RoutePoint, Ident, Lat, Lon, AltFt, DistanceNm, Passed)

struct PlanBody {
  std::string OfpId;
  PlanAirport Origin, Destination;
  // An optional record: ToBoost first unwraps the optional and then walks the record's own fields,
  // so a present alternate costs as much to encode as the origin or the destination.
  std::optional<PlanAirport> Alternate;
  std::int32_t CruiseAltFt = 0;
  std::vector<RoutePoint> Route;
  double DistanceNm = 0;
  DateTimeOffset ScheduledOut;
};
AISLEWING_JSON_FIELDS(PlanBody, OfpId, Origin, Destination, Alternate, CruiseAltFt, Route,
                      DistanceNm, ScheduledOut)

struct FlightInfo {
  double DistanceTotalNm = 0, DistanceFlownNm = 0, DistanceToGoNm = 0, DistanceToTodNm = 0,
         TimeToGoMinutes = 0, TimeToTodMinutes = 0, ElapsedMinutes = 0,
         ElapsedSinceTakeoffSeconds = 0, HeadwindKt = 0, CrosswindKt = 0, QiblaBearingDeg = 0,
         QiblaDistanceKm = 0, ScheduleDeltaMinutes = 0, SunElevationDeg = 0, OriginLocalHours = 0,
         DestinationLocalHours = 0;
  std::int32_t OriginUtcOffsetMinutes = 0, DestinationUtcOffsetMinutes = 0,
               ArrivalUtcOffsetMinutes = 0, PositionUtcOffsetMinutes = 0;
  std::string OriginTimeZone, DestinationTimeZone, ArrivalTimeZone, PositionTimeZone,
      ScheduleStatus, Country, Region, Ocean;
  std::optional<DateTimeOffset> ActualOffBlock, ActualTakeoff, EstimatedArrival, ScheduledArrival;
  bool OffRoute = false, OverWater = false, Night = false, Daylight = false;
  std::optional<double> NextWaypointNm, NextWaypointMinutes;
  std::optional<std::string> NextWaypoint, NearestCity;
};
AISLEWING_JSON_FIELDS(FlightInfo, DistanceTotalNm, DistanceFlownNm, DistanceToGoNm, DistanceToTodNm,
                      TimeToGoMinutes, TimeToTodMinutes, ElapsedMinutes, ElapsedSinceTakeoffSeconds,
                      HeadwindKt, CrosswindKt, QiblaBearingDeg, QiblaDistanceKm,
                      ScheduleDeltaMinutes, SunElevationDeg, OriginLocalHours,
                      DestinationLocalHours, OriginUtcOffsetMinutes, DestinationUtcOffsetMinutes,
                      ArrivalUtcOffsetMinutes, PositionUtcOffsetMinutes, OriginTimeZone,
                      DestinationTimeZone, ArrivalTimeZone, PositionTimeZone, ScheduleStatus,
                      Country, Region, Ocean, ActualOffBlock, ActualTakeoff, EstimatedArrival,
                      ScheduledArrival, OffRoute, OverWater, Night, Daylight, NextWaypointNm,
                      NextWaypointMinutes, NextWaypoint, NearestCity)

struct ContentState {
  std::int64_t Version = 0;
  bool Loading = false;
  std::int32_t Count = 0, Photos = 0;
  std::optional<std::string> Error;
  std::string City;
  std::optional<double> TemperatureC;
  std::optional<std::string> Condition;
  DateTimeOffset UpdatedAt;
  std::vector<std::string> Tags;
};
AISLEWING_JSON_FIELDS(ContentState, Version, Loading, Count, Photos, Error, City, TemperatureC,
                      Condition, UpdatedAt, Tags)

struct StateBody {
  BridgeInfo Bridge;
  SimStatus Sim;
  SimTelemetry Telemetry;
  FlightBody Flight;
  CabinBody Cabin;
  PlanBody Plan;
  FlightInfo Info;
  // Four members of one record type, so its field list is walked four times for each encoded
  // state, each time with a different city.
  ContentState Pois, Destination, Weather, Guide;
};
AISLEWING_JSON_FIELDS(StateBody, Bridge, Sim, Telemetry, Flight, Cabin, Plan, Info, Pois,
                      Destination, Weather, Guide)

PlanAirport Airport(const char* icao, const char* name, const char* city, double lat, double lon) {
  // The initialisers go by position, so they must follow the member order of PlanAirport. Only the
  // code, name, city and coordinates vary; the other values are the same for each airport. Runway
  // is set and Gate is empty, so both states of an optional string occur.
  return {icao,
          "XXX",
          name,
          city,
          "PL",
          lat,
          lon,
          489.5,
          "Europe/Warsaw",
          120,
          std::string("11"),
          std::nullopt};
}

ContentState Content(const char* city) {
  // Positional again, in the member order of ContentState. Error is empty, which ToBoost turns
  // into null, and the condition text holds characters outside ASCII, so the encoders meet
  // multi-byte UTF-8 and not just plain letters.
  return {812'345,
          false,
          14,
          3,
          std::nullopt,
          city,
          21.5,
          "Przelotne opady – słabe",
          DateTimeOffset::FromParts(2024, 6, 1, 12, 30, 5, 1'234'567),
          {"a", "bb", "ccc"}};
}

// Builds the whole body from constants, so each call gives equal data: both encode benchmarks and
// the size printed by main describe the same state although each makes its own copy.
StateBody MakeState() {
  StateBody s;
  // A fixed moment instead of the clock, so the length of the body doesn't change from run to run.
  const auto now = DateTimeOffset::FromParts(2024, 6, 1, 12, 30, 5, 5'000'000, 120);
  s.Bridge = {"1.4.2", 7328, now, 12'345.678, 12, true};
  s.Sim = {"msfs", "connected", false, 1, now, std::string("Airbus A320neo – LOT Polish Airlines")};
  auto& t = s.Telemetry;
  // SimRate is the one double of the struct that is not in this list; it keeps its default of 1.
  // The numbers are filler with several decimals and are not meant as plausible flight data.
  for (double* member :
       {&t.Lat, &t.Lon, &t.AltFt, &t.AltAglFt, &t.HeadingDeg, &t.TrackDeg, &t.PitchDeg, &t.BankDeg,
        &t.GroundSpeedKt, &t.IndicatedKt, &t.TrueKt, &t.Mach, &t.VerticalSpeedFpm, &t.WindDirDeg,
        &t.WindKt, &t.OatC, &t.FuelKg, &t.GrossWeightKg, &t.FlapsPct}) {
    *member = 12.345678 + (member - &t.Lat) * 31.7;
  }
  t.Engines = 2;
  t.Squawk = 2'000;
  // The switches not named here or on the next line stay false, so the body has a mix of true and
  // false.
  t.BeaconOn = t.NavOn = t.StrobeOn = t.SeatbeltSign = t.BatteryOn = t.AvionicsOn = true;
  t.Engine1 = t.Engine2 = true;
  t.SimTimeUtc = now;
  // Six entries with the values 0, 1.5, 3, 4.5, 6 and 7.5, so whole and fractional doubles both
  // occur in the map.
  for (int i = 0; i < 6; ++i)
    t.LVars.InsertOrAssign("L:FSDT_GSX_STATE_" + std::to_string(i), i * 1.5);
  // Positional, in the member order of FlightBody. Of the four optional times the first two are
  // set and the last two are empty. The progress agrees with the distances: 312.4 / (312.4 +
  // 284.1) = 0.5237.
  s.Flight = {"Cruise",     now,          "EPGD", "EHAM",
              "LO 271",     "LOT271",     "LOT",  "Polskie Linie Lotnicze LOT – Gdańsk Wałęsa",
              "A20N",       "SP-LWA",     now,    now,
              std::nullopt, std::nullopt, 312.4,  284.1,
              48.5,         41.2,         0.5237, false};
  s.Cabin = {true,        false, "dim", std::string("Szanowni Państwo, witamy na pokładzie"),
             "aislewing", 0,     false, "meal",
             true,        22.5};
  s.Plan.OfpId = "1234567890";
  s.Plan.Origin = Airport("EPGD", "Gdańsk Lech Wałęsa Airport", "Gdańsk", 54.3776, 18.4662);
  s.Plan.Destination = Airport("EHAM", "Amsterdam Airport Schiphol", "Amsterdam", 52.3086, 4.7639);
  s.Plan.Alternate = Airport("EHRD", "Rotterdam The Hague Airport", "Rotterdam", 51.9569, 4.4372);
  s.Plan.CruiseAltFt = 36'000;
  // The route makes up the repeated part of the body: 100 records of six members each.
  for (int i = 0; i < 100; ++i) {
    // The altitude climbs by 3600 per point and then stays level: point 9 gets 32,400 and points
    // from 10 on get 36,000, which is also the cruise altitude. Points 0 to 47 count as passed.
    // The last point, 99, lies at 99 * 5.963 = 590.337, just short of the plan's 596.3, and its
    // position of about 52.33, 4.90 is close to the destination.
    s.Plan.Route.push_back({"WPT" + std::to_string(i), 54.3776 - i * 0.0207, 18.4662 - i * 0.137,
                            i < 10 ? i * 3600 : 36'000, i * 5.963, i < 48});
  }
  s.Plan.DistanceNm = 596.3;
  s.Plan.ScheduledOut = now;
  auto& f = s.Info;
  // All sixteen doubles of the struct's first declaration get a value here. They are filler as
  // well; the two optional doubles further down are not part of the list.
  for (double* member :
       {&f.DistanceTotalNm, &f.DistanceFlownNm, &f.DistanceToGoNm, &f.DistanceToTodNm,
        &f.TimeToGoMinutes, &f.TimeToTodMinutes, &f.ElapsedMinutes, &f.ElapsedSinceTakeoffSeconds,
        &f.HeadwindKt, &f.CrosswindKt, &f.QiblaBearingDeg, &f.QiblaDistanceKm,
        &f.ScheduleDeltaMinutes, &f.SunElevationDeg, &f.OriginLocalHours,
        &f.DestinationLocalHours}) {
    *member = 596.3 - (member - &f.DistanceTotalNm) * 17.25;
  }
  // PositionUtcOffsetMinutes is not in this chain and stays 0, while the chain below does set the
  // zone name for the position.
  f.OriginUtcOffsetMinutes = f.DestinationUtcOffsetMinutes = f.ArrivalUtcOffsetMinutes = 120;
  f.OriginTimeZone = f.DestinationTimeZone = f.ArrivalTimeZone = f.PositionTimeZone =
      "Europe/Berlin";
  f.ScheduleStatus = "early";
  f.Country = "Deutschland";
  f.Region = "Mecklenburg-Vorpommern";
  f.Ocean = "Ostsee";
  // ScheduledArrival is left empty, as is NextWaypointMinutes further down, so the optional times
  // and the optional doubles each have a member without a value.
  f.ActualOffBlock = f.ActualTakeoff = f.EstimatedArrival = now;
  f.Daylight = true;
  f.NextWaypointNm = 12.5;
  f.NextWaypoint = "RENDI";
  f.NearestCity = "Szczecin";
  s.Pois = Content("Gdańsk");
  s.Destination = Content("Amsterdam");
  s.Weather = Content("Zürich");
  // The same record with text whose characters take three bytes each in UTF-8.
  s.Guide = Content("東京");
  return s;
}

// The same data as a boost::json::value, built member by member as a hand-written builder would.
template <typename T>
boost::json::value ToBoost(const T& value) {
  // The types are compared exactly, so a number type not named here, such as float, would fall
  // through to the record branch at the end and fail to compile unless it had a field list.
  if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::int32_t> ||
                std::is_same_v<T, std::int64_t> || std::is_same_v<T, double>) {
    return boost::json::value(value);
  } else if constexpr (std::is_same_v<T, std::string>) {
    // The view itself copies nothing, but the Boost value then makes its own copy of the
    // characters.
    return boost::json::value(boost::json::string_view(value));
  } else if constexpr (std::is_same_v<T, DateTimeOffset>) {
    // Formatting the time as text is part of the work being timed, because the Boost tree has no
    // time type of its own.
    return boost::json::value(value.ToWireString());
  } else if constexpr (detail::IsOptional<T>::value) {
    // An empty optional becomes an explicit null, so its member still appears in the object.
    return value ? ToBoost(*value) : boost::json::value(nullptr);
  } else if constexpr (detail::IsVector<T>::value) {
    boost::json::array array;
    // Reserving the final size avoids moving the elements as the array grows; for the 100 route
    // points that would otherwise happen several times.
    array.reserve(value.size());
    for (const auto& item : value) array.push_back(ToBoost(item));
    return array;
  } else if constexpr (detail::IsStringMap<T>::value) {
    boost::json::object object;
    // emplace keeps the first value if a key occurs twice.
    for (const auto& [key, item] : value) object.emplace(key, ToBoost(item));
    return object;
  } else {
    using Info = detail::JsonRecordInfo<T>;
    boost::json::object object;
    object.reserve(Info::Count);
    // Walks the names in step with the fields. The fold over the comma operator runs strictly from
    // left to right, so the first field gets name 0, the second name 1, and so on. Nested records
    // don't disturb the count, because each call of ToBoost has its own i.
    std::size_t i = 0;
    detail::ApplyJsonFields(
        [&](const auto&... field) {
          ((object.emplace(Info::Names()[i++], ToBoost(value.*field.Pointer))), ...);
        },
        Info::Fields);
    return object;
  }
}

struct PaSourceSettings {
  // The defaults are all true, and SettingsJson sets sayIntentions to false, so the text holds a
  // value that differs from its default.
  bool Aislewing = true, SayIntentions = true, Cabby = true;
};
AISLEWING_JSON_FIELDS(PaSourceSettings, Aislewing, SayIntentions, Cabby)

struct BridgeSettings {
  // Each member is optional, so a setting that is absent can be told apart from one that is false
  // or 0. The values of AirlineChoices are optional too, which leaves room for a null choice under
  // a key that is present.
  std::optional<std::string> SimBriefIdentity;
  std::optional<PaSourceSettings> PaSources;
  std::optional<double> CrewDemoMinutes;
  std::optional<OrderedMap<std::string, std::optional<std::string>>> AirlineChoices;
  std::optional<std::string> BootLength, MapRate;
  std::optional<std::int32_t> Port;
  std::optional<bool> IgnoreCabinSigns, IgnorePowerState;
};
AISLEWING_JSON_FIELDS(BridgeSettings, SimBriefIdentity, PaSources, CrewDemoMinutes, AirlineChoices,
                      BootLength, MapRate, Port, IgnoreCabinSigns, IgnorePowerState)

const char* const SettingsJson =
    R"({"simBriefIdentity":"pilot_4711","paSources":{"aislewing":true,)"
    R"("sayIntentions":false,"cabby":true},"crewDemoMinutes":5.5,)"
    R"("airlineChoices":{"BA":"BAW","LH":"DLH","KL":"KLM/core",)"
    R"("LO":"LOT"},"bootLength":"short","mapRate":"smooth",)"
    R"("port":7328,"ignoreCabinSigns":true,"ignorePowerState":null})";

// Thirty members: eight strings, five 32-bit and two 64-bit integers, five doubles, five bools and
// five optionals. InboundJson names all of them.
struct InboundBody {
  std::string DeviceId, Seat, Name, Language, Platform, UserAgent, Mode, Detail;
  std::int32_t V = 0, Width = 0, Height = 0, Run = 0, Volume = 0;
  // ClientTimeMs needs 64 bits: the 1717245005123 in InboundJson is far above the 32-bit limit of
  // 2147483647.
  std::int64_t Seq = 0, ClientTimeMs = 0;
  // InboundJson gives pixelRatio as 2, without a decimal point, so binding has to accept an
  // integer for a double.
  double PixelRatio = 0, Latency = 0, Lat = 0, Lon = 0, Battery = 0;
  bool Booting = false, Muted = false, Fullscreen = false, Touch = false, Admin = false;
  std::optional<std::string> Theme, Variant;
  std::optional<std::int32_t> Row;
  std::optional<DateTimeOffset> SentAt;
  std::optional<bool> Dark;
};
AISLEWING_JSON_FIELDS(InboundBody, DeviceId, Seat, Name, Language, Platform, UserAgent, Mode,
                      Detail, V, Width, Height, Run, Volume, Seq, ClientTimeMs, PixelRatio, Latency,
                      Lat, Lon, Battery, Booting, Muted, Fullscreen, Touch, Admin, Theme, Variant,
                      Row, SentAt, Dark)

const char* const InboundJson =
    R"({"deviceId":"6f1c2a9e-54b1-4c1e-9d4e-2b7f8a0c1d3e","seat":"12A","name":"Anna",)"
    R"("language":"pl-PL","platform":"iPad","userAgent":"Mozilla/5.0 iPad CPU OS 17_5",)"
    R"("mode":"video","detail":"safety-a320-pl","v":1,"width":1024,"height":768,"run":3,)"
    R"("volume":80,"seq":123456,"clientTimeMs":1717245005123,"pixelRatio":2,"latency":12.5,)"
    R"("lat":54.377569,"lon":18.466222,"battery":0.82,"booting":false,"muted":false,)"
    R"("fullscreen":true,"touch":true,"admin":false,"theme":"dark","variant":null,"row":12,)"
    R"("sentAt":"2024-06-01T12:30:05.123+02:00","dark":true})";

void EncodeOurs(benchmark::State& state) {
  // Made before the loop, so that only the encoding is timed and not the building of the state.
  const auto body = MakeState();
  for (auto _ : state) {
    std::string out = ToJson(body);
    // Makes the buffer's address count as used, so the compiler can't drop the encoding as work
    // without a result.
    benchmark::DoNotOptimize(out.data());
  }
}

void EncodeBoost(benchmark::State& state) {
  const auto body = MakeState();
  for (auto _ : state) {
    // The tree is built, written out and destroyed in each iteration, so the time covers all three
    // and not the serialising alone.
    std::string out = boost::json::serialize(ToBoost(body));
    benchmark::DoNotOptimize(out.data());
  }
}

template <typename T>
void ReadOurs(benchmark::State& state, const char* text) {
  // The text is parsed afresh each time, and the value is destroyed at the end of the iteration,
  // so freeing its strings and maps is part of the time.
  for (auto _ : state) {
    auto value = FromJson<T>(text);
    benchmark::DoNotOptimize(&value);
  }
}

void ReadBoost(benchmark::State& state, const char* text) {
  for (auto _ : state) {
    // Stops at the generic tree: no member is looked up or converted to a struct, which is the
    // extra work that the other side does. Text that isn't valid JSON would make parse throw.
    auto value = boost::json::parse(text);
    benchmark::DoNotOptimize(&value);
  }
}

}  // namespace aislewing::bench

int main(int argc, char** argv) {
  using namespace aislewing::bench;
  // Encoded once outside the benchmarks, just to show how large the body is.
  const auto sample = aislewing::ToJson(MakeState());
  std::printf("state body: %zu bytes\n", sample.size());
  // Each pair runs side by side, repeated; the ratios use the medians.
  const int repetitions = 7;
  // The names must match the ones given to reporter.Ratio below, letter for letter. The read
  // functions get their JSON text as an extra argument, bound at registration.
  for (auto* benchmark : {
           benchmark::RegisterBenchmark("encode/ours", EncodeOurs),
           benchmark::RegisterBenchmark("encode/boost", EncodeBoost),
           benchmark::RegisterBenchmark("read_settings/ours", ReadOurs<BridgeSettings>,
                                        SettingsJson),
           benchmark::RegisterBenchmark("read_settings/boost", ReadBoost, SettingsJson),
           benchmark::RegisterBenchmark("read_inbound/ours", ReadOurs<InboundBody>, InboundJson),
           benchmark::RegisterBenchmark("read_inbound/boost", ReadBoost, InboundJson),
       }) {
    // With aggregates only, the seven single runs are not reported one by one, just their summary
    // figures.
    benchmark->Repetitions(repetitions)->ReportAggregatesOnly(true);
  }
  // Takes the library's own flags, such as a filter, out of argv; it has to come before the run
  // for them to have an effect.
  benchmark::Initialize(&argc, argv);
  ResultReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Our time goes first and is divided by the Boost time, so below 1 means ours is faster: 40 us
  // against 100 us prints 0.40, which meets the goal of 0.5.
  std::printf("encode ratio (ours / boost::json): %.2f\n",
              reporter.Ratio("encode/ours", "encode/boost"));
  // Here a value above 1 can still meet the goal: 14 us against 10 us prints 1.40, under the limit
  // of 1.5.
  std::printf("read settings ratio (parse+bind / boost::json::parse): %.2f\n",
              reporter.Ratio("read_settings/ours", "read_settings/boost"));
  std::printf("read inbound ratio (parse+bind / boost::json::parse): %.2f\n",
              reporter.Ratio("read_inbound/ours", "read_inbound/boost"));
  benchmark::Shutdown();
  // The goals are not checked in code: a ratio above its limit is printed like any other and the
  // program still returns 0.
  return 0;
}
