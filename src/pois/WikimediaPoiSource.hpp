#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/Clock.hpp"
#include "common/HttpClient.hpp"
#include "common/Log.hpp"
#include "pois/IPoiSource.hpp"
#include "pois/PacedHttp.hpp"
#include "pois/WikimediaHttp.hpp"
#include "pois/detail/SparqlRowReader.hpp"

namespace aislewing::pois {

/// Finds places of the knowledge base along a route through its SPARQL endpoint and sorts each
/// into one of the bridge's place types by its classes and its number of encyclopedia articles.
///
/// Threading: no mutable state of its own; the two lanes order the requests (one at a time per
/// lane, 1 s apart). Work a seat waits for (PacedHttp::PriorityScope) takes the priority lane.
class WikimediaPoiSource final : public IPoiSource {
 public:
  /// One answer row: variable name to value text; an unbound variable is absent.
  using Row = detail::SparqlRowReader::Row;

  struct TypeRow {
    std::string_view Type;
    std::vector<std::string_view> Classes;
    std::int32_t MinSitelinks;
  };

  struct Classification {
    std::string Type;
    bool Heritage = false;
    friend bool operator==(const Classification&, const Classification&) = default;
  };

  /// The configuration key of the endpoint.
  static constexpr std::string_view EndpointKey = "Pois:SparqlEndpoint";
  /// A public endpoint of the knowledge base that answers distances from a point to a line.
  static constexpr std::string_view DefaultEndpoint =
      "https://qlever.cs.uni-freiburg.de/api/wikidata";
  static constexpr std::chrono::seconds Timeout{90};
  static constexpr std::chrono::seconds QueryInterval{1};
  /// Larger answers fail like any other failed request.
  static constexpr std::size_t MaxAnswerBytes = 32 * 1024 * 1024;
  static constexpr std::string_view Accept = "application/sparql-results+json";

  static constexpr std::string_view Heritage = "Q9259";
  static constexpr std::string_view AirportClass = "Q1248784";
  static constexpr std::string_view CityClass = "Q486972";
  static constexpr std::string_view SovereignStateClass = "Q3624078";

  /// Throws std::invalid_argument naming EndpointKey when a configured endpoint (non-empty) is not
  /// an absolute http or https address.
  WikimediaPoiSource(std::shared_ptr<IHttpTransport> transport, Clock& clock, WikimediaHttp& http,
                     const std::optional<std::string>& endpoint,
                     const std::optional<std::string>& contact,
                     Logger logger = Logger("Aislewing.Pois.WikimediaPoiSource"));

  const std::string& Endpoint() const { return endpoint_; }

  /// Runs a query and returns its rows in the answer's order; throws PoiSourceError.
  std::vector<Row> Query(std::string_view text, std::stop_token stop);

  std::vector<PoiCandidate> Candidates(const std::vector<sim::LatLon>& route, double km,
                                       std::stop_token stop) override;

  std::vector<Poi> Details(const std::vector<PoiCandidate>& candidates,
                           std::stop_token stop) override;
  std::optional<Poi> PlaceServed(const std::string& icao, std::stop_token stop) override;
  std::map<std::string, std::string> Extracts(const std::string& language,
                                              const std::vector<std::string>& titles,
                                              std::stop_token stop) override;

  /// The most frequent region (or none) and the places of the city's region or country farther
  /// than `km` from it, most articles first. No request for a city id that is not an item id.
  std::pair<std::optional<std::string>, std::vector<PoiCandidate>> CountryCandidates(
      const std::string& cityId, bool byRegion, double lat, double lon, double km,
      std::stop_token stop);

  // Tables.
  /// Label language codes asked for, in order, and the language key each is stored under.
  static const std::vector<std::pair<std::string, std::string>>& LabelLanguages();
  /// The encyclopedia editions read, in order.
  static const std::vector<std::string>& WikiLanguages();
  static const std::vector<TypeRow>& Types();
  static const std::vector<std::string_view>& ExcludedClasses();
  static const std::vector<std::string_view>& NarrowSeaClasses();
  /// The eleven PREFIX lines sent before every query.
  static const std::string& PrefixBlock();

  // Query texts and parsing.
  static std::vector<std::string> RouteWkt(const std::vector<sim::LatLon>& route);
  /// Up to five decimals, no trailing zeros, invariant.
  static std::string FormatNumber(double value);
  static std::string CandidateQuery(std::string_view geometry, double km);
  static std::string CountryQuery(std::string_view cityId, bool byRegion, double lat, double lon,
                                  double km);
  static std::optional<Classification> Classify(const std::set<std::string, std::less<>>& classes,
                                                std::int32_t sitelinks);
  static std::optional<sim::LatLon> TryParsePoint(const std::string* text);
  static std::int32_t ParseInt(const std::string* text);
  /// Only finite numbers: "NaN", "Infinity" and overflow are unreadable.
  static std::optional<double> TryGetDouble(const Row& row, std::string_view name);
  static std::string_view LastSegment(std::string_view text);
  /// Whether an item id taken from an answer is "Q" and digits, so it is safe to paste into a
  /// later query.
  static bool IsItemId(std::string_view id);
  /// Whether the character at byte `index` of the UTF-8 text ends a sentence.
  static bool IsSentenceEnd(std::string_view text, std::size_t index);
  static std::string FactsQuery(std::string_view items);
  static std::string NamesQuery(std::string_view items);
  static std::string TitlesQuery(std::string_view items);
  static std::string ImagesQuery(std::string_view items);
  static std::string PlaceServedQuery(std::string_view icao);
  static std::string LandmarkImagesQuery(std::string_view placeId);
  /// "key=value" parts separated by tabs; keys lower-cased, the first of a key kept. With a key
  /// map only its keys are taken, stored under their mapped keys.
  static PoiTexts ParsePairs(const std::string* text,
                             const std::vector<std::pair<std::string, std::string>>* keys);
  /// Image file names (kind "1" before kind "2") and the media category of an images value.
  static std::pair<std::vector<std::string>, std::optional<std::string>> ParseImages(
      const std::string* text);
  static std::optional<PoiFacts> ParseFacts(const Row& row);
  /// An intro text made short: bracketed passages dropped, white space tidied, cut after the
  /// sentence that passes 400 characters or near 700.
  static std::string Summary(const std::string* text);
  /// Most answer bytes of the encyclopedia.
  static constexpr std::size_t MaxExtractBytes = 20 * 1024 * 1024;
  /// Reads an answer of the encyclopedia's intro extracts: each page's Summary under the title
  /// it was asked by, through the answer's normalisations and redirects; pages without text are
  /// left out. Throws PoiSourceError when the answer is not JSON or a step or page has no title.
  static std::map<std::string, std::string> ReadExtracts(std::string_view body);

  /// Reads a SPARQL JSON answer into rows; throws PoiSourceError when it lacks results.bindings.
  static std::vector<Row> ReadRows(std::string_view body);

 private:
  std::string endpoint_;
  std::shared_ptr<const HttpClient> client_;
  std::unique_ptr<PacedHttp> normal_;
  std::unique_ptr<PacedHttp> priority_;
  PacedHttp& extracts_;
  Logger log_;
};

}  // namespace aislewing::pois
