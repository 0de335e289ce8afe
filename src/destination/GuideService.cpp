/*
 * Turns the planned destination airport into a published guide and keeps it in step with later
 * changes of airport or city. SetAirport clears the published members and prepares a new stop
 * source, OnCity puts BuildRun on a worker, and BuildRun publishes the text before PhotoStep
 * chooses and downloads the photos. Workers publish through Apply, which drops the changes of a
 * cancelled run and raises the version that State reports. Body renders the published guide for
 * one language and may start a fetch of missing intros. Stop cancels the current run before it
 * joins the workers, so their waits can end early.
 */
#include "destination/GuideService.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <utility>

#include "destination/GuideBodies.hpp"
#include "destination/GuideBuilder.hpp"

namespace aislewing::destination {

namespace {

// Keeps the fraction: a span of 1500 ms gives 1.5.
double SpanSeconds(Clock::Duration span) {
  return std::chrono::duration<double>(span).count();
}

// A date with a four-digit year takes ten characters and a terminator, so it fits the buffer;
// snprintf cuts off anything longer.
std::string Day(const DateTimeOffset& time) {
  const auto parts = time.ToParts();
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d", parts.Year, parts.Month, parts.Day);
  return buffer;
}

std::size_t ItemCount(const std::vector<GuideGroup>& groups) {
  std::size_t count = 0;
  for (const auto& group : groups) count += group.Items.size();
  return count;
}

}  // namespace

const std::vector<Clock::Duration>& GuideService::DefaultPauses() {
  static const std::vector<Clock::Duration> pauses{
      std::chrono::seconds(30), std::chrono::seconds(120), std::chrono::seconds(600)};
  return pauses;
}

// Members are initialised in the order the class declares them, so log_ copies the logger before
// cache_ moves it away. pauses_ gets the defaults when the list is empty, because Pause needs at
// least one entry.
GuideService::GuideService(IGuideSource& guides, pois::IPoiSource& pois, IGuidePhotos& photos,
                           pois::RouteGate& gate, const std::filesystem::path& cacheFolder,
                           Clock& clock, std::int32_t startVersion, Logger logger,
                           CountryLookup countryOf, std::vector<Clock::Duration> pauses)
    : guides_(guides),
      pois_(pois),
      photos_(photos),
      gate_(gate),
      clock_(clock),
      log_(logger),
      countryOf_(std::move(countryOf)),
      pauses_(pauses.empty() ? DefaultPauses() : std::move(pauses)),
      cache_(cacheFolder, std::move(logger), clock),
      version_(startVersion) {}

GuideService::~GuideService() {
  Stop();
}

// Both pointers are stored first: planned reads flight_, and Stop unsubscribes through the two of
// them.
void GuideService::Start(flight::FlightService& flight, DestinationService& destination) {
  flight_ = &flight;
  destination_ = &destination;
  const auto planned = [this] {
    const auto plan = flight_->Plan();
    return plan ? std::optional<std::string>(plan->Destination.Icao) : std::nullopt;
  };
  flightToken_ = flight.Changed().Subscribe([this, planned] { SetAirport(planned()); });
  cityToken_ = destination.CityFound().Subscribe(
      [this](const std::string& icao, const std::optional<pois::Poi>& city) {
        OnCity(icao, city);
      });
  // Read after subscribing, so a plan change between the two steps isn't lost. If the event has
  // already set this airport, SetAirport returns early.
  SetAirport(planned());
}

// The destructor calls this again after an explicit Stop; the tokens are reset by then, so nothing
// is unsubscribed twice.
void GuideService::Stop() {
  if (flightToken_) flight_->Changed().Unsubscribe(*flightToken_);
  if (cityToken_) destination_->CityFound().Unsubscribe(*cityToken_);
  flightToken_.reset();
  cityToken_.reset();
  {
    std::lock_guard lock(mutex_);
    // Set under the same lock as the cancellation, so a late SetAirport or OnCity can't put a
    // fresh run in place afterwards.
    stopped_ = true;
    run_.request_stop();
  }
  {
    std::lock_guard lock(workersMutex_);
    workersClosed_ = true;
  }
  // Closed: no thread touches workers_ any more, so joining needs no lock (a worker that tries
  // to start another one meanwhile is refused instead of waiting for this join).
  workers_.JoinAll();
}

// Tests the flag under the lock in which Stop sets it, so a thread is either started before the
// join or refused. Workers call this too: a build run starts its country query here.
bool GuideService::Spawn(std::function<void()> body) {
  std::lock_guard lock(workersMutex_);
  if (workersClosed_) return false;
  workers_.Reap();
  workers_.Spawn(std::move(body));
  return true;
}

void GuideService::SetAirport(const std::optional<std::string>& icao) {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    // Only a repeated airport stops here. None after none goes on, raises the version and opens
    // the gate.
    if (airport_ && icao == airport_) return;
    // Cancelling and clearing share one lock hold. Apply tests its token under the same lock, so
    // an old run can't write into the cleared members.
    run_.request_stop();
    // Without an airport the source has no stop state; stop_possible() is then false, and OnCity
    // and FetchIntros start no work.
    run_ = icao ? std::stop_source() : std::stop_source(std::nostopstate);
    airport_ = icao;
    city_.reset();
    cityTaken_ = false;
    data_.reset();
    photoList_.clear();
    photoNumbers_.clear();
    introWikis_.clear();
    // Loading begins with the airport, before its city is known. BuildRun ends it, or OnCity when
    // there is no city.
    loading_ = icao.has_value();
    version_ = detail::NextVersion(version_);
  }
  if (icao) {
    gate_.Hold("the guide to " + *icao);
  } else {
    gate_.Open("no flight plan");
  }
}

void GuideService::OnCity(const std::string& icao, const std::optional<pois::Poi>& city) {
  std::stop_token token;
  bool again = false;
  {
    std::lock_guard lock(mutex_);
    if (stopped_ || !airport_ || *airport_ != icao || !run_.stop_possible()) return;
    // One build per city: the destination names the city again when only the origin changes.
    if (city && city_ && city_->Id == city->Id) return;
    // Asks whether an event was taken, not whether city_ is set, since the earlier event may have
    // brought no city. After none and then a city, city_ is empty but again is true, so loading
    // starts over and the gate is held once more.
    again = cityTaken_;
    if (again) {
      // Another city for the same airport: what was built for the old one goes.
      run_.request_stop();
      run_ = std::stop_source();
      data_.reset();
      photoList_.clear();
      photoNumbers_.clear();
      introWikis_.clear();
    }
    cityTaken_ = true;
    city_ = city;
    // A first city changes nothing that State reports, because SetAirport has already set
    // loading_; the version stays as it is.
    if (!city || again) {
      loading_ = city.has_value();
      version_ = detail::NextVersion(version_);
    }
    // Taken under the lock, so it belongs to this city's run and not to one that a concurrent
    // SetAirport puts in its place.
    token = run_.get_token();
  }
  if (!city) {
    log_.Info("Guide {Icao}: no city, so no guide", icao);
    gate_.Open("no destination city");
    return;
  }
  if (again) gate_.Hold("the guide to " + icao);
  Spawn([this, icao, city = *city, token] { BuildRun(icao, city, token); });
}

std::optional<GuideState> GuideService::State() const {
  std::lock_guard lock(mutex_);
  if (!airport_) return std::nullopt;
  // An empty guide is published as data_ without an article: loading has ended, yet the last field
  // stays false.
  return GuideState{version_, loading_, data_ && data_->Article};
}

std::optional<std::filesystem::path> GuideService::PhotoFile(std::int32_t number) const {
  std::optional<pois::PhotoRecord> photo;
  {
    std::lock_guard lock(mutex_);
    // The sign is tested before the cast, which would turn -1 into a huge index.
    if (number < 0 || static_cast<std::size_t>(number) >= photoList_.size()) return std::nullopt;
    photo = photoList_[static_cast<std::size_t>(number)];
  }
  return photos_.CachedFile(*photo);
}

std::optional<GuideBody> GuideService::Body(std::string_view language) {
  GuideBodyResult result;
  {
    std::lock_guard lock(mutex_);
    GuideBodyInput input;
    input.Version = version_;
    // The input points into the published members, so Build has to finish before the lock is
    // released.
    input.Data = data_ ? &*data_ : nullptr;
    input.City = city_ ? &*city_ : nullptr;
    input.PhotoNumbers = &photoNumbers_;
    input.IsCached = [this](const pois::PhotoRecord& photo) { return photos_.IsCached(photo); };
    input.Language = language;
    result = GuideBodies::Build(input);
  }
  // Called after unlocking, because FetchIntros locks mutex_ itself and a std::mutex must not be
  // locked twice by one thread.
  if (result.WikiToFetch) FetchIntros(*result.WikiToFetch);
  return std::move(result.Body);
}

void GuideService::FetchIntros(const std::string& wiki) {
  GuideData data;
  std::stop_token token;
  {
    std::lock_guard lock(mutex_);
    if (!data_ || !data_->Article || !run_.stop_possible() || introWikis_.contains(wiki)) return;
    // Claimed before the worker starts, so several seats asking for the same wiki cause one fetch.
    // IntroTask gives the claim back after a failure.
    introWikis_.insert(wiki);
    data = *data_;
    token = run_.get_token();
  }
  Spawn([this, data = std::move(data), wiki, token] { IntroTask(data, wiki, token); });
}

void GuideService::IntroTask(const GuideData& guide, const std::string& wiki,
                             std::stop_token token) {
  try {
    Intros(guide, wiki, token);
    // The guide published now, not the copy taken at the start: that one may lack the photos
    // chosen meanwhile, and the next flight would choose them again.
    std::optional<GuideData> current;
    {
      std::lock_guard lock(mutex_);
      if (!token.stop_requested()) current = data_;
    }
    if (!current) return;
    // Intros filled the map through the worker's copy of the guide; the published guide shares
    // that map by pointer, so the new intros are saved with it.
    cache_.Save(*current, mutex_);
    // The empty change only raises the version, which tells seats to fetch the body again.
    Apply(token, [] {});
    log_.Info("Guide {City}: country intros in {Wiki}", guide.CityId, wiki);
  } catch (...) {
    const auto error = detail::Examine(std::current_exception());
    {
      std::lock_guard lock(mutex_);
      // After a change of destination the set belongs to the new guide.
      if (token.stop_requested()) return;
      introWikis_.erase(wiki);
    }
    log_.Log(error.Expected ? LogLevel::Information : LogLevel::Warning,
             "Guide intros in {Wiki} not fetched: {Message}", wiki, error.Message);
  }
}

// The change runs with mutex_ held, so it must not lock it again or call a method that does.
bool GuideService::Apply(const std::stop_token& token, const std::function<void()>& change) {
  std::lock_guard lock(mutex_);
  if (token.stop_requested()) return false;
  change();
  version_ = detail::NextVersion(version_);
  return true;
}

bool GuideService::Delay(const Retry& retry, const std::stop_token& token) {
  return pois::WaitToRetry(clock_, retry.Pause, retry.Recovery, token) && !token.stop_requested();
}

// Attempts past the end of the list reuse its last pause: with the defaults, attempts 0, 1 and 2
// wait 30, 120 and 600 s, and attempt 3 waits 600 s again.
Clock::Duration GuideService::Pause(int attempt) const {
  return pauses_[std::min<std::size_t>(static_cast<std::size_t>(attempt), pauses_.size() - 1)];
}

GuideService::Retry GuideService::LogPause(int attempt, std::string_view messageTemplate,
                                           const std::string& subject) const {
  auto error = detail::Examine(std::current_exception());
  const auto pause = Pause(attempt);
  log_.Log(error.Expected ? LogLevel::Information : LogLevel::Warning, messageTemplate, subject,
           error.Message, SpanSeconds(pause));
  return Retry{pause, std::move(error.Recovery)};
}

// A photo's number is its index in photoList_, so list and map are rebuilt together. Places
// without a photo take no number: for an airport without one, then A and B with one, A gets 0 and
// B gets 1.
void GuideService::RebuildPhotoIndex(const GuideData& guide) {
  photoList_.clear();
  photoNumbers_.clear();
  const auto items = guide.Items();
  for (const auto& entry : GuideBuilder::PhotoOrder(guide)) {
    // A named reference, not a structured binding: clang 14 refuses to capture bindings in lambdas.
    const std::string& key = entry.first;
    std::optional<pois::PhotoRecord> photo;
    if (key == "airport") {
      photo = guide.AirportPhoto;
    } else {
      const auto item = std::find_if(items.begin(), items.end(),
                                     [&](const GuideItem& i) { return i.Key == key; });
      if (item != items.end()) photo = item->Photo;
    }
    if (!photo) continue;
    photoNumbers_.InsertOrAssign(key, static_cast<std::int32_t>(photoList_.size()));
    photoList_.push_back(std::move(*photo));
  }
}

void GuideService::BuildRun(const std::string& icao, const pois::Poi& city, std::stop_token token) {
  const std::string cityName = city.DisplayName("en");
  int attempt = 0;
  while (!token.stop_requested()) {
    try {
      auto guide = cache_.Load(city.Id, icao);
      if (guide) {
        log_.Info("Guide {City}: from the bridge's cache (fetched {Fetched})", cityName,
                  Day(guide->Fetched));
      } else {
        const auto started = clock_.Monotonic();
        guide = FetchText(icao, city, token);
        cache_.Save(*guide, mutex_);
        const double seconds = SpanSeconds(clock_.Monotonic() - started);
        if (guide->Article) {
          std::string articles;
          for (const auto& article : Articles(*guide)) {
            articles += (articles.empty() ? "" : ", ") + article;
          }
          log_.Info(
              "Guide {City}: text from {Articles} ({Seconds:F1} s): {Sights} sights and tours, "
              "{Hotels} hotels, {Restaurants} restaurants, {Country} country places{Airport}",
              cityName, articles, seconds, ItemCount(guide->Sights), ItemCount(guide->Hotels),
              ItemCount(guide->Restaurants), ItemCount(guide->Country),
              guide->Airport ? ", airport to city" : "");
        } else {
          log_.Info("Guide {City}: no usable Wikivoyage article, so no guide ({Seconds:F1} s)",
                    cityName, seconds);
        }
      }
      // The text is published before any photo is chosen, so seats can read it meanwhile. A guide
      // without an article is published too, which ends the loading.
      if (!Apply(token, [&] {
            data_ = guide;
            loading_ = false;
            RebuildPhotoIndex(*guide);
          })) {
        return;
      }
      if (!guide->Article) {
        gate_.Open("the city has no guide");
        return;
      }
      PhotoStep(std::move(*guide), city, token);
      return;
    } catch (...) {
      // A cancelled run leaves the gate alone, since it may already be held for a newer airport or
      // city.
      if (token.stop_requested()) return;
      // Every failure, expected or not, pauses and retries: the seats never stay loading.
      const auto retry = LogPause(
          attempt, "Guide {Icao} not fetched: {Message}. Trying again in {Seconds:F0} s.", icao);
      // Open during the pause and held again for the next attempt.
      gate_.Open("the guide failed for now");
      if (!Delay(retry, token)) return;
      gate_.Hold("the guide to " + icao + ", again");
      ++attempt;
    }
  }
}

void GuideService::PhotoStep(GuideData guide, const pois::Poi& city, std::stop_token token) {
  const std::string cityName = city.DisplayName("en");
  const auto started = clock_.Monotonic();
  int attempt = 0;
  for (;;) {
    try {
      // guide lives outside the loop, so when a download fails after the choice was published, the
      // next attempt goes straight to the downloads. A cached guide with its photos chosen skips
      // this as well.
      if (!guide.PhotosChosen) {
        std::vector<std::string> keys;
        std::vector<std::vector<std::string>> groups;
        for (auto& [key, files] : GuideBuilder::PhotoOrder(guide)) {
          std::erase_if(files, [](const std::string& file) { return !SafeWikiValue(file); });
          // Places without files are left out of the question. keys and groups grow together, so
          // chosen[i] answers for keys[i].
          if (files.empty()) continue;
          keys.push_back(key);
          groups.push_back(std::move(files));
        }
        const auto chosen = photos_.Choose(groups, token);
        std::map<std::string, pois::PhotoRecord> byKey;
        for (std::size_t i = 0; i < keys.size() && i < chosen.size(); ++i) {
          if (chosen[i]) byKey.emplace(keys[i], *chosen[i]);
        }
        const auto photoOf = [&](const std::string& key) -> std::optional<pois::PhotoRecord> {
          const auto found = byKey.find(key);
          if (found == byKey.end()) return std::nullopt;
          return found->second;
        };
        // Each item's photo is replaced, also by none when nothing was chosen for its key.
        guide = guide.MapItems([&](const GuideItem& item) {
          GuideItem copy = item;
          copy.Photo = photoOf(item.Key);
          return copy;
        });
        guide.AirportPhoto = photoOf("airport");
        guide.PhotosChosen = true;
        cache_.Save(guide, mutex_);
        if (!Apply(token, [&] {
              data_ = guide;
              RebuildPhotoIndex(guide);
            })) {
          return;
        }
      }
      std::vector<pois::PhotoRecord> photos;
      {
        std::lock_guard lock(mutex_);
        // Copied so that the downloads below run without the lock.
        photos = photoList_;
      }
      int fetched = 0;
      for (const auto& photo : photos) {
        if (photos_.IsCached(photo)) continue;
        // A false result only goes uncounted and the loop moves on; an exception is what pauses
        // the step. After a pause, photos already cached are skipped.
        if (photos_.Fetch(photo, token)) ++fetched;
        // Seats fetch the body again and show the photo as it arrives.
        if (!Apply(token, [] {})) return;
      }
      log_.Info("Guide {City}: {Count} photos, {Fetched} fetched now ({Seconds:F1} s)", cityName,
                photos.size(), fetched, SpanSeconds(clock_.Monotonic() - started));
      gate_.Open("the guide is done");
      return;
    } catch (...) {
      if (token.stop_requested()) return;
      const auto retry = LogPause(
          attempt, "Guide photos for {City} paused: {Message}. Trying again in {Seconds:F0} s.",
          cityName);
      gate_.Open("the guide's photos wait for Commons");
      if (!Delay(retry, token)) return;
      ++attempt;
    }
  }
}

std::optional<std::string> GuideService::PickLabel(
    const std::optional<OrderedMap<std::string, std::string>>& labels, std::string_view language) {
  return GuideBodies::PickLabel(labels, language);
}

// Order is the city's article, then those of the items, then the airport's. An article seen before
// is skipped, so the first occurrence sets its place.
std::vector<std::string> GuideService::Articles(const GuideData& guide) {
  std::vector<std::string> articles;
  const auto add = [&](const std::optional<std::string>& article) {
    if (article && std::find(articles.begin(), articles.end(), *article) == articles.end()) {
      articles.push_back(*article);
    }
  };
  add(guide.Article);
  for (const auto& item : guide.Items()) add(item.Article);
  if (guide.Airport) add(guide.Airport->Article);
  return articles;
}

}  // namespace aislewing::destination
