/*
 * Fetches and assembles the text of a guide, and fills in its encyclopedia intros. FetchText
 * starts the country query on a second worker, reads the city, district and airport articles
 * meanwhile, and then waits for the query's answer. Fame and links are asked for in bulk and
 * merged into the items, and the English intros come last. A city without a usable article gives
 * an empty guide, a failed country query only costs the country places, and other request failures
 * reach the caller. Intro maps are shared with the published guide, so Intros reads and writes
 * them under mutex_.
 */
#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <limits>
#include <map>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "common/Cancellation.hpp"
#include "common/Text.hpp"
#include "destination/GuideBuilder.hpp"
#include "destination/GuideService.hpp"
#include "destination/Wikitext.hpp"
#include "pois/PoiSourceError.hpp"

namespace aislewing::destination {

namespace {

// The lower distance goes out with the country query. The upper one is applied afterwards in
// FetchText, and only when the query isn't by region.
constexpr double CountryMinKm = 30;
constexpr double CountryMaxKm = 4500;
// Measured over all overview paragraphs together, in UTF-16 units.
constexpr std::size_t UsableOverviewUnits = 200;
constexpr std::size_t FameLimit = 49;  // plus the airport item: one request of 50

// Also drops NaN and infinity; the limits of 90 and 180 degrees themselves pass.
bool UsableCoordinates(const std::pair<double, double>& point) {
  return std::isfinite(point.first) && std::isfinite(point.second) && std::abs(point.first) <= 90 &&
         std::abs(point.second) <= 180;
}

void AddDistinct(std::vector<std::string>& list, const std::optional<std::string>& value) {
  if (value && std::find(list.begin(), list.end(), *value) == list.end()) list.push_back(*value);
}

// Null for a missing id as well as for an id without an entry, so callers can pass an optional
// straight in. The pointer is into the map and lives no longer than it.
const ItemLinks* LinksOf(const std::map<std::string, ItemLinks>& links,
                         const std::optional<std::string>& id) {
  if (!id) return nullptr;
  const auto found = links.find(*id);
  return found == links.end() ? nullptr : &found->second;
}

// Takes the null that LinksOf may return, so the two calls can be chained without a check.
std::optional<std::string> TravelTitle(const ItemLinks* links) {
  if (links == nullptr) return std::nullopt;
  const auto* title = links->Titles.Find("voy");
  return title ? std::optional<std::string>(*title) : std::nullopt;
}

std::shared_ptr<const GuideArticle> Parsed(const WikiArticle& article,
                                           std::optional<std::string> district) {
  return std::make_shared<const GuideArticle>(
      GuideArticle{article.Title, std::move(district), Wikitext::Parse(article.Text)});
}

// The key's prefix is the only mark of a country place; FetchText and Intros both depend on it.
bool IsCountryPlace(const GuideItem& item) {
  return item.Key.starts_with("country/");
}

}  // namespace

bool GuideService::SafeWikiValue(const std::string& value) {
  return value.find('|') == std::string::npos;
}

/// The country's places, asked for at the start of the pipeline and collected near its end.
/// Its stop source is a child of the run's: a pipeline that ends without collecting it stops
/// it, and its answer is dropped.
struct GuideService::CountryQuery {
  using Answer = std::pair<std::optional<std::string>, std::vector<pois::PoiCandidate>>;

  // The second token is default-constructed and can never signal a stop, so only the run cancels
  // this link from outside.
  explicit CountryQuery(const std::stop_token& run) : Link(run, std::stop_token()) {}

  /// Blocks until the answer or the failure is in; false when `token` stopped first.
  bool Wait(const std::stop_token& token) {
    std::unique_lock lock(Mutex);
    // Returns the value of Finished when the wait ends, so an answer that is already in counts
    // even if the token has stopped.
    return Done.wait(lock, token, [this] { return Finished; });
  }

  LinkedStop Link;
  std::mutex Mutex;
  std::condition_variable_any Done;
  // Set under Mutex together with Result or Error, so a waiter that sees it true finds the outcome
  // complete.
  bool Finished = false;
  std::optional<Answer> Result;
  std::exception_ptr Error;
};

// The worker and the caller share ownership of the query, so the worker can still store its answer
// after FetchText has left.
std::shared_ptr<GuideService::CountryQuery> GuideService::StartCountryQuery(
    const pois::Poi& city, bool byRegion, const std::stop_token& token) {
  auto query = std::make_shared<CountryQuery>(token);
  const auto started = Spawn([this, query, city, byRegion] {
    std::optional<CountryQuery::Answer> answer;
    std::exception_ptr error;
    // Everything is caught and stored: if Finished were never set, the waiter would block until
    // its token stopped.
    try {
      answer = guides_.CountryCandidates(city.Id, byRegion, city.Lat, city.Lon, CountryMinKm,
                                         query->Link.Token());
    } catch (...) {
      error = std::current_exception();
    }
    {
      std::lock_guard lock(query->Mutex);
      query->Result = std::move(answer);
      query->Error = error;
      query->Finished = true;
    }
    query->Done.notify_all();
  });
  // No worker will ever answer, so the failure is filled in here and Wait returns at once.
  if (!started) {
    std::lock_guard lock(query->Mutex);
    query->Error = std::make_exception_ptr(std::runtime_error("The bridge is stopping"));
    query->Finished = true;
  }
  return query;
}

GuideData GuideService::EmptyGuide(const std::string& icao, const pois::Poi& city) const {
  GuideData guide;
  guide.CityId = city.Id;
  guide.Icao = icao;
  guide.Fetched = clock_.UtcNow();
  guide.Intros.Map = std::make_shared<IntroMap>();
  return guide;
}

GuideData GuideService::FetchText(const std::string& icao, const pois::Poi& city,
                                  std::stop_token token) {
  std::optional<std::string> country = city.Country;
  // The lookup by airport only steps in when the city has no country. If that gives none either,
  // the query isn't by region.
  if (!country && countryOf_) country = countryOf_(icao);
  const auto& large = GuideBuilder::LargeCountries();
  const bool byRegion =
      country && std::find(large.begin(), large.end(), std::string_view(*country)) != large.end();

  // Started before the article requests so that it runs beside them; its answer isn't needed until
  // the listings are ready.
  const auto query = StartCountryQuery(city, byRegion, token);
  // Every way out that does not collect the query stops it; collecting it first makes this a
  // no-op.
  struct StopQuery {
    CountryQuery& Query;
    ~StopQuery() { Query.Link.RequestStop(); }
  } stopQuery{*query};

  const auto airportItem = guides_.Airport(icao, token);
  // The airport's item joins the city's in one links request when there is one.
  std::vector<std::string> ids{city.Id};
  if (airportItem) ids.push_back(*airportItem);
  const auto links = guides_.Links(ids, false, token);

  const auto cityTitle = TravelTitle(LinksOf(links, city.Id));
  if (!cityTitle) return EmptyGuide(icao, city);
  const auto cityText = guides_.Article(*cityTitle, token);
  if (!cityText) return EmptyGuide(icao, city);
  const auto cityArticle = Parsed(*cityText, std::nullopt);
  auto overview = GuideBuilder::Overview(cityArticle->Root);
  std::size_t units = 0;
  for (const auto& paragraph : overview) units += Text::Utf16Length(paragraph);
  // Two paragraphs of 120 and 90 units make 210 and pass; a single one of 199 gives the empty
  // guide.
  if (units < UsableOverviewUnits) return EmptyGuide(icao, city);

  std::vector<std::shared_ptr<const GuideArticle>> articles{cityArticle};
  std::vector<std::string> districts = Wikitext::Districts(cityArticle->Root);
  // Filtered before the titles are sent in the coordinates request, where a "|" would split one
  // title into several.
  std::erase_if(districts, [](const std::string& title) { return !SafeWikiValue(title); });
  if (!districts.empty()) {
    GuideBuilder::Coordinates coordinates;
    for (auto& [title, point] : guides_.Coordinates(districts, token)) {
      if (UsableCoordinates(point)) coordinates.emplace(title, point);
    }
    for (const auto& title : GuideBuilder::Nearest(districts, coordinates, city.Lat, city.Lon)) {
      const auto district = guides_.Article(title, token);
      // A district whose article can't be found is skipped; the guide goes on with the others.
      if (district)
        articles.push_back(Parsed(*district, GuideBuilder::ShortTitle(district->Title)));
    }
  }
  std::shared_ptr<const GuideArticle> airportArticle;
  if (const auto airportTitle = TravelTitle(LinksOf(links, airportItem))) {
    if (const auto text = guides_.Article(*airportTitle, token)) {
      airportArticle = Parsed(*text, std::nullopt);
    }
  }
  const auto listings = GuideBuilder::Listings(articles);
  std::optional<std::string> region;
  DateTimeOffset fetched = clock_.UtcNow();

  std::vector<pois::PoiCandidate> candidates;
  // Reached when the run is cancelled during the wait. BuildRun catches the error, sees its
  // stopped token and ends without a retry.
  if (!query->Wait(token))
    throw pois::PoiSourceError({pois::PacedErrorKind::Cancelled, 0, "The guide was cancelled"});
  try {
    std::exception_ptr error;
    {
      std::lock_guard lock(query->Mutex);
      error = query->Error;
      if (query->Result) {
        region = query->Result->first;
        candidates = query->Result->second;
      }
    }
    // Rethrown after the query's lock is released, and inside the try, so that the handler below
    // turns it into a guide without country places.
    if (error) std::rethrow_exception(error);
  } catch (...) {
    // A cancelled run must not pass for a failed query, or it would go on to build a guide nobody
    // wants.
    if (token.stop_requested()) throw;
    const auto error = detail::Examine(std::current_exception());
    log_.Log(error.Expected ? LogLevel::Information : LogLevel::Warning,
             "Guide {City}: the country's places weren't fetched ({Message}); the guide goes "
             "without them for a day",
             city.DisplayName("en"), error.Message);
    candidates.clear();
    region.reset();
    // Dated 29 days back, so of the 30 days a guide is cached one is left, and the country places
    // are tried again after that.
    fetched =
        DateTimeOffset{fetched.Ticks - 29 * DateTimeOffset::TicksPerDay, fetched.OffsetMinutes};
  }

  // By region there is no upper distance, so a place isn't dropped for being far from the city.
  const double maxKm = byRegion ? std::numeric_limits<double>::infinity() : CountryMaxKm;
  auto countryGroups = GuideBuilder::Country(candidates, city.Lat, city.Lon, maxKm);

  std::vector<std::string> countryIds;
  for (const auto& group : countryGroups) {
    for (const auto& item : group.Items) {
      if (item.Wikidata) countryIds.push_back(*item.Wikidata);
    }
  }
  std::vector<std::string> listingIds;
  for (const auto& found : listings) {
    if (found.Listing.Type == "see" || found.Listing.Type == "do") {
      AddDistinct(listingIds, found.Listing.Wikidata);
    }
  }
  // Country places come first and listings share what is left: 12 country ids leave room for 37,
  // and with the airport item that makes 50. The comparison comes before the subtraction because
  // an unsigned difference would wrap round.
  const std::size_t listingRoom =
      countryIds.size() >= FameLimit ? 0 : FameLimit - countryIds.size();
  if (listingIds.size() > listingRoom) listingIds.resize(listingRoom);
  std::vector<std::string> fameIds = std::move(listingIds);
  fameIds.insert(fameIds.end(), countryIds.begin(), countryIds.end());
  if (airportItem) fameIds.push_back(*airportItem);
  GuideBuilder::Fame fame;
  if (!fameIds.empty()) {
    for (auto& [id, itemFame] : guides_.Fame(fameIds, token)) fame.emplace(id, itemFame);
  }

  GuideData guide;
  guide.CityId = city.Id;
  guide.Icao = icao;
  guide.Fetched = fetched;
  guide.Article = cityArticle->Title;
  guide.Overview = std::move(overview);
  guide.Airport = GuideBuilder::AirportText(airportArticle.get(), *cityArticle);
  // Taken by value because the elements of an initializer list are const and couldn't be moved
  // from. A group without items is left out.
  for (GuideGroup group :
       {GuideGroup{"sights", std::nullopt, GuideBuilder::Sights(listings, fame)},
        GuideGroup{"tours", std::nullopt, GuideBuilder::Tours(listings, fame)}}) {
    if (!group.Items.empty()) guide.Sights.push_back(std::move(group));
  }
  guide.Hotels = GuideBuilder::Groups(listings, "sleep", "hotel", city.Lat, city.Lon, fame);
  guide.Restaurants = GuideBuilder::Groups(listings, "eat", "restaurant", city.Lat, city.Lon, fame);
  guide.Country = std::move(countryGroups);
  guide.CountryIso = country;
  guide.AirportItem = airportItem;
  if (airportItem) {
    const auto found = fame.find(*airportItem);
    if (found != fame.end() && found->second.Image) {
      guide.AirportFiles = std::vector<std::string>{*found->second.Image};
    }
  }
  guide.Intros.Map = std::make_shared<IntroMap>();
  guide.RegionId = region;

  // A listing with neither text nor titles but with an item id; the links request below can find
  // it an English article to take an intro from.
  const auto bare = [](const GuideItem& item) {
    return !item.Text && !item.Titles && item.Wikidata.has_value();
  };
  std::vector<std::string> linkIds;
  for (const auto& item : guide.Items()) {
    if (IsCountryPlace(item) || bare(item)) AddDistinct(linkIds, item.Wikidata);
  }
  // The region's labels come with the same request; AddDistinct ignores a missing region.
  AddDistinct(linkIds, region);
  std::map<std::string, ItemLinks> second;
  if (!linkIds.empty()) second = guides_.Links(linkIds, true, token);

  if (const auto* regionLinks = LinksOf(second, region)) guide.RegionNames = regionLinks->Labels;
  guide = guide.MapItems([&](const GuideItem& item) {
    GuideItem copy = item;
    const ItemLinks* itemLinks = LinksOf(second, item.Wikidata);
    if (IsCountryPlace(item)) {
      std::optional<OrderedMap<std::string, std::string>> labels;
      if (itemLinks) labels = itemLinks->Labels;
      // Without an English label the name from the country query stays.
      if (const auto name = PickLabel(labels, "en")) copy.Name = *name;
      copy.Names = labels;
      copy.Titles.reset();
      if (itemLinks) {
        OrderedMap<std::string, std::string> titles;
        for (const auto& [site, title] : itemLinks->Titles) {
          // The travel-wiki title is left out, as Titles holds encyclopedia articles only.
          if (site != "voy") titles.InsertOrAssign(site, title);
        }
        copy.Titles = std::move(titles);
      }
      copy.Files.reset();
      const auto itemFame = item.Wikidata ? fame.find(*item.Wikidata) : fame.end();
      if (itemFame != fame.end() && itemFame->second.Image) {
        copy.Files = std::vector<std::string>{*itemFame->second.Image};
      }
    } else if (bare(item) && itemLinks) {
      if (const auto* english = itemLinks->Titles.Find("en")) {
        // English alone is kept, because Intros asks for places outside the country group only in
        // "en".
        copy.Titles = OrderedMap<std::string, std::string>{{"en", *english}};
      }
    }
    return copy;
  });
  // Places without labels go first, since that can leave a group empty for the next step to
  // remove.
  for (auto& group : guide.Country) {
    std::erase_if(group.Items,
                  [](const GuideItem& item) { return !item.Names || item.Names->empty(); });
  }
  std::erase_if(guide.Country, [](const GuideGroup& group) { return group.Items.empty(); });

  // Part of the build, so the guide is returned with its English intros; a failure here fails the
  // whole attempt.
  Intros(guide, "en", token);
  return guide;
}

// Works in two locked steps with the request between them: collect the titles not yet known, ask
// without the lock, then store. If the request throws, none of the asked titles is stored and a
// later call asks again.
void GuideService::Intros(const GuideData& guide, const std::string& wiki, std::stop_token token) {
  if (!guide.Intros.Map) return;
  std::vector<std::string> titles;
  {
    std::lock_guard lock(mutex_);
    auto& known = (*guide.Intros.Map)[wiki];
    for (const auto& item : guide.Items()) {
      // Country places need an intro in each wiki asked for; other places only in English, and
      // only when they have no text.
      if (!IsCountryPlace(item) && !(wiki == "en" && !item.Text)) continue;
      const auto* title = item.Titles ? item.Titles->Find(wiki) : nullptr;
      if (title == nullptr || known.contains(*title)) continue;
      if (!SafeWikiValue(*title)) {
        // Never asked for (it would split into other titles); stored as having no intro.
        known.InsertOrAssign(*title, std::string());
        continue;
      }
      AddDistinct(titles, *title);
    }
  }
  if (titles.empty()) return;
  const auto answer = pois_.Extracts(wiki, titles, token);
  std::lock_guard lock(mutex_);
  auto& known = (*guide.Intros.Map)[wiki];
  for (const auto& title : titles) {
    const auto found = answer.find(title);
    // Titles missing from the answer are stored as well: if A and B were asked for and only A came
    // back, B is kept as having no intro, and the next call asks for neither.
    known.InsertOrAssign(title, found == answer.end() ? std::string() : found->second);
  }
}

}  // namespace aislewing::destination
