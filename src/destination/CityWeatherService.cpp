/*
 * Keeps a versioned list of weather reports for chosen cities along the route, refreshed by a
 * background loop. A corridor change runs Rebuild, which picks cities and, if their ids differ
 * from the last choice, cancels the running loop and starts another. The loop groups the cities
 * into boxes, queries each box, matches stations to cities, publishes the result under mutex_ and
 * waits for the next cycle. State and Body read that published list under the same mutex. Start
 * begins the subscription, and Stop must end the loops before the collaborators go away.
 */
#include "destination/CityWeatherService.hpp"

#include <algorithm>
#include <limits>
#include <numeric>
#include <utility>

#include "sim/Geo.hpp"

namespace aislewing::destination {

namespace {

constexpr std::string_view CityWeatherAttribution = "Weather: NOAA Aviation Weather Center";
constexpr double MaxBoxSpanDeg = 8;
constexpr double BoxMarginDeg = 0.5;

double CityDelaySeconds(Clock::Duration delay) {
  return std::chrono::duration<double>(delay).count();
}

}  // namespace

// The argument is the number of failed cycles before the current one: 0 gives 60 s, 1 gives 300 s,
// and 2 or more gives 900 s.
Clock::Duration CityWeatherService::Pause(int failures) {
  static constexpr std::chrono::seconds Table[] = {
      std::chrono::seconds(60), std::chrono::seconds(300), std::chrono::seconds(900)};
  return Table[std::clamp(failures, 0, 2)];
}

CityWeatherService::CityWeatherService(ICityCorridor& corridor, IWeatherSource& weather,
                                       Clock& clock, std::int32_t startVersion, Logger logger)
    : corridor_(corridor),
      weather_(weather),
      clock_(clock),
      log_(std::move(logger)),
      version_(startVersion) {}

CityWeatherService::~CityWeatherService() {
  Stop();
}

void CityWeatherService::Start() {
  // Subscribing before the first Rebuild means a change between the two is not missed; a repeated
  // Rebuild with the same cities does nothing.
  subscription_ = corridor_.Changed().Subscribe([this] { Rebuild(); });
  Rebuild();
}

void CityWeatherService::Stop() {
  if (subscription_) {
    corridor_.Changed().Unsubscribe(*subscription_);
    subscription_.reset();
  }
  {
    // Setting stopped_ and cancelling under one lock leaves a concurrent Rebuild two outcomes: it
    // sees stopped_ and returns, or its new loop's token is cancelled here.
    std::lock_guard lock(mutex_);
    stopped_ = true;
    run_.request_stop();
  }
  // Waiting for startMutex_ lets a Rebuild that is already spawning finish, so its loop is joined
  // too. mutex_ is free by now, because a loop may need it to finish.
  std::lock_guard lock(startMutex_);
  loops_.JoinAll();
}

CityWeatherState CityWeatherService::State() const {
  std::lock_guard lock(mutex_);
  return CityWeatherState{version_, static_cast<std::int32_t>(reports_.size())};
}

CityWeatherBody CityWeatherService::Body(std::string_view language) const {
  std::lock_guard lock(mutex_);
  // The pointers refer into reports_ and hold only while the lock is held. Sorting them leaves
  // reports_ in route order, which the stable sort keeps among cities with equal sitelinks.
  std::vector<const CityReport*> ordered;
  ordered.reserve(reports_.size());
  for (const auto& report : reports_) ordered.push_back(&report);
  std::stable_sort(ordered.begin(), ordered.end(), [](const CityReport* a, const CityReport* b) {
    return a->City.Sitelinks > b->City.Sitelinks;
  });
  CityWeatherBody body;
  body.Version = version_;
  for (const CityReport* report : ordered) {
    const auto& weather = report->Station.Weather;
    body.Cities.push_back(CityWeather{report->City.Id, report->City.DisplayName(language),
                                      report->City.Lat, report->City.Lon, report->Station.Icao,
                                      weather.ObservedUtc, weather.TempC, weather.Condition});
  }
  if (!body.Cities.empty()) body.Attribution.emplace_back(CityWeatherAttribution);
  return body;
}

void CityWeatherService::Rebuild() {
  auto cities = PickCities(corridor_.Places());
  // The joined ids identify the choice. An empty choice gives an empty key, which equals the
  // initial key_, so a first Rebuild without cities does nothing.
  std::string key;
  for (const auto& city : cities) {
    if (!key.empty()) key += ",";
    key += city.Id;
  }

  std::lock_guard startLock(startMutex_);
  std::stop_token token;
  {
    std::lock_guard lock(mutex_);
    if (stopped_ || key == key_) return;
    key_ = std::move(key);
    // The old loop tests its token under this mutex before publishing, so once cancelled here it
    // cannot overwrite the cleared reports with those of the former cities.
    run_.request_stop();
    run_ = std::stop_source();
    token = run_.get_token();
    // Readers see a new version at once when old reports are dropped; with nothing published the
    // version stays.
    if (!reports_.empty()) {
      reports_.clear();
      version_ = detail::NextVersion(version_);
    }
  }
  loops_.Reap();
  if (cities.empty()) return;
  // The thread's function owns the city list, so the reference Loop takes stays valid until Loop
  // returns.
  loops_.Spawn([this, cities = std::move(cities), token] { Loop(cities, token); });
}

void CityWeatherService::Loop(const std::vector<pois::Poi>& cities, std::stop_token token) {
  int failures = 0;
  while (!token.stop_requested()) {
    Clock::Duration delay = RefreshInterval;
    std::optional<pois::HostRecovery> recovery;
    try {
      const auto boxes = Boxes(cities);
      std::vector<StationWeather> stations;
      std::size_t failed = 0;
      for (const Box& box : boxes) {
        try {
          auto found = weather_.Area(box.South, box.West, box.North, box.East, token);
          stations.insert(stations.end(), std::make_move_iterator(found.begin()),
                          std::make_move_iterator(found.end()));
        } catch (...) {
          // One failed area does not end the cycle; the remaining boxes are still queried. After
          // cancellation the error no longer matters and the loop leaves quietly.
          if (token.stop_requested()) return;
          auto error = detail::Examine(std::current_exception());
          ++failed;
          if (error.Recovery) recovery = std::move(error.Recovery);
          log_.Log(error.Expected ? LogLevel::Information : LogLevel::Warning,
                   "City weather: one area not fetched: {Message}", error.Message);
        }
      }
      auto matched = Match(cities, stations, clock_.UtcNow());
      const bool answered = failed < boxes.size();
      const std::size_t matchedCount = matched.size();
      {
        std::lock_guard lock(mutex_);
        if (token.stop_requested()) return;
        // If all areas failed, earlier reports are kept rather than replaced by an empty list.
        // With two boxes and one failure the new matches are published, even though cities in the
        // failed box may drop out.
        if (answered || reports_.empty()) {
          reports_ = std::move(matched);
          version_ = detail::NextVersion(version_);
        }
      }
      if (answered) {
        failures = 0;
        log_.Info(
            "City weather: {Matched} of {Cities} cities from {Stations} stations in {Boxes} "
            "areas",
            matchedCount, cities.size(), stations.size(), boxes.size());
      }
      if (failed > 0) {
        // A partly failed cycle has just reset the count, so it retries after 60 s each time.
        // Cycles in which all areas fail wait 60, 300 and then 900 s.
        delay = Pause(failures++);
      } else {
        recovery.reset();
      }
    } catch (...) {
      if (token.stop_requested()) return;
      auto error = detail::Examine(std::current_exception());
      delay = Pause(failures++);
      recovery = std::move(error.Recovery);
      log_.Warn("City weather not updated: {Message}. Trying again in {Seconds:F0} s.",
                error.Message, CityDelaySeconds(delay));
    }
    // A false result ends the loop; otherwise the next cycle starts with a fresh delay and
    // recovery, while the failure count carries over.
    if (!pois::WaitToRetry(clock_, delay, recovery, token)) return;
  }
}

std::vector<pois::Poi> CityWeatherService::PickCities(const std::vector<pois::Poi>& places,
                                                      std::size_t max, double spacingKm) {
  std::vector<std::size_t> order(places.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return places[a].Sitelinks > places[b].Sitelinks;
  });
  std::vector<std::size_t> chosen;
  for (const std::size_t candidate : order) {
    if (chosen.size() >= max) break;
    const auto& place = places[candidate];
    // Distance is measured to chosen places, not to rejected ones. With 150 km spacing, a place
    // 100 km from the most famous is dropped, and one 200 km from it may still be chosen although
    // the dropped place lies between them.
    const bool crowded = std::any_of(chosen.begin(), chosen.end(), [&](std::size_t other) {
      return sim::Geo::DistanceKm(place.Lat, place.Lon, places[other].Lat, places[other].Lon) <
             spacingKm;
    });
    if (!crowded) chosen.push_back(candidate);
  }
  // Sorting the indexes restores route order, which Boxes needs to group neighbouring cities.
  std::sort(chosen.begin(), chosen.end());
  std::vector<pois::Poi> cities;
  cities.reserve(chosen.size());
  for (const std::size_t index : chosen) cities.push_back(places[index]);
  return cities;
}

std::vector<CityWeatherService::Box> CityWeatherService::Boxes(
    const std::vector<pois::Poi>& cities) {
  std::vector<Box> boxes;
  std::optional<Box> current;
  for (const auto& city : cities) {
    if (current) {
      const Box grown{std::min(current->South, city.Lat), std::min(current->West, city.Lon),
                      std::max(current->North, city.Lat), std::max(current->East, city.Lon)};
      // The span is checked before widening. Latitudes 50 and 55 share a box, but 59 would make it
      // 9 degrees, so 50 to 55 is closed and 59 starts another. Longitudes 179 and -179 differ by
      // 358 and also split.
      if (grown.North - grown.South <= MaxBoxSpanDeg && grown.East - grown.West <= MaxBoxSpanDeg) {
        current = grown;
        continue;
      }
      boxes.push_back(*current);
    }
    current = Box{city.Lat, city.Lon, city.Lat, city.Lon};
  }
  if (current) boxes.push_back(*current);
  // The margin brings in stations just beyond the outermost cities; clamping keeps the corners
  // within valid coordinates.
  for (auto& box : boxes) {
    box.South = std::max(-90.0, box.South - BoxMarginDeg);
    box.West = std::max(-180.0, box.West - BoxMarginDeg);
    box.North = std::min(90.0, box.North + BoxMarginDeg);
    box.East = std::min(180.0, box.East + BoxMarginDeg);
  }
  return boxes;
}

std::vector<CityWeatherService::CityReport> CityWeatherService::Match(
    const std::vector<pois::Poi>& cities, const std::vector<StationWeather>& stations,
    DateTimeOffset now) {
  const std::int64_t oldest =
      now.UtcTicks() - std::chrono::duration_cast<std::chrono::seconds>(MaxReportAge).count() *
                           DateTimeOffset::TicksPerSecond;
  std::vector<CityReport> pairs;
  for (const auto& city : cities) {
    const StationWeather* best = nullptr;
    double bestKm = std::numeric_limits<double>::infinity();
    for (const auto& station : stations) {
      // A report exactly three hours old still counts.
      if (station.Weather.ObservedUtc.UtcTicks() < oldest) continue;
      const double km = sim::Geo::DistanceKm(city.Lat, city.Lon, station.Lat, station.Lon);
      // Both limits are inclusive: a station at exactly 40 km qualifies, and at equal distance the
      // one later in the list replaces the earlier.
      if (km <= MaxStationKm && km <= bestKm) {
        best = &station;
        bestKm = km;
      }
    }
    // A city without a qualifying station is left out, so the result can be shorter than the city
    // list.
    if (best != nullptr) pairs.push_back(CityReport{city, *best});
  }
  return pairs;
}

}  // namespace aislewing::destination
