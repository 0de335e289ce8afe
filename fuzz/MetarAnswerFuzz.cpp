// Weather answers read as area answers and as a station's first report: no crash, only JSON
// errors, every station within ±90/±180 and every report's text valid UTF-8 with a known word.
#include <cstddef>
#include <cstdint>
#include <cmath>
#include <cstdlib>
#include <set>
#include <string>

#include "common/Json.hpp"
#include "common/JsonReader.hpp"
#include "common/Text.hpp"
#include "destination/AviationWeatherSource.hpp"
#include "fuzz/FuzzSupport.hpp"

namespace {

// The input takes two paths that both end in this check: ParseStations gets the raw text, while
// ParseReport gets the first element of a tree parsed from sanitised text. Each path has its own
// try block, so a JsonError in the first doesn't keep the second from running.
void Check(const aislewing::destination::DestinationWeather& weather) {
  static const std::set<std::string> words = {"thunderstorm", "snow",   "showers",      "rain",
                                              "drizzle",      "fog",    "overcast",     "cloudy",
                                              "partly-cloudy", "clear"};
  if (words.count(weather.Condition) == 0 || !aislewing::Text::IsValidUtf8(weather.Raw)) {
    std::abort();
  }
  // A missing temperature passes; one that is present must be neither NaN nor infinite.
  if (weather.TempC && !std::isfinite(*weather.TempC)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace aislewing;
  using destination::AviationWeatherSource;
  const std::string_view text = fuzz::Text(data, size);
  try {
    for (const auto& station : AviationWeatherSource::ParseStations(text)) {
      // Negating the in-range test also catches NaN: each comparison with NaN is false, so the
      // whole condition turns true and the run aborts.
      if (!(station.Lat >= -90 && station.Lat <= 90 && station.Lon >= -180 && station.Lon <= 180)) {
        std::abort();
      }
      Check(station.Weather);
    }
  } catch (const JsonError&) {
  }
  try {
    const JsonValue root = JsonReader::Parse(Text::SanitizeUtf8(text));
    // front() needs an element, so "[]" and roots that aren't arrays stop here.
    if (root.IsArray() && !root.AsArray().empty()) {
      if (const auto report = AviationWeatherSource::ParseReport(root.AsArray().front())) {
        Check(*report);
      }
    }
  } catch (const JsonError&) {
  }
  return 0;
}
