/*
 * Gathers what is known about the flight's destination on background threads and hands copies of
 * it to the seats. A plan change leads to Rebuild, which cancels the running tasks, empties the
 * published members and starts new tasks under a fresh stop token. The tasks fetch with no lock
 * held and publish through Apply, which drops the change of a cancelled run and otherwise moves
 * the version on. Failed fetches are repeated after the pauses of Pause until they succeed or the
 * run is cancelled.
 */
#include "destination/DestinationService.hpp"

#include <algorithm>
#include <utility>

#include "destination/detail/RunSupport.hpp"
#include "pois/PacedHttp.hpp"

namespace aislewing::destination {

namespace {

constexpr std::string_view PlaceAttribution = "Place: Wikidata, CC0 1.0";
constexpr std::string_view PhotosAttribution =
    "Photos: Wikimedia Commons; each photo names its author and licence";
constexpr std::string_view WeatherAttribution = "Weather: NOAA Aviation Weather Center";

double Seconds(Clock::Duration delay) {
  return std::chrono::duration<double>(delay).count();
}

}  // namespace

Clock::Duration DestinationService::Pause(int attempts) {
  static constexpr std::chrono::seconds Table[] = {
      std::chrono::seconds(30), std::chrono::seconds(120), std::chrono::seconds(600)};
  // The clamp keeps the index inside the table: attempt 1 waits 120 s, attempt 7 reads the last
  // entry, and a negative count reads the first.
  return Table[std::clamp(attempts, 0, 2)];
}

DestinationService::DestinationService(flight::FlightService& flight, IServedPlaces& places,
                                       IPlacePhotos& photos, IWeatherSource& weather,
                                       const std::filesystem::path& dataDir, Clock& clock,
                                       std::int32_t startVersion, Logger logger)
    : flight_(flight),
      places_(places),
      photos_(photos),
      weather_(weather),
      served_(dataDir / "cache" / "destinations.json", clock, logger),
      clock_(clock),
      log_(std::move(logger)),
      version_(startVersion) {}

DestinationService::~DestinationService() {
  Stop();
}

void DestinationService::Start() {
  // Subscribed before the first Rebuild, so a plan that changes between the two calls still
  // triggers one; the other way round that change would be missed.
  subscription_ = flight_.Changed().Subscribe([this] { Rebuild(); });
  Rebuild();
}

void DestinationService::Stop() {
  if (subscription_) {
    flight_.Changed().Unsubscribe(*subscription_);
    subscription_.reset();
  }
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    run_.request_stop();
  }
  // mutex_ is free again here, because a task may have to take it in Apply before it can end.
  // Waiting for tasksMutex_ lets a Rebuild that is already spawning finish, so its threads are
  // joined too.
  std::lock_guard lock(tasksMutex_);
  tasks_.JoinAll();
}

std::optional<DestinationState> DestinationService::State() const {
  std::lock_guard lock(mutex_);
  if (!airport_) return std::nullopt;
  return DestinationState{version_, loading_};
}

std::optional<DestinationBody> DestinationService::Body(std::string_view language) const {
  std::lock_guard lock(mutex_);
  if (!airport_) return std::nullopt;
  DestinationBody body;
  body.Version = version_;
  body.AirportIcao = *airport_;
  body.AirportName = airportName_;
  if (city_) {
    body.CityId = city_->Id;
    body.CityName = city_->DisplayName(language);
    body.Country = city_->Country;
    body.Attribution.emplace_back(PlaceAttribution);
  }
  if (!cityPhotos_.empty()) body.Attribution.emplace_back(PhotosAttribution);
  if (destinationWeather_ || originWeather_) body.Attribution.emplace_back(WeatherAttribution);
  body.Weather = destinationWeather_;
  for (std::size_t i = 0; i < cityPhotos_.size(); ++i) {
    const CityPhoto& photo = cityPhotos_[i];
    body.Photos.push_back(
        DestinationPhoto{static_cast<std::int32_t>(i),
                         pois::PhotoCredit{photo.Author, photo.Licence, photo.SourceUrl}});
  }
  body.OriginWeather = originWeather_;
  return body;
}

std::optional<std::filesystem::path> DestinationService::PhotoFile(std::int32_t index) const {
  std::optional<CityPhoto> photo;
  {
    std::lock_guard lock(mutex_);
    if (index < 0 || static_cast<std::size_t>(index) >= cityPhotos_.size()) return std::nullopt;
    photo = cityPhotos_[static_cast<std::size_t>(index)];
  }
  return photos_.CachedFile(*photo);
}

void DestinationService::Rebuild() {
  const auto plan = flight_.Plan();
  std::optional<std::string> airport;
  std::optional<std::string> origin;
  if (plan) {
    airport = plan->Destination.Icao;
    origin = plan->Origin.Icao;
  }

  // Held to the end so that the reset and the spawning of one call cannot interleave with those of
  // another call or with the join in Stop.
  std::lock_guard tasksLock(tasksMutex_);
  std::stop_token token;
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    // A plan that changed in something other than its two airports keeps the run and its findings.
    if (airport_ && airport == airport_ && origin == origin_) return;
    // Cancelling under mutex_ means that an old task either published before this point, and is
    // cleared below, or finds its token stopped in Apply.
    run_.request_stop();
    run_ = std::stop_source();
    token = run_.get_token();
    airport_ = airport;
    origin_ = origin;
    airportName_ = plan ? plan->Destination.Name : std::string();
    city_.reset();
    cityPhotos_.clear();
    destinationWeather_.reset();
    originWeather_.reset();
    loading_ = plan.has_value();
    version_ = detail::NextVersion(version_);
  }
  // Tasks of replaced runs that have ended are joined here, so threads do not pile up.
  tasks_.Reap();
  if (!plan) return;
  // The tasks keep their own copies of the code and the token, as the locals of this call can end
  // long before they do.
  tasks_.Spawn([this, code = *airport, token] { CityTask(code, token); });
  tasks_.Spawn([this, code = *airport, token] {
    WeatherTask(
        code,
        [this](std::optional<DestinationWeather> report) {
          // Needs no lock of its own: WeatherTask calls the setter inside Apply, which holds
          // mutex_.
          destinationWeather_ = std::move(report);
        },
        token);
  });
  tasks_.Spawn([this, code = *origin, token] {
    WeatherTask(
        code,
        [this](std::optional<DestinationWeather> report) { originWeather_ = std::move(report); },
        token);
  });
}

// Checks the token and makes the change under one hold of mutex_, the same lock under which a run
// is cancelled, so no stale finding slips in between. The change must not lock mutex_ itself,
// which is not recursive.
void DestinationService::Apply(const std::stop_token& token, const std::function<void()>& change) {
  std::lock_guard lock(mutex_);
  if (token.stop_requested()) return;
  change();
  version_ = detail::NextVersion(version_);
}

bool DestinationService::Delay(Clock::Duration delay,
                               const std::optional<pois::HostRecovery>& recovery,
                               std::stop_token token) {
  return pois::WaitToRetry(clock_, delay, recovery, token) && !token.stop_requested();
}

void DestinationService::RaiseCity(const std::string& code, const std::optional<pois::Poi>& city,
                                   bool& raised, const std::stop_token& token) {
  if (raised || token.stop_requested()) return;
  // Set before the handlers run, so a handler that throws is not called again on the task's next
  // round.
  raised = true;
  try {
    cityFound_.Raise(code, city);
  } catch (const std::exception& error) {
    log_.Warn(error, "Destination {Icao}: a city handler failed", code);
  }
}

void DestinationService::CityTask(const std::string& code, std::stop_token token) {
  // The seats wait for the city and its photos: their requests go before background work.
  const auto priority = pois::PacedHttp::PriorityScope();
  std::optional<pois::Poi> found;
  bool raised = false;
  // Counts the rounds that ended in an exception; the inner loop counts incomplete photo sets on
  // its own. After two exceptions, with waits of 30 s and 120 s, a first incomplete set waits 30 s
  // again.
  int outer = 0;
  while (!token.stop_requested()) {
    try {
      auto city = served_.Find(code);
      if (!city) {
        city = places_.PlaceServed(code, token);
        if (city) served_.Remember(code, *city);
      }
      // A replaced run ends here even when its answer came after all.
      if (token.stop_requested()) return;
      found = city;
      Apply(token, [&] { city_ = city; });
      if (!city) {
        Apply(token, [&] { loading_ = false; });
        RaiseCity(code, std::nullopt, raised, token);
        // Written once the run's end shows in its state and its handlers have heard of it, as a
        // run that found a city writes its own.
        log_.Info("Destination {Icao}: Wikidata names no city it serves", code);
        return;
      }
      for (int inner = 0;; ++inner) {
        const CityPhotoSet set =
            photos_.PlacePhotos(*city, token, [&](const std::vector<CityPhoto>& ready) {
              Apply(token, [&] {
                // Only a longer list replaces the shown one: with three photos shown, a repeated
                // lookup that reports one and then two leaves the three in place until its final
                // set arrives.
                if (ready.size() > cityPhotos_.size()) cityPhotos_ = ready;
                loading_ = false;
              });
            });
        if (token.stop_requested()) return;
        Apply(token, [&] {
          cityPhotos_ = set.Ready;
          loading_ = false;
        });
        RaiseCity(code, city, raised, token);
        if (set.Complete) {
          log_.Info("Destination {Icao}: {City} ({Id}), {Count} photos", code,
                    city->DisplayName("en"), city->Id, set.Ready.size());
          return;
        }
        if (!Delay(Pause(inner), set.Recovery, token)) return;
      }
    } catch (...) {
      if (token.stop_requested()) return;
      const auto error = detail::Examine(std::current_exception());
      const auto delay = Pause(outer);
      log_.Log(error.Expected ? LogLevel::Information : LogLevel::Warning,
               "Destination {Icao} city or photos not fetched: {Message}. Trying again in "
               "{Seconds:F0} s.",
               code, error.Message, Seconds(delay));
      // Only the first exception ends the loading state; later ones would raise the version
      // without changing anything.
      if (outer == 0) Apply(token, [&] { loading_ = false; });
      // When the city is known and a later step failed, the handlers hear of it now instead of
      // waiting for a retry.
      if (found) RaiseCity(code, found, raised, token);
      if (!Delay(delay, error.Recovery, token)) return;
      ++outer;
    }
  }
}

// Runs until its run is cancelled. A failure keeps the last report published and shortens the next
// wait: two failures and then a success wait 30 s, 120 s and 30 min.
void DestinationService::WeatherTask(const std::string& code, const Setter& setter,
                                     std::stop_token token) {
  int failures = 0;
  while (!token.stop_requested()) {
    Clock::Duration delay = WeatherInterval;
    std::optional<pois::HostRecovery> recovery;
    try {
      auto report = weather_.Latest(code, token);
      Apply(token, [&] { setter(std::move(report)); });
      failures = 0;
    } catch (...) {
      if (token.stop_requested()) return;
      const auto error = detail::Examine(std::current_exception());
      delay = Pause(failures);
      recovery = error.Recovery;
      ++failures;
      log_.Log(error.Expected ? LogLevel::Information : LogLevel::Warning,
               "Airport {Icao} weather not fetched: {Message}. Trying again in {Seconds:F0} s.",
               code, error.Message, Seconds(delay));
    }
    if (!Delay(delay, recovery, token)) return;
  }
}

}  // namespace aislewing::destination
