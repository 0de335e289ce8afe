#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/Clock.hpp"
#include "common/Event.hpp"
#include "common/Log.hpp"
#include "common/OrderedMap.hpp"
#include "destination/DestinationService.hpp"
#include "destination/GuideBody.hpp"
#include "destination/GuideCache.hpp"
#include "destination/GuideData.hpp"
#include "destination/GuideState.hpp"
#include "destination/IGuidePhotos.hpp"
#include "destination/IGuideSource.hpp"
#include "destination/detail/RunSupport.hpp"
#include "flight/FlightService.hpp"
#include "pois/HostWatch.hpp"
#include "pois/IPoiSource.hpp"
#include "pois/PhotoRecord.hpp"
#include "pois/Poi.hpp"
#include "pois/RouteGate.hpp"

namespace aislewing::destination {

/// Builds, keeps and publishes the destination guide: a short travel guide to the city the
/// plan's destination airport serves, from the travel wiki and the knowledge base, with photos
/// and encyclopedia intros, cached per city for 30 days. A new destination cancels the older
/// build run; nothing a cancelled run finds is published. While a guide is built the route gate
/// is held, and every way a run ends opens it again with a reason.
///
/// Threading: SetAirport runs on the thread raising the flight's Changed, OnCity on the
/// destination service's city thread, State on the publisher's, Body and PhotoFile on HTTP
/// threads. mutex_ guards every published member, the current run's stop source and the intro
/// maps inside the published guide; it is never held across a request, a wait, a file write,
/// a gate call or a log line, and it may be held while the photo service takes its own lock
/// (IsCached), never the reverse. Runs are cancelled under mutex_, so no stop callback takes it.
/// Build runs (with their photo step), country queries and intro fetches run on worker threads
/// of the service; workersMutex_ guards starting them, and Stop joins them all.
class GuideService {
 public:
  /// The country code of an airport (ICAO code), or none.
  using CountryLookup = std::function<std::optional<std::string>(const std::string& icao)>;

  /// Pauses between failed attempts when the host gives none.
  static const std::vector<Clock::Duration>& DefaultPauses();

  /// The guide cache lives in `cacheFolder`; versions start at `startVersion`. `pauses` empty:
  /// the default pauses. The collaborators must outlive the service.
  GuideService(IGuideSource& guides, pois::IPoiSource& pois, IGuidePhotos& photos,
               pois::RouteGate& gate, const std::filesystem::path& cacheFolder, Clock& clock,
               std::int32_t startVersion, Logger logger, CountryLookup countryOf = {},
               std::vector<Clock::Duration> pauses = {});
  ~GuideService();
  GuideService(const GuideService&) = delete;
  GuideService& operator=(const GuideService&) = delete;

  /// Follows the flight's plan and the destination's city from now on, starting with the
  /// current plan. Call before the destination service starts, so no city event is missed.
  void Start(flight::FlightService& flight, DestinationService& destination);
  /// Cancels every run and joins the service's threads; nothing starts afterwards.
  void Stop();

  /// A new destination airport (or none) begins; the same one again changes nothing.
  void SetAirport(const std::optional<std::string>& icao);
  /// The city an airport serves (or none), as the destination service found it.
  void OnCity(const std::string& icao, const std::optional<pois::Poi>& city);

  /// None without a destination airport.
  std::optional<GuideState> State() const;
  /// The cached file of the guide photo with this number; none for a number out of range or a
  /// photo not downloaded.
  std::optional<std::filesystem::path> PhotoFile(std::int32_t number) const;
  /// The guide in a seat's language; none without a published guide. Starts the fetch of the
  /// language's intros when the guide lacks them.
  std::optional<GuideBody> Body(std::string_view language);
  /// Fetches the intros of one wiki language in the background, once per guide (again after a
  /// failure).
  void FetchIntros(const std::string& wiki);

  /// A new guide for the city: one with an article, or the empty guide. Failures of its
  /// requests reach the caller; only the country's places degrade.
  GuideData FetchText(const std::string& icao, const pois::Poi& city, std::stop_token token);
  /// Fills the guide's intro map of `wiki` with an entry for every title it needs.
  void Intros(const GuideData& guide, const std::string& wiki, std::stop_token token);

  static std::optional<std::string> PickLabel(
      const std::optional<OrderedMap<std::string, std::string>>& labels, std::string_view language);
  /// The articles a guide was made from, for the log: distinct, first occurrence kept.
  static std::vector<std::string> Articles(const GuideData& guide);

 private:
  struct CountryQuery;

  void BuildRun(const std::string& icao, const pois::Poi& city, std::stop_token token);
  void PhotoStep(GuideData guide, const pois::Poi& city, std::stop_token token);
  void IntroTask(const GuideData& guide, const std::string& wiki, std::stop_token token);
  /// Publishes `change` and raises the version, unless the token is cancelled (false).
  bool Apply(const std::stop_token& token, const std::function<void()>& change);
  /// A pause after a failure and the host that failed, whose next answer ends the pause.
  struct Retry {
    Clock::Duration Pause{};
    std::optional<pois::HostRecovery> Recovery;
  };
  /// Waits the pause, or until the failed host answered again; false when the token was
  /// cancelled first.
  bool Delay(const Retry& retry, const std::stop_token& token);
  Clock::Duration Pause(int attempt) const;
  /// Inside a catch block: logs the failure with the pause it starts (expected failures at
  /// information level, faults as warnings) and returns the pause. The template takes the
  /// subject, the message and the pause's seconds.
  Retry LogPause(int attempt, std::string_view messageTemplate, const std::string& subject) const;
  /// With mutex_ held.
  void RebuildPhotoIndex(const GuideData& guide);
  /// Starts a worker thread; false once the service stopped.
  bool Spawn(std::function<void()> body);
  std::shared_ptr<CountryQuery> StartCountryQuery(const pois::Poi& city, bool byRegion,
                                                  const std::stop_token& token);
  /// MediaWiki splits multi-value parameters at "|": a title or file name holding one would ask
  /// for other pages, so it is never sent.
  static bool SafeWikiValue(const std::string& value);
  GuideData EmptyGuide(const std::string& icao, const pois::Poi& city) const;

  IGuideSource& guides_;
  pois::IPoiSource& pois_;
  IGuidePhotos& photos_;
  pois::RouteGate& gate_;
  Clock& clock_;
  Logger log_;
  CountryLookup countryOf_;
  std::vector<Clock::Duration> pauses_;
  GuideCache cache_;

  flight::FlightService* flight_ = nullptr;
  DestinationService* destination_ = nullptr;
  std::optional<Event<>::Token> flightToken_;
  std::optional<DestinationService::CityFoundEvent::Token> cityToken_;

  mutable std::mutex mutex_;
  std::optional<std::string> airport_;
  std::optional<pois::Poi> city_;
  /// A city event of the current airport was taken (with or without a city).
  bool cityTaken_ = false;
  std::optional<GuideData> data_;
  std::vector<pois::PhotoRecord> photoList_;
  OrderedMap<std::string, std::int32_t> photoNumbers_;
  std::set<std::string> introWikis_;
  std::stop_source run_{std::nostopstate};
  std::int32_t version_;
  bool loading_ = false;
  bool stopped_ = false;

  std::mutex workersMutex_;
  bool workersClosed_ = false;
  detail::TaskThreads workers_;
};

}  // namespace aislewing::destination
