#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/Clock.hpp"
#include "common/HttpClient.hpp"
#include "common/Json.hpp"
#include "common/Log.hpp"
#include "common/Regex.hpp"
#include "destination/IGuideSource.hpp"
#include "pois/PacedHttp.hpp"
#include "pois/WikimediaHttp.hpp"
#include "pois/WikimediaPoiSource.hpp"

namespace aislewing::destination {

/// The guide's facts from two MediaWiki APIs: the English travel wiki (articles and page
/// coordinates) and the knowledge base (the airport's item, labels, sitelinks, fame and images).
/// Every request is a form POST on the Guide lane of the media-wiki holder, carries "maxlag" = "5"
/// and is asked again (at most four times in all) while the API answers that its servers lag.
/// The country places are asked of the knowledge-base place source, unchanged.
///
/// Failures (the lane's, an unreadable answer, a missing required member, cancellation) are
/// thrown as pois::PoiSourceError; absent optional members give empty or no results.
///
/// Threading: no state of its own beyond the references it was given; any thread may call it, and
/// the lane orders the requests of all callers.
class WikivoyageGuideSource final : public IGuideSource {
 public:
  static constexpr std::string_view TravelWikiEndpoint = "https://en.wikivoyage.org/w/api.php";
  static constexpr std::string_view KnowledgeBaseEndpoint = "https://www.wikidata.org/w/api.php";
  /// Larger answers fail like any other failed request; the longest articles are far smaller.
  static constexpr std::size_t MaxAnswerBytes = 20 * 1024 * 1024;
  /// Most titles or ids in one request (the APIs' limit for multi-value parameters).
  static constexpr std::size_t BatchSize = 50;
  /// Requests of one call that a lagging API may answer with "maxlag" before the call fails.
  static constexpr int MaxlagAttempts = 4;
  /// The wait before asking again when the answer names none.
  static constexpr std::chrono::seconds MaxlagWait{5};
  /// The longest wait, whatever the answer asks for.
  static constexpr std::chrono::seconds MaxlagLongestWait{30};
  static constexpr std::string_view LaggingMessage = "Wikimedia is lagging (maxlag)";
  static constexpr int LaggingStatus = 503;

  WikivoyageGuideSource(pois::WikimediaHttp& holder, pois::WikimediaPoiSource& poiSource,
                        Clock& clock,
                        std::string travelWikiEndpoint = std::string(TravelWikiEndpoint),
                        std::string knowledgeBaseEndpoint = std::string(KnowledgeBaseEndpoint),
                        Logger logger = Logger("Aislewing.Destination.WikivoyageGuideSource"));

  std::optional<std::string> Airport(const std::string& icao, std::stop_token stop) override;
  std::map<std::string, ItemLinks> Links(const std::vector<std::string>& ids, bool withLabels,
                                         std::stop_token stop) override;
  std::optional<WikiArticle> Article(const std::string& title, std::stop_token stop) override;
  /// Titles holding "|" are left out: the API would split them into several titles.
  std::map<std::string, std::pair<double, double>> Coordinates(
      const std::vector<std::string>& titles, std::stop_token stop) override;
  std::map<std::string, ItemFame> Fame(const std::vector<std::string>& ids,
                                       std::stop_token stop) override;
  std::pair<std::optional<std::string>, std::vector<pois::PoiCandidate>> CountryCandidates(
      const std::string& cityId, bool byRegion, double lat, double lon, double km,
      std::stop_token stop) override;

  /// "^[A-Z0-9]{4}$": an airport's ICAO code.
  static const Regex& Icao();
  /// The sites whose links are read: each encyclopedia edition ("arwiki" ... "zhwiki"), then
  /// "enwikivoyage", joined with "|".
  static const std::string& SiteFilter();
  /// The operation's fields followed by "format" = "json", "formatversion" = "2" and
  /// "maxlag" = "5"; a field of one of those names already there takes the value in its place.
  static HttpFormFields WithFormat(HttpFormFields fields);

  // Answer readers: pure functions of the document. Malformed UTF-8 is read as U+FFFD.
  /// The answer's body as one JSON document; throws PoiSourceError when it is no JSON.
  static JsonValue ReadDocument(std::string_view body);
  /// Whether the document is the API's refusal while its servers lag.
  static bool IsMaxlag(const JsonValue& root);
  /// The first search hit's title, or none.
  static std::optional<std::string> ReadSearch(const JsonValue& root);
  /// Labels (by language key) and titles (by site key) of each entity of the answer.
  static std::map<std::string, ItemLinks> ReadEntities(const JsonValue& root);
  /// The parsed page, its title falling back on `requested`; none without "parse".
  static std::optional<WikiArticle> ReadParse(const JsonValue& root, const std::string& requested);
  /// Final title -> title as sent, through the query's normalisations and then its redirects.
  static std::map<std::string, std::string> Redirects(const JsonValue& query);
  /// Each page's first coordinates under the title as sent. Coordinates that are not finite or
  /// lie beyond ±90/±180 count as absent.
  static std::map<std::string, std::pair<double, double>> ReadCoordinates(const JsonValue& root);
  /// Sitelink count and page image of each page (item).
  static std::map<std::string, ItemFame> ReadPageProps(const JsonValue& root);

 private:
  /// One API request with its format fields, asked again while the API lags; the document.
  JsonValue Get(const std::string& endpoint, HttpFormFields fields, std::stop_token stop);

  pois::PacedHttp& lane_;
  pois::WikimediaPoiSource& poiSource_;
  Clock& clock_;
  std::string travelWiki_;
  std::string knowledgeBase_;
  Logger log_;
};

}  // namespace aislewing::destination
