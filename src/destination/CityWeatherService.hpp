#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/Clock.hpp"
#include "common/DateTimeOffset.hpp"
#include "common/Event.hpp"
#include "common/Log.hpp"
#include "destination/CityWeatherBody.hpp"
#include "destination/CityWeatherState.hpp"
#include "destination/ICityCorridor.hpp"
#include "destination/IWeatherSource.hpp"
#include "destination/StationWeather.hpp"
#include "destination/detail/RunSupport.hpp"
#include "pois/Poi.hpp"

namespace aislewing::destination {

/// The current weather of the larger cities along the route: up to 40 well-spread corridor
/// cities, each given the report of the nearest station within 40 km, from area queries
/// refreshed every 30 minutes while the choice of cities stays the same.
///
/// Threading: Rebuild runs on the thread that raises the corridor's Changed. mutex_ guards the
/// published reports, the key, the version and the loop's stop source; a loop is cancelled under
/// it, so the stop callbacks only wake waits. The loop takes mutex_ only to test its token and
/// publish. startMutex_ serialises starting and joining loops; it is taken before mutex_.
class CityWeatherService {
 public:
  static constexpr std::size_t MaxCities = 40;
  static constexpr double SpacingKm = 150;
  static constexpr double MaxStationKm = 40;
  static constexpr auto MaxReportAge = std::chrono::hours(3);
  static constexpr Clock::Duration RefreshInterval = std::chrono::minutes(30);

  /// A latitude/longitude box in degrees.
  struct Box {
    double South = 0;
    double West = 0;
    double North = 0;
    double East = 0;
    friend bool operator==(const Box&, const Box&) = default;
  };
  /// A city with the station whose report it shows.
  struct CityReport {
    pois::Poi City;
    StationWeather Station;
  };

  /// Pauses after failed cycles: 60 s, 300 s, then 900 s.
  static Clock::Duration Pause(int failures);

  /// The collaborators must outlive the service. Versions start at `startVersion`.
  CityWeatherService(ICityCorridor& corridor, IWeatherSource& weather, Clock& clock,
                     std::int32_t startVersion, Logger logger);
  ~CityWeatherService();
  CityWeatherService(const CityWeatherService&) = delete;
  CityWeatherService& operator=(const CityWeatherService&) = delete;

  /// Follows the corridor's changes from now on, starting with the current corridor.
  void Start();
  /// Cancels the loop and joins it; nothing starts afterwards. Call after the server stops.
  void Stop();

  /// Always a record: the version and the number of cities with a report.
  CityWeatherState State() const;
  CityWeatherBody Body(std::string_view language) const;

  /// Chooses the cities again and restarts the loop when the choice changed.
  void Rebuild();

  /// Up to `max` places, most sitelinks first (route order among equals), none nearer than
  /// `spacingKm` to one chosen before; returned in route order.
  static std::vector<pois::Poi> PickCities(const std::vector<pois::Poi>& places,
                                           std::size_t max = MaxCities,
                                           double spacingKm = SpacingKm);
  /// Boxes of at most 8 by 8 degrees around runs of consecutive cities, widened by 0.5 degree.
  static std::vector<Box> Boxes(const std::vector<pois::Poi>& cities);
  /// Each city with the nearest station (at most 40 km) whose report is at most 3 hours old;
  /// on a tie the later report wins. In city order.
  static std::vector<CityReport> Match(const std::vector<pois::Poi>& cities,
                                       const std::vector<StationWeather>& stations,
                                       DateTimeOffset now);

 private:
  void Loop(const std::vector<pois::Poi>& cities, std::stop_token token);

  ICityCorridor& corridor_;
  IWeatherSource& weather_;
  Clock& clock_;
  Logger log_;
  std::optional<Event<>::Token> subscription_;

  mutable std::mutex mutex_;
  std::vector<CityReport> reports_;
  std::string key_;
  std::stop_source run_{std::nostopstate};
  std::int32_t version_;
  bool stopped_ = false;

  std::mutex startMutex_;
  detail::TaskThreads loops_;
};

}  // namespace aislewing::destination
