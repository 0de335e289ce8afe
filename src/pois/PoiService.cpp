/*
 * Keeps the corridor of places for the current flight plan and answers questions about it. Start
 * subscribes to plan changes, and Rebuild turns a plan into a Request, drops the old corridor and
 * starts a job that fetches the new one. The readers take mutex_ and hand out copies or shared
 * lists, so their results outlive a later Rebuild. Methods ending in Locked expect the caller to
 * hold mutex_. State also stores the distance flown, on which NowLocked and UpcomingLocked rely.
 */
#include "pois/PoiService.hpp"

#include <algorithm>
#include <cmath>
#include <exception>

#include "common/Cancellation.hpp"
#include "common/NumberFormat.hpp"
#include "pois/PoiLanguages.hpp"
#include "pois/PoiTypes.hpp"

namespace aislewing::pois {

namespace {

/// The distance from the aircraft within which it counts as near a city (no sea shown).
constexpr double NearCityKm = 60;
/// The farthest city whose country the aircraft takes.
constexpr double CountryKm = 150;
/// The photo queue's look-ahead.
constexpr double NextKm = 900;

}  // namespace

PoiService::Corridor PoiService::Corridor::Empty() {
  // One empty list serves both fields, so Entries and Context can be dereferenced without a null
  // check before a corridor is built.
  static const Shared<std::vector<Entry>> none = MakeShared(std::vector<Entry>{});
  return Corridor{0, none, none};
}

PoiService::PoiService(PlanFunction plan, Subscription subscribe, IPoiSource& source, Clock& clock,
                       std::int32_t startVersion, RouteGate* gate, Logger logger)
    : plan_(std::move(plan)),
      subscribe_(std::move(subscribe)),
      source_(source),
      clock_(clock),
      gate_(gate),
      log_(std::move(logger)),
      stillFailing_(log_, clock_, std::chrono::minutes(15)),
      missingText_(log_, clock_),
      prefetchStopped_(log_, clock_),
      version_(startVersion) {}

PoiService::PoiService(flight::FlightService& flight, IPoiSource& source, Clock& clock,
                       std::int32_t startVersion, RouteGate* gate, Logger logger)
    : PoiService([&flight] { return flight.Plan(); },
                 [&flight](std::function<void()> handler) -> std::function<void()> {
                   // Both closures hold `flight` by reference, so it must outlive this service.
                   // The token is kept in the returned function, which Stop calls to unsubscribe.
                   const auto token = flight.Changed().Subscribe(std::move(handler));
                   return [&flight, token] { flight.Changed().Unsubscribe(token); };
                 },
                 source, clock, startVersion, gate, std::move(logger)) {}

PoiService::~PoiService() {
  Stop();
}

void PoiService::Start() {
  // Subscribing comes before the first Rebuild so that a plan change between the two is not
  // missed. A repeated call for the same route returns early in Rebuild.
  if (subscribe_) unsubscribe_ = subscribe_([this] { Rebuild(); });
  Rebuild();
}

void PoiService::Stop() {
  // The exchange empties the member, so a second Stop, such as the destructor's, does not
  // unsubscribe again.
  if (auto unsubscribe = std::exchange(unsubscribe_, nullptr)) unsubscribe();
  std::list<Job> jobs;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    if (build_) build_->request_stop();
    for (auto& [key, fetch] : fetches_) fetch->Cancel.request_stop();
    // The jobs are moved out so that they can be joined without the lock; a job waiting for mutex_
    // could otherwise never finish. With stopped_ set, no new one can join the list.
    jobs = std::move(jobs_);
  }
  // All jobs are asked to stop before the first join, so they wind down together and not one after
  // another.
  for (Job& job : jobs) job.Thread.request_stop();
  for (Job& job : jobs) {
    if (job.Thread.joinable()) job.Thread.join();
  }
}

// The caller holds mutex_. An exception must not leave `work`, as it would end the process from
// the thread.
void PoiService::StartJobLocked(std::function<void(std::stop_token)> work,
                                std::optional<std::stop_token> token) {
  if (stopped_) return;
  // Finished threads are joined here, so the list stays as long as the work under way.
  for (auto it = jobs_.begin(); it != jobs_.end();) {
    if (it->Done->load()) {
      it->Thread.join();
      it = jobs_.erase(it);
    } else {
      ++it;
    }
  }
  // The flag is shared by the list entry and the thread, so it stays valid when Stop moves the
  // list. It is set last, which keeps the join above short.
  auto done = std::make_shared<std::atomic<bool>>(false);
  jobs_.push_back(
      Job{done, std::jthread([work = std::move(work), token, done](std::stop_token own) {
            // Links the thread's own token with the caller's, so the work can be ended by Stop as
            // well as by a newer Rebuild.
            if (token) {
              LinkedStop linked(own, *token);
              work(linked.Token());
            } else {
              work(own);
            }
            done->store(true);
          })});
}

double PoiService::CorridorWidthKm(const sim::FlightPlan& plan) {
  const double feet = plan.CruiseAltFt.value_or(35000);
  // The distance to the horizon, √(height × Earth's diameter). The floor of 1000 ft gives about 62
  // km; the default of 35000 ft gives more than 360 km and is cut to 200.
  const double width = std::sqrt(std::max(1000.0, feet) * 0.0003048 * sim::Geo::EarthDiameterKm);
  return std::min(200.0, width);
}

// Rebuild compares these keys to tell whether the corridor still fits. Coordinates are rounded to
// 4 decimals, about 11 m, so smaller shifts keep the key. Times are not part of it.
std::string PoiService::RouteKey(const std::vector<sim::LatLon>& path, double widthKm) {
  std::string key;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (i > 0) key += ';';
    key += FormatNumber(path[i].Lat, "F4");
    key += ',';
    key += FormatNumber(path[i].Lon, "F4");
  }
  key += '|';
  key += FormatNumber(widthKm, "F1");
  return key;
}

PoiService::Request PoiService::RequestFor(const sim::FlightPlan& plan) {
  std::vector<sim::LatLon> path;
  std::optional<std::vector<double>> times;
  // The conditional yields a temporary, which the const reference keeps alive to the end of the
  // function.
  const auto& route = plan.Route ? *plan.Route : sim::FlightPlan::RouteList{};
  if (route.size() >= 2) {
    times.emplace();
    for (const auto& waypoint : route) {
      path.push_back({waypoint.Lat, waypoint.Lon});
      times->push_back(waypoint.CumulativeSeconds);
    }
  } else {
    // Without at least two waypoints the path is just origin and destination, and `times` stays
    // empty.
    path = {{plan.Origin.Lat, plan.Origin.Lon}, {plan.Destination.Lat, plan.Destination.Lon}};
  }
  const double width = CorridorWidthKm(plan);
  auto timeline = MakeShared(RouteTimeline::Build(path, times, plan.PlannedAirSeconds));
  // The key must be made before the path is moved into the request.
  std::string key = RouteKey(path, width);
  return Request{std::move(path), width, std::move(key), std::move(timeline)};
}

// Reads the plan and prepares the request before taking the lock, so mutex_ is held just for the
// swap.
void PoiService::Rebuild() {
  const auto plan = plan_ ? plan_() : std::nullopt;
  std::optional<Request> request;
  if (plan) request = RequestFor(*plan);
  {
    std::lock_guard lock(mutex_);
    // A route under way or already built is left alone. If its build ended without a result,
    // neither condition holds and the same route is tried again.
    if (request && requestedKey_ == request->Route && (loading_ || builtKey_ == request->Route)) {
      return;
    }
    // Everything tied to the old route is reset under one lock, so no reader sees the new version
    // number with old places. Without a plan, the service is left empty and not loading.
    if (build_) build_->request_stop();
    build_.reset();
    requestedKey_ = request ? std::optional<std::string>(request->Route) : std::nullopt;
    corridor_ = Corridor::Empty();
    database_.reset();
    builtKey_.reset();
    bodies_.clear();
    prefetched_.clear();
    ++version_;
    loading_ = request.has_value();
    if (request) {
      // A new stop source is needed, as the previous one has already been told to stop.
      build_.emplace();
      StartJobLocked([this, request = std::move(*request)](
                         std::stop_token stop) { FetchCorridor(request, stop); },
                     build_->get_token());
    }
  }
  // Raised without the lock, so a subscriber may call back into State or CorridorFor.
  changed_.Raise();
}

PoisState PoiService::State(const sim::SimTelemetry* sample, std::optional<double> flownKm) {
  std::lock_guard lock(mutex_);
  // Must come before NowLocked, which reads it; Next uses it later too.
  flownKm_ = flownKm;
  PoisState state;
  state.Available = database_ != nullptr;
  state.Version = version_;
  state.WidthKm = corridor_.WidthKm;
  state.Count = static_cast<std::int32_t>(corridor_.Entries->size());
  if (sample) state.Now = NowLocked(*sample);
  state.Loading = loading_;
  state.Photos = 0;
  return state;
}

std::optional<PoiNow> PoiService::NowLocked(const sim::SimTelemetry& sample) const {
  if (corridor_.Entries->empty() && corridor_.Context->empty()) return std::nullopt;
  bool nearCity = false;
  const Poi* bestCity = nullptr;
  double bestKm = 0;
  const Poi* sea = nullptr;
  double seaReachKm = 0;
  for (const Entry& entry : *corridor_.Context) {
    const Poi& poi = entry.Poi;
    if (PoiTypes::IsCity(poi.Type)) {
      const double km = sim::Geo::DistanceKm(sample.Lat, sample.Lon, poi.Lat, poi.Lon);
      // A city without a country still counts as near. With a city 40 km away no sea is shown; at
      // 100 km a sea may be shown together with the country; at 200 km the country is left out.
      if (km <= NearCityKm) nearCity = true;
      if (poi.Country && (bestCity == nullptr || km < bestKm)) {
        bestCity = &poi;
        bestKm = km;
      }
    } else if (poi.Type == "sea") {
      const double reach = PoiTypes::ReachKm(poi);
      // Of the seas that reach the aircraft the one with the smallest reach wins, so a bay
      // reaching 300 km is preferred to an ocean reaching 2000.
      if ((sea == nullptr || reach < seaReachKm) &&
          reach >= sim::Geo::DistanceKm(sample.Lat, sample.Lon, poi.Lat, poi.Lon)) {
        sea = &poi;
        seaReachKm = reach;
      }
    }
  }
  PoiNow now;
  if (sea != nullptr && !nearCity) now.SeaId = sea->Id;
  if (bestCity != nullptr && bestKm <= CountryKm) now.Country = bestCity->Country;
  if (flownKm_) now.AlongKm = Round1(*flownKm_);
  return now;
}

std::vector<Poi> PoiService::UpcomingLocked(std::optional<double> km) const {
  std::vector<Poi> result;
  const double flown = flownKm_.value_or(0);
  for (const Entry& entry : *corridor_.Entries) {
    const double ahead = entry.AlongKm - flown;
    // A place counts until it is 2 km behind; the far limit is exclusive. With 500 km flown and a
    // limit of 900, places from 498 up to but not including 1400 are listed. An unknown distance
    // counts as 0, the start of the route.
    if (ahead >= -2 && (!km || ahead < *km)) result.push_back(entry.Poi);
  }
  return result;
}

std::shared_ptr<const CorridorBody> PoiService::CorridorFor(
    std::optional<std::string_view> language) {
  std::shared_ptr<const CorridorBody> body;
  {
    std::lock_guard lock(mutex_);
    // The first key identifies the body, so "de-AT" and "de" share one, as do "zh-TW" and "zh-HK".
    const std::string key = PoiLanguages::Keys(language).front();
    if (auto found = bodies_.find(key); found != bodies_.end()) {
      body = found->second;
    } else {
      body = BuildBodyLocked(key, language);
      // Any text makes a key: beyond the first few the bodies are built per request.
      if (bodies_.size() < MaxBodyKeys) bodies_.emplace(key, body);
    }
  }
  // Called after the lock is released, and also when the body came from bodies_.
  Prefetch(language);
  return body;
}

// Version, width and places are read under the same lock, so they belong together. Names are
// resolved here, which is why a body serves one language key.
std::shared_ptr<const CorridorBody> PoiService::BuildBodyLocked(
    const std::string& key, std::optional<std::string_view> language) const {
  auto body = std::make_shared<CorridorBody>();
  body->Version = version_;
  body->WidthKm = corridor_.WidthKm;
  body->Language = key;
  body->Pois.reserve(corridor_.Entries->size());
  for (const Entry& entry : *corridor_.Entries) {
    const Poi& poi = entry.Poi;
    body->Pois.push_back(CorridorPoi{poi.Id, poi.Type, poi.Lat, poi.Lon, poi.DisplayName(language),
                                     poi.Sitelinks, Round1(entry.AlongKm), Round1(entry.OffsetKm),
                                     poi.Country, poi.Unesco, poi.Rank, entry.PopupKm});
  }
  if (database_) {
    body->Attribution = {std::string(PlacesAttribution), std::string(DescriptionsAttribution)};
  }
  return body;
}

std::optional<Poi> PoiService::Find(std::string_view id) const {
  std::lock_guard lock(mutex_);
  if (!database_) return std::nullopt;
  const Poi* poi = database_->Find(id);
  // Returns a copy, because the pointer belongs to database_, which Rebuild may release once the
  // lock is gone.
  return poi ? std::optional<Poi>(*poi) : std::nullopt;
}

std::vector<Poi> PoiService::Next() const {
  std::lock_guard lock(mutex_);
  return UpcomingLocked(NextKm);
}

std::vector<Poi> PoiService::Places() const {
  std::lock_guard lock(mutex_);
  // The pointers refer to the corridor's own list and are valid while the lock is held; the result
  // holds copies.
  std::vector<const Entry*> cities;
  for (const Entry& entry : *corridor_.Context) {
    if (PoiTypes::IsCity(entry.Poi.Type)) cities.push_back(&entry);
  }
  std::stable_sort(cities.begin(), cities.end(),
                   [](const Entry* a, const Entry* b) { return a->AlongKm < b->AlongKm; });
  std::vector<Poi> result;
  result.reserve(cities.size());
  for (const Entry* entry : cities) result.push_back(entry->Poi);
  return result;
}

PoiService::Corridor PoiService::Current() const {
  std::lock_guard lock(mutex_);
  // Copies the handles to the lists, not the places; the caller's lists stay alive after Rebuild
  // replaces corridor_.
  return corridor_;
}

}  // namespace aislewing::pois
