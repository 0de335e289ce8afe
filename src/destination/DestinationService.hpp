#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/Clock.hpp"
#include "common/Event.hpp"
#include "common/Log.hpp"
#include "destination/CityPhoto.hpp"
#include "destination/DestinationBody.hpp"
#include "destination/DestinationState.hpp"
#include "destination/DestinationWeather.hpp"
#include "destination/IPlacePhotos.hpp"
#include "destination/IServedPlaces.hpp"
#include "destination/IWeatherSource.hpp"
#include "destination/ServedCities.hpp"
#include "destination/detail/RunSupport.hpp"
#include "flight/FlightService.hpp"
#include "pois/HostWatch.hpp"
#include "pois/Poi.hpp"

namespace aislewing::destination {

/// The flight's destination for the seats: the airport, the city it serves (from the served-city
/// cache or the knowledge base), up to five city photos and the METAR weather at destination and
/// origin. Each new destination or origin starts a run of three tasks (city with photos,
/// destination weather, origin weather) on threads of the service; a newer run cancels the older
/// one, whose findings are then dropped.
///
/// Threading: Rebuild runs on the thread that raises the flight service's Changed. mutex_ guards
/// every published member and the current run's stop source; a run is cancelled under it, so the
/// stop callbacks only wake waits. Tasks take mutex_ only to publish (Apply). tasksMutex_
/// serialises starting and joining the task threads; it is taken before mutex_, never after.
/// CityFound handlers run on the city task's thread with no lock held.
class DestinationService {
 public:
  using CityFoundEvent = Event<std::string, std::optional<pois::Poi>>;

  /// Pauses after failures and incomplete photo sets: 30 s, 120 s, then 600 s.
  static Clock::Duration Pause(int attempts);
  static constexpr Clock::Duration WeatherInterval = std::chrono::minutes(30);

  /// The served-city cache goes to dataDir / "cache" / "destinations.json". Versions start at
  /// `startVersion`. The collaborators must outlive the service.
  DestinationService(flight::FlightService& flight, IServedPlaces& places, IPlacePhotos& photos,
                     IWeatherSource& weather, const std::filesystem::path& dataDir, Clock& clock,
                     std::int32_t startVersion, Logger logger);
  ~DestinationService();
  DestinationService(const DestinationService&) = delete;
  DestinationService& operator=(const DestinationService&) = delete;

  /// Follows the flight's changes from now on, starting with the current plan.
  void Start();
  /// Cancels the run and joins its tasks; nothing starts afterwards. Call after the server stops.
  void Stop();

  /// None without a destination airport.
  std::optional<DestinationState> State() const;
  /// The body in a seat's language; none without a destination airport.
  std::optional<DestinationBody> Body(std::string_view language) const;
  /// The cached file of the city photo at `index`; none for an index out of range or a file that
  /// is no longer cached.
  std::optional<std::filesystem::path> PhotoFile(std::int32_t index) const;
  /// Raised at most once per run: with the city once its first photo lookup ended or failed, or
  /// with none when the knowledge base names no city.
  CityFoundEvent& CityFound() { return cityFound_; }

  /// Compares the plan with the current run and starts a new run when its airports changed.
  void Rebuild();

 private:
  using Setter = std::function<void(std::optional<DestinationWeather>)>;

  void CityTask(const std::string& code, std::stop_token token);
  void WeatherTask(const std::string& code, const Setter& setter, std::stop_token token);
  /// Waits the delay, or until the host that failed has answered again (never before the pause
  /// its lane keeps); false when the token stopped it.
  bool Delay(Clock::Duration delay, const std::optional<pois::HostRecovery>& recovery,
             std::stop_token token);
  void Apply(const std::stop_token& token, const std::function<void()>& change);
  void RaiseCity(const std::string& code, const std::optional<pois::Poi>& city, bool& raised,
                 const std::stop_token& token);

  flight::FlightService& flight_;
  IServedPlaces& places_;
  IPlacePhotos& photos_;
  IWeatherSource& weather_;
  ServedCities served_;
  Clock& clock_;
  Logger log_;
  CityFoundEvent cityFound_;
  std::optional<Event<>::Token> subscription_;

  mutable std::mutex mutex_;
  std::optional<std::string> airport_;
  std::optional<std::string> origin_;
  std::string airportName_;
  std::optional<pois::Poi> city_;
  std::vector<CityPhoto> cityPhotos_;
  std::optional<DestinationWeather> destinationWeather_;
  std::optional<DestinationWeather> originWeather_;
  std::stop_source run_{std::nostopstate};
  std::int32_t version_;
  bool loading_ = false;
  bool stopped_ = false;

  std::mutex tasksMutex_;
  detail::TaskThreads tasks_;
};

}  // namespace aislewing::destination
