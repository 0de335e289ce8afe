/*
 * Fetches METAR reports over HTTP and turns the JSON answers into weather records. Latest asks for
 * one station and Area for a latitude/longitude box; both build a URL, send it through Fetch on
 * the shared paced lane and parse the body that comes back. ParseStations hands its elements to
 * the same ParseReport that Latest uses, so a report is judged alike on both paths. A failed
 * request leaves as WeatherSourceError, while an answer without usable reports gives an empty
 * result.
 */
#include "destination/AviationWeatherSource.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include "common/JsonReader.hpp"
#include "common/NumberFormat.hpp"
#include "common/Text.hpp"
#include "destination/WeatherSourceError.hpp"

namespace aislewing::destination {

namespace {

// Unix seconds of 0001-01-01T00:00:00 and of 9999-12-31T23:59:59, the representable range.
constexpr double FirstUnixSecond = -62'135'596'800.0;
constexpr double LastUnixSecond = 253'402'300'799.0;

const JsonValue* Member(const JsonObject& object, std::string_view name) {
  return object.Find(name);
}

/// A finite number given as a JSON number or as a numeric string; absent otherwise.
std::optional<double> NumberOf(const JsonObject& object, std::string_view name) {
  // Numeric text in quotes counts too, so a wind direction sent as "270" gives 270, while a word
  // in its place leaves the value absent.
  const JsonValue* value = Member(object, name);
  if (value == nullptr) return std::nullopt;
  if (value->IsNumber()) return ParseFiniteNumber(value->NumberText());
  if (value->IsString()) return ParseFiniteNumber(value->AsString());
  return std::nullopt;
}

/// Truncated toward zero, held at the limits of a 32-bit integer.
std::int32_t Truncate32(double value) {
  // The limits are tested before the cast because converting a double outside the target range is
  // undefined. 270.9 gives 270, -3.7 gives -3 and 1e12 gives 2147483647.
  const double whole = std::trunc(value);
  if (whole <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
    return std::numeric_limits<std::int32_t>::min();
  }
  if (whole >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
    return std::numeric_limits<std::int32_t>::max();
  }
  return static_cast<std::int32_t>(whole);
}

// The view points into the parsed tree, so callers copy the text before that tree goes away.
std::optional<std::string_view> StringOf(const JsonObject& object, std::string_view name) {
  const JsonValue* value = Member(object, name);
  if (value == nullptr || !value->IsString()) return std::nullopt;
  return std::string_view(value->AsString());
}

/// A position member that is a JSON number within ±limit.
std::optional<double> Coordinate(const JsonObject& object, std::string_view name, double limit) {
  const JsonValue* value = Member(object, name);
  // Unlike NumberOf, this refuses a numeric string. The limits themselves pass: latitude 90 is
  // kept, 90.1 is not.
  if (value == nullptr || !value->IsNumber()) return std::nullopt;
  const auto number = ParseFiniteNumber(value->NumberText());
  if (!number || *number < -limit || *number > limit) return std::nullopt;
  return number;
}

JsonValue ParseBody(std::string_view body) {
  return JsonReader::Parse(Text::SanitizeUtf8(body));
}

// Latest puts the code into the query unescaped, so exactly four ASCII letters or digits are
// accepted: "EDDF" passes, "EDF" and "ED&F" do not.
bool IsStationCode(std::string_view code) {
  if (code.size() != 4) return false;
  for (const char c : code) {
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (!letter && (c < '0' || c > '9')) return false;
  }
  return true;
}

}  // namespace

AviationWeatherSource::AviationWeatherSource(std::shared_ptr<IHttpTransport> transport,
                                             Clock& clock, std::string_view bridgeVersion,
                                             Logger logger, std::string baseAddress)
    : baseAddress_(std::move(baseAddress)),
      client_(std::make_shared<const HttpClient>(std::move(transport), bridgeVersion)),
      lane_(client_, clock, pois::PacedHttp::Options{Interval, {}, {}, {}, {}},
            std::move(logger)) {}

std::string AviationWeatherSource::Fetch(const std::string& url, std::stop_token stop) {
  // The lane receives a function that builds the request rather than a finished request. It holds
  // url by reference, so url must live until Send returns.
  pois::PacedResult result = lane_.Send(
      [&url] {
        HttpRequest request = HttpRequest::Get(url);
        request.MaxResponseBytes = MaxAnswerBytes;
        return request;
      },
      std::string("application/json"), std::move(stop));
  // Throwing keeps a failed request apart from a station without a report, which Latest answers
  // with none.
  if (!result.Ok()) throw WeatherSourceError(result.Error());
  return std::move(result.Response().Body);
}

std::optional<DestinationWeather> AviationWeatherSource::Latest(const std::string& icao,
                                                                std::stop_token stop) {
  // A malformed code is answered here, without taking a turn on the lane.
  if (!IsStationCode(icao)) return std::nullopt;
  const std::string body = Fetch(
      baseAddress_ + "/api/data/metar?ids=" + Text::ToUpperInvariant(icao) + "&format=json",
      std::move(stop));
  // A blank body counts as no report. It must be caught before parsing, which throws JsonError for
  // text that is not JSON.
  if (Text::IsNullOrWhiteSpace(body)) return std::nullopt;
  const JsonValue root = ParseBody(body);
  if (!root.IsArray() || root.AsArray().empty()) return std::nullopt;
  return ParseReport(root.AsArray().front());
}

std::vector<StationWeather> AviationWeatherSource::Area(double south, double west, double north,
                                                        double east, std::stop_token stop) {
  // The corners go south, west, north, east with two decimals: 49.5, 5, 55.5, 11.25 becomes
  // "49.50,5.00,55.50,11.25".
  const std::string box = FormatNumber(south, "F2") + "," + FormatNumber(west, "F2") + "," +
                          FormatNumber(north, "F2") + "," + FormatNumber(east, "F2");
  const std::string body =
      Fetch(baseAddress_ + "/api/data/metar?bbox=" + box + "&format=json", std::move(stop));
  if (Text::IsNullOrWhiteSpace(body)) return {};
  return ParseStations(body);
}

std::optional<DestinationWeather> AviationWeatherSource::ParseReport(const JsonValue& report) {
  if (!report.IsObject()) return std::nullopt;
  const JsonObject& object = report.AsObject();
  const auto obsTime = NumberOf(object, "obsTime");
  if (!obsTime) return std::nullopt;
  const double seconds = std::trunc(*obsTime);
  // The range check comes before the conversion to integer ticks below, so the cast and the
  // multiplication work on a representable date.
  if (seconds < FirstUnixSecond || seconds > LastUnixSecond) return std::nullopt;

  // The report's own cover and those of its cloud layers go into one list; ConditionOf takes the
  // densest, so their order does not matter.
  std::vector<std::string> covers;
  if (const auto cover = StringOf(object, "cover")) covers.emplace_back(*cover);
  if (const JsonValue* clouds = Member(object, "clouds"); clouds != nullptr && clouds->IsArray()) {
    for (const JsonValue& layer : clouds->AsArray()) {
      if (!layer.IsObject()) continue;
      if (const auto cover = StringOf(layer.AsObject(), "cover")) covers.emplace_back(*cover);
    }
  }

  DestinationWeather weather;
  weather.ObservedUtc = DateTimeOffset{
      DateTimeOffset::UnixEpochTicks +
          static_cast<std::int64_t>(seconds) * DateTimeOffset::TicksPerSecond,
      0};
  weather.TempC = NumberOf(object, "temp");
  weather.Condition = ConditionOf(StringOf(object, "wxString"), covers);
  // A missing wind value stays unset and so can be told from a reported 0.
  if (const auto wdir = NumberOf(object, "wdir")) weather.WindDirDeg = Truncate32(*wdir);
  if (const auto wspd = NumberOf(object, "wspd")) weather.WindKt = Truncate32(*wspd);
  weather.Raw = std::string(StringOf(object, "rawOb").value_or(""));
  return weather;
}

std::vector<StationWeather> AviationWeatherSource::ParseStations(std::string_view body) {
  const JsonValue root = ParseBody(body);
  std::vector<StationWeather> stations;
  if (!root.IsArray()) return stations;
  for (const JsonValue& element : root.AsArray()) {
    if (!element.IsObject()) continue;
    const JsonObject& object = element.AsObject();
    const auto icao = StringOf(object, "icaoId");
    const auto lat = Coordinate(object, "lat", 90);
    const auto lon = Coordinate(object, "lon", 180);
    // A station without a code, a valid position or a usable report is skipped alone; the others
    // keep their order.
    if (!icao || !lat || !lon) continue;
    auto weather = ParseReport(element);
    if (!weather) continue;
    stations.push_back(StationWeather{std::string(*icao), *lat, *lon, std::move(*weather)});
  }
  return stations;
}

std::string AviationWeatherSource::ConditionOf(std::optional<std::string_view> wx,
                                               const std::vector<std::string>& covers) {
  // The trailing space lets "SH " match a group that ends in SH, even the last one: "VCSH" becomes
  // " VCSH " and gives showers.
  std::string padded = " ";
  padded += wx.value_or("");
  padded += ' ';
  const std::string text = Text::ToUpperInvariant(padded);
  const auto has = [&text](std::string_view part) { return text.find(part) != std::string::npos; };
  // The first match wins, so the order ranks the weather: "TSRA" is a thunderstorm rather than
  // rain, "RASN" is snow, and "-RA BR" is rain rather than fog.
  if (has("TS")) return "thunderstorm";
  if (has("SN") || has("SG") || has("PL") || has("GS")) return "snow";
  if (has("SHRA") || has("SH ")) return "showers";
  if (has("RA")) return "rain";
  if (has("DZ")) return "drizzle";
  if (has("FG") || has("BR") || has("HZ")) return "fog";
  int level = 0;
  // Clouds decide when no weather code matched. FEW with BKN gives levels 1 and 3, so the result
  // is "cloudy"; an empty list stays at 0 and gives "clear".
  for (const auto& cover : covers) level = std::max(level, CoverLevel(cover));
  switch (level) {
    case 4:
      return "overcast";
    case 3:
      return "cloudy";
    case 2:
    case 1:
      return "partly-cloudy";
    default:
      return "clear";
  }
}

// The whole code must match, so "BKN020" gives 0 just as an unknown code does.
int AviationWeatherSource::CoverLevel(std::string_view code) {
  const std::string upper = Text::ToUpperInvariant(code);
  if (upper == "OVC" || upper == "OVX" || upper == "VV") return 4;
  if (upper == "BKN") return 3;
  if (upper == "SCT") return 2;
  if (upper == "FEW") return 1;
  return 0;
}

}  // namespace aislewing::destination
