#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/Clock.hpp"
#include "common/Event.hpp"
#include "common/Log.hpp"
#include "common/OrderedMap.hpp"
#include "common/RepeatedWarning.hpp"
#include "common/Shared.hpp"
#include "flight/FlightService.hpp"
#include "pois/CorridorBody.hpp"
#include "pois/IPhotoQueue.hpp"
#include "pois/IPoiSource.hpp"
#include "pois/Poi.hpp"
#include "pois/PoiDatabase.hpp"
#include "pois/PoiDetail.hpp"
#include "pois/PoisState.hpp"
#include "pois/PriorityGate.hpp"
#include "pois/RouteGate.hpp"
#include "pois/RouteTimeline.hpp"
#include "pois/SharedTurns.hpp"
#include "sim/FlightPlan.hpp"
#include "sim/Geo.hpp"
#include "sim/SimTelemetry.hpp"

namespace aislewing::pois {

/// The points of interest of the current flight: turns each flight plan into a corridor request,
/// builds the corridor in the background (candidates near the route, placed along it, pop-ups
/// chosen by the picker, details fetched), publishes it, and serves the seats' state, the corridor
/// bodies per language, the places' details with encyclopedia descriptions, and the photo queue.
///
/// Threading: mutex_ guards every member below it; it is held only for in-memory work, never
/// across a source call, a wait or an event. Rebuild runs on the thread that raises the plan's
/// change; each build runs on a thread of its own, stopped through its token by the next reset;
/// State on the publisher's tick; CorridorFor and Detail on request threads; Find and Next in the
/// photo service's loops; Places in the city-weather handler. A description fetch runs on a
/// thread of its own shared by every asker of that text; prefetches run on threads of their own.
/// Stop (or the destructor) stops and joins every thread.
class PoiService final : public IPhotoQueue {
 public:
  /// Back-off pauses after the first, second and third failed attempt of a build. The fourth
  /// failure shows the build as failed, yet it keeps trying every LastingPause while the plan
  /// stands, and at once when the failed host has answered another request.
  static constexpr std::array<std::chrono::seconds, 3> Pauses{
      std::chrono::seconds(15), std::chrono::seconds(60), std::chrono::seconds(300)};
  /// The pause after the fourth and every later failure of a build: short enough that a corridor
  /// follows a knowledge base that comes back within a minute, long enough to ask little of one
  /// that stays down.
  static constexpr std::chrono::seconds LastingPause{45};
  /// Longest wait for one description.
  static constexpr std::chrono::seconds TextTimeout{10};
  /// Titles per prefetch request.
  static constexpr std::size_t PrefetchBatch = 100;
  /// Language keys whose corridor body is kept per corridor; other keys are built per request.
  static constexpr std::size_t MaxBodyKeys = 16;
  /// Most context places (cities, capitals, seas) of a corridor.
  static constexpr std::size_t MaxContext = 1500;
  static constexpr std::string_view PlacesAttribution = "Places: Wikidata, CC0 1.0";
  static constexpr std::string_view DescriptionsAttribution =
      "Descriptions: Wikipedia contributors, CC BY-SA 4.0; each POI names its article";

  /// One corridor request derived from a flight plan.
  struct Request {
    std::vector<sim::LatLon> Path;
    /// The corridor half-width.
    double WidthKm = 0;
    /// Two requests with the same key describe the same corridor.
    std::string Route;
    Shared<RouteTimeline> Timeline;
  };

  /// One place of the corridor.
  struct Entry {
    pois::Poi Poi;
    /// Distance along the route to the point abeam the place.
    double AlongKm = 0;
    /// Signed distance from the route, positive to the right of the direction of flight.
    double OffsetKm = 0;
    /// Present only for places that pop up.
    std::optional<double> PopupKm;
  };

  /// The published corridor. Entries: the places seats see, by AlongKm then Sitelinks
  /// descending. Context: the cities, capitals and seas along the route, by AlongKm.
  struct Corridor {
    double WidthKm = 0;
    Shared<std::vector<Entry>> Entries;
    Shared<std::vector<Entry>> Context;

    static Corridor Empty();
  };

  /// A place placed on the route.
  struct Hit {
    /// The place in the database searched, which must outlive its hits.
    const pois::Poi* Place = nullptr;
    double AlongKm = 0;
    double OffsetKm = 0;
  };

  /// What one build produced.
  struct BuildResult {
    pois::PoiService::Corridor Corridor;
    std::vector<pois::Poi> Pois;
    double Filled = 0;
    std::size_t HitCount = 0;
  };

  /// A text found for a place: the wiki code, the title and the text; all none without text.
  struct Description {
    std::optional<std::string> Wiki;
    std::optional<std::string> Title;
    std::optional<std::string> Text;
  };

  using PlanFunction = std::function<std::optional<sim::FlightPlan>()>;
  /// Adds a handler to the plan's change notifications; returns what removes it (may be empty).
  using Subscription = std::function<std::function<void()>(std::function<void()>)>;
  /// Loads one text: (wiki, title) to text, or none when it could not be had just now.
  using TextLoader =
      std::function<std::optional<std::string>(const std::string& wiki, const std::string& title)>;

  /// `startVersion` is the protocol's process-wide start value; `gate` may be null (no wait
  /// before the prefetch). Every collaborator must outlive the service.
  PoiService(PlanFunction plan, Subscription subscribe, IPoiSource& source, Clock& clock,
             std::int32_t startVersion, RouteGate* gate,
             Logger logger = Logger("Aislewing.Bridge.Pois.PoiService"));
  /// Follows the flight service's plan and Changed event.
  PoiService(flight::FlightService& flight, IPoiSource& source, Clock& clock,
             std::int32_t startVersion, RouteGate* gate,
             Logger logger = Logger("Aislewing.Bridge.Pois.PoiService"));
  /// Stops and joins every thread.
  ~PoiService() override;
  PoiService(const PoiService&) = delete;
  PoiService& operator=(const PoiService&) = delete;

  /// Subscribes Rebuild to the plan's changes, then rebuilds once.
  void Start();
  /// Cancels every build, fetch and prefetch and joins their threads. Safe to call twice; later
  /// rebuilds start nothing.
  void Stop();
  /// Derives the request from the current plan and resets or keeps the corridor.
  void Rebuild();

  /// The seats' state; `flownKm` (none when unknown) is kept for Now and Upcoming.
  PoisState State(const sim::SimTelemetry* sample, std::optional<double> flownKm);
  /// The corridor in a language; the same object for every language of one key until the next
  /// reset or publication (for the first 16 keys). Starts the description prefetch.
  std::shared_ptr<const CorridorBody> CorridorFor(std::optional<std::string_view> language);
  /// The place with its description in the language; none for an id outside the corridor.
  /// Blocks while the description is fetched (at most about 10 s per wiki tried).
  std::optional<PoiDetail> Detail(std::string_view id, std::optional<std::string_view> language,
                                  std::stop_token stop);

  /// What a detail waits for before its next step: until `Settled` stops or the clock reaches
  /// `Deadline` (monotonic), whichever comes first.
  struct Wait {
    std::stop_token Settled;
    Clock::Duration Deadline{};
  };
  class TextClaim;
  /// A seat's ask for a place's detail, put together a step at a time (AdvanceDetail), so that
  /// nothing blocks while its descriptions are fetched. Dropping it gives up its claim on the
  /// text it waits for, which goes on being fetched only for others who wait for it.
  ///
  /// Threading: one thread at a time advances it.
  class DetailAsk {
   public:
    DetailAsk(DetailAsk&&) noexcept;
    DetailAsk& operator=(DetailAsk&&) noexcept;
    ~DetailAsk();

    /// The detail, once AdvanceDetail has answered that nothing more is to be waited for.
    const std::optional<PoiDetail>& Detail() const { return detail_; }

   private:
    friend class PoiService;
    DetailAsk() = default;

    Poi place_;
    std::optional<std::string> language_;
    /// The encyclopedias to try in turn, with the place's title in each (see Describe).
    std::vector<std::pair<std::string, std::string>> titles_;
    std::size_t next_ = 0;
    /// The fetch of titles_[next_]'s text, while it is awaited.
    std::unique_ptr<TextClaim> claim_;
    std::optional<PoiDetail> detail_;
  };
  /// Starts a seat's ask for the place's detail in the language; none for an id outside the
  /// corridor.
  std::optional<DetailAsk> AskDetail(std::string_view id, std::optional<std::string_view> language);
  /// Takes `ask` as far as it can go without waiting: none once its detail is there, else what to
  /// wait for before calling again. Its outside requests are made as a seat's (PriorityScope);
  /// a stopped `stop` gives up the text awaited.
  std::optional<Wait> AdvanceDetail(DetailAsk& ask, std::stop_token stop);

  // IPhotoQueue
  Event<>& Changed() override { return changed_; }
  std::optional<Poi> Find(std::string_view id) const override;
  /// The places of the next 900 km.
  std::vector<Poi> Next() const override;
  /// The cities and capitals along the route, by AlongKm.
  std::vector<Poi> Places() const;
  /// The current corridor.
  Corridor Current() const;

  /// √(max(1000, cruise ft) × 0.0003048 × 12742), at most 200; 35 000 ft without a cruise.
  static double CorridorWidthKm(const sim::FlightPlan& plan);
  /// "lat,lon;lat,lon|width" with four decimals per coordinate and one for the width.
  static std::string RouteKey(const std::vector<sim::LatLon>& path, double widthKm);
  /// The request of a plan.
  static Request RequestFor(const sim::FlightPlan& plan);
  /// The places placed along the route (see the build), ordered by AlongKm.
  static std::vector<Hit> CorridorHits(const PoiDatabase& database,
                                       const std::vector<sim::LatLon>& path, double widthKm);
  /// Hits point into the database: a temporary one would leave them dangling.
  static std::vector<Hit> CorridorHits(PoiDatabase&& database, const std::vector<sim::LatLon>& path,
                                       double widthKm) = delete;
  /// (along km, cross km) of `p` against the great circle from `a` to `b`; cross is positive to
  /// the right of the direction from a to b.
  static std::pair<double, double> AlongCross(sim::LatLon a, sim::LatLon b, sim::LatLon p);
  /// The article address: https://{wiki}.wikipedia.org/wiki/ and the title with spaces as "_",
  /// percent-encoded except ASCII letters, digits and "-._~".
  static std::string WikipediaUrl(std::string_view wiki, std::string_view title);
  /// The text's licence line.
  static std::string TextAttribution(std::string_view title);

  /// Turns candidates into the corridor: places them, picks pop-ups, fetches details in up to
  /// three rounds. Throws what the source throws.
  BuildResult Build(const std::vector<PoiCandidate>& candidates, const Request& request,
                    std::stop_token stop);
  /// The first text found for the language's keys (for German: de, mul, en).
  static Description Describe(std::optional<std::string_view> language, const Poi& poi,
                              const TextLoader& load);
  /// A description from the cache or the encyclopedia: "" when there is none, none when it
  /// could not be had just now (failure, 10 s, or `stop`). Concurrent askers share one fetch.
  std::optional<std::string> Text(const std::string& wiki, const std::string& title,
                                  std::stop_token stop);
  /// A text asked for, in two steps: from the cache at once, or a claim on its shared fetch to
  /// be waited for until the claim's deadline (10 s) and then ended (EndText).
  struct TextStart {
    std::optional<std::string> Text;
    std::unique_ptr<TextClaim> Claim;
  };
  /// The first step of Text: the cached text, none (when stopping), or a claim on the fetch,
  /// which it starts unless another asker has.
  TextStart BeginText(const std::string& wiki, const std::string& title);
  /// The second step: the fetch's text, or none (logged) when it failed, has not finished by the
  /// claim's deadline, or `cancelled`.
  std::optional<std::string> EndText(std::unique_ptr<TextClaim> claim, bool cancelled);
  /// Records one extract answer: each title's text, or "" when the answer has none.
  void StoreTexts(const std::string& wiki, const std::vector<std::string>& titles,
                  const std::map<std::string, std::string>& extracts);
  /// The first of the language's keys that is an encyclopedia language of the source.
  static std::string WikiFor(std::optional<std::string_view> language);
  /// Starts the background description fetch of the upcoming places for the language's wiki,
  /// once per corridor and wiki, after the route gate opens.
  void Prefetch(std::optional<std::string_view> language);

 private:
  struct Fetch;
  using TextKey = std::pair<std::string, std::string>;

 public:
  /// An asker's claim on a shared text fetch: the fetch goes on while someone claims it (or it
  /// is part of a prefetch batch). Given back by EndText, or unread when dropped; a claim that
  /// joined a fetch made for another asker takes its turns away again with it.
  ///
  /// Threading: used by one thread at a time; giving it back takes the service's lock.
  class TextClaim {
   public:
    TextClaim(PoiService& service, TextKey key, std::shared_ptr<Fetch> fetch,
              std::optional<PriorityGate::Place> joined, Clock::Duration deadline);
    ~TextClaim();
    TextClaim(const TextClaim&) = delete;
    TextClaim& operator=(const TextClaim&) = delete;

    /// Stops once the fetch has finished.
    std::stop_token Finished() const;
    /// When the asker stops waiting for it (monotonic).
    Clock::Duration Deadline() const { return deadline_; }

   private:
    friend class PoiService;
    PoiService& service_;
    TextKey key_;
    std::shared_ptr<Fetch> fetch_;  ///< none once given back
    /// The turns it added to the fetch's (JoinFetch); none for the asker that started it, whose
    /// turns the fetch's requests take as their own.
    std::optional<PriorityGate::Place> joined_;
    Clock::Duration deadline_;
  };

 private:
  /// One background thread and whether it has finished (then it can be joined at once).
  struct Job {
    std::shared_ptr<std::atomic<bool>> Done;
    std::jthread Thread;
  };
  /// One description fetch shared by its askers: a seat's own fetch, or a title of the prefetch
  /// batch on its way, which a seat joins instead of asking again.
  struct Fetch {
    std::stop_source Cancel;  ///< stopped when the last asker leaves, or at Stop
    std::stop_source Finished;
    std::size_t Askers = 0;
    /// Part of a prefetch batch: it runs for the corridor, whoever else waits for it.
    bool Batch = false;
    /// The turns of the askers that joined it, whose requests go at the earliest of them; one
    /// for every fetch of a prefetch batch, which makes its requests together.
    std::shared_ptr<SharedTurns> Turns = std::make_shared<SharedTurns>();
    bool Ok = false;
    std::string Text;
    std::string Problem;
  };

  /// Lets the calling asker's turns carry `fetch`, made for another asker, when they are earlier,
  /// until the claim it makes is given back; returns the place joined. May be called with mutex_
  /// held: the locks it takes (the fetch's turns', a lane's gate's) are never held while mutex_
  /// is taken.
  static PriorityGate::Place JoinFetch(const Fetch& fetch);
  /// One build job: tries until it publishes or its token stops it.
  void FetchCorridor(const Request& request, std::stop_token stop);
  /// The pause after the failed attempt number `attempt` (from 0).
  static Clock::Duration PauseAfter(std::size_t attempt);
  void RunPrefetch(const std::string& wiki, const std::vector<std::string>& titles,
                   std::stop_token stop);
  /// Asks for one prefetch batch: the titles of `titles` that are neither cached nor on their
  /// way already. Throws what the source throws.
  void FetchBatch(const std::string& wiki, const std::vector<std::string>& titles,
                  std::stop_token stop);
  /// Starts a thread (unless stopped); reaps finished ones first. Called with the lock held.
  void StartJobLocked(std::function<void(std::stop_token)> work,
                      std::optional<std::stop_token> token);
  /// Gives `claim` back: a joiner's turns leave the fetch's with its last claim, and the last
  /// asker to go ends a seat's fetch that has not finished, and nothing of it is kept (mutex_
  /// held, which the fetch's turns may be taken under, as in JoinFetch).
  void ReleaseClaimLocked(TextClaim& claim);
  /// The detail of `ask` with the description found, if any.
  static PoiDetail DetailOf(const DetailAsk& ask, Description description);
  std::optional<PoiNow> NowLocked(const sim::SimTelemetry& sample) const;
  std::vector<Poi> UpcomingLocked(std::optional<double> km) const;
  std::shared_ptr<const CorridorBody> BuildBodyLocked(
      const std::string& key, std::optional<std::string_view> language) const;

  PlanFunction plan_;
  Subscription subscribe_;
  std::function<void()> unsubscribe_;
  IPoiSource& source_;
  Clock& clock_;
  RouteGate* gate_;
  Logger log_;
  /// The lasting attempts of a build, the descriptions that cannot be had just now and the
  /// prefetches that stop can each repeat for as long as a service is down.
  RepeatedWarning stillFailing_;
  RepeatedWarning missingText_;
  RepeatedWarning prefetchStopped_;
  Event<> changed_;

  mutable std::mutex mutex_;
  Corridor corridor_ = Corridor::Empty();
  std::shared_ptr<const PoiDatabase> database_;
  std::optional<std::string> requestedKey_;
  std::optional<std::string> builtKey_;
  /// The running (or published) build's stop source; its token is the corridor's cancellation.
  std::optional<std::stop_source> build_;
  std::int32_t version_;
  bool loading_ = false;
  std::optional<double> flownKm_;
  std::map<std::string, std::shared_ptr<const CorridorBody>> bodies_;
  std::map<std::string, std::map<std::string, std::string>> texts_;  ///< wiki → title → text
  std::set<std::string> prefetched_;
  std::map<TextKey, std::shared_ptr<Fetch>> fetches_;
  std::list<Job> jobs_;
  bool stopped_ = false;
};

}  // namespace aislewing::pois
