/*
 * Finds places of interest with SPARQL queries and turns the answers into Poi records. Two
 * searches, along a route and in a city's country or region, merge their rows per item in a
 * Recorder; Classify then gives an item one type or drops it. Details adds facts, names, article
 * titles and images to such candidates in batches, and PlaceServed sends the place an airport
 * serves through the same step. These queries go through Query, which throws PoiSourceError when a
 * request fails. Extracts asks Wikipedia instead and cuts the article texts down to short
 * summaries.
 */
#include "pois/WikimediaPoiSource.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <cfenv>
#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <unordered_map>

#include "common/JsonReader.hpp"
#include "common/NumberFormat.hpp"
#include "common/Regex.hpp"
#include "common/Text.hpp"
#include "pois/PoiSourceError.hpp"
#include "pois/SharedPatterns.hpp"

namespace aislewing::pois {

namespace {

constexpr std::string_view CrLf = "\r\n";

// "https://host:port" of an absolute http(s) address, or empty when it is not one.
std::string Origin(std::string_view url) {
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  const std::string name = Text::ToLowerInvariant(url.substr(0, scheme));
  if (name != "http" && name != "https") return {};
  if (UrlHost(url).empty()) return {};
  // The search starts behind "://" so that its slashes do not end the origin. Without a path,
  // query or fragment nothing is found and the whole address is taken. The scheme was lowered only
  // for the comparison; the result keeps the spelling of the input.
  const auto end = url.find_first_of("/?#", scheme + 3);
  return std::string(url.substr(0, end));
}

std::string JoinClasses(const std::vector<std::string_view>& ids) {
  std::string out;
  for (const auto id : ids) {
    if (!out.empty()) out += ' ';
    out += "wd:";
    out += id;
  }
  return out;
}

// Built on first use from the rows of Types and then shared, so a class added to the table reaches
// both search queries without another change.
const std::string& TypeClasses() {
  static const std::string text = [] {
    std::vector<std::string_view> all;
    for (const auto& row : WikimediaPoiSource::Types()) {
      all.insert(all.end(), row.Classes.begin(), row.Classes.end());
    }
    return JoinClasses(all);
  }();
  return text;
}

// The lowest bar of the table, 6 with the present rows. The route query filters with it so that no
// type loses an item too early; Classify applies each row's own minimum afterwards.
std::int32_t SmallestMinimum() {
  std::int32_t smallest = std::numeric_limits<std::int32_t>::max();
  for (const auto& row : WikimediaPoiSource::Types())
    smallest = std::min(smallest, row.MinSitelinks);
  return smallest;
}

// The line breaks matter to the query: CandidateQuery holds a "#" comment, which would swallow
// everything after it if the lines were joined with spaces.
std::string Lines(std::initializer_list<std::string_view> lines) {
  std::string out;
  for (const auto line : lines) {
    if (!out.empty()) out += CrLf;
    out += line;
  }
  return out;
}

// WKT puts longitude first, the reverse of the order in LatLon. Swapped values would often still
// be valid points, so a mistake here would not show as an error.
std::string PointText(const sim::LatLon& point) {
  return WikimediaPoiSource::FormatNumber(point.Lon) + " " +
         WikimediaPoiSource::FormatNumber(point.Lat);
}

// A line needs two points, so a single one is written as POINT. The piece must not be empty.
std::string ClosePiece(const std::vector<sim::LatLon>& piece) {
  if (piece.size() == 1) return "POINT(" + PointText(piece[0]) + ")";
  std::string out = "LINESTRING(";
  for (std::size_t i = 0; i < piece.size(); ++i) {
    if (i > 0) out += ", ";
    out += PointText(piece[i]);
  }
  return out + ")";
}

// An item seen in an answer: its point and sitelinks from its first readable row, and the classes
// of all its rows.
struct Recorded {
  std::string Id;
  sim::LatLon Point;
  std::int32_t Sitelinks = 0;
  std::set<std::string, std::less<>> Classes;
};

// Merges rows into one entry per item, in the order the items first appear. index_ holds positions
// in items_ rather than pointers, because the vector moves its elements when it grows.
class Recorder {
 public:
  // Returns false when the row was skipped.
  bool Add(const WikimediaPoiSource::Row& row) {
    const auto item = row.find("item");
    const auto cls = row.find("cls");
    if (item == row.end() || cls == row.end()) return false;
    const std::string_view id = WikimediaPoiSource::LastSegment(item->second);
    if (!WikimediaPoiSource::IsItemId(id)) return false;
    auto found = index_.find(std::string(id));
    if (found == index_.end()) {
      const auto c = row.find("c");
      const auto point = WikimediaPoiSource::TryParsePoint(c == row.end() ? nullptr : &c->second);
      // A new item without a readable point is not recorded, and the class of this row is lost
      // with it. A later row of the same item may still start the entry.
      if (!point) return false;
      const auto sl = row.find("sl");
      items_.push_back(
          Recorded{std::string(id),
                   *point,
                   WikimediaPoiSource::ParseInt(sl == row.end() ? nullptr : &sl->second),
                   {}});
      found = index_.emplace(std::string(id), items_.size() - 1).first;
    }
    // Runs for the first row and for repeats alike. The set drops a class seen twice, as happens
    // when several query branches or route pieces return the same item.
    items_[found->second].Classes.emplace(WikimediaPoiSource::LastSegment(cls->second));
    return true;
  }

  const std::vector<Recorded>& Items() const { return items_; }

 private:
  std::vector<Recorded> items_;
  std::unordered_map<std::string, std::size_t> index_;
};

bool HasAny(const std::set<std::string, std::less<>>& classes,
            const std::vector<std::string_view>& ids) {
  return std::any_of(ids.begin(), ids.end(), [&](auto id) { return classes.contains(id); });
}

// The code point that ends just before byte `end`, and where it starts.
char32_t PreviousCodePoint(std::string_view text, std::size_t end, std::size_t& start) {
  // Needs end > 0. Steps back over UTF-8 continuation bytes (10xxxxxx), at most to four bytes
  // before end, the longest a code point can be. For "é" with end = 2 it goes from byte 1 to byte
  // 0 and decodes there.
  start = end - 1;
  while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
    --start;
  }
  std::size_t pos = start;
  return Text::DecodeUtf8(text, pos);
}

// Only the five Unicode letter categories count; digits, combining marks and punctuation end a run
// of letters in IsSentenceEnd.
bool IsLetter(char32_t c) {
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
      return true;
    default:
      return false;
  }
}

// Percent-decodes a file name; a "%" without two hex digits stays as written.
std::string PercentDecode(std::string_view text) {
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The second digit sits at i + 2, so that index must exist: "%41" becomes "A", while "%4" at
    // the end stays as it is.
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  // One escape gives one byte, and a character such as "é" needs two ("%C3%A9"). The UTF-8 check
  // therefore has to wait until the whole name is decoded.
  return Text::SanitizeUtf8(out);
}

// nearbyint follows the current rounding mode; in the default mode halves go to the even
// neighbour, so 2.5 gives 2 and 3.5 gives 4.
double RoundHalfEven(double value) {
  return std::nearbyint(value);
}

// Clamps before the cast, because converting a double outside T's range is undefined behaviour.
// Inside the range the fraction is cut off: -7.9 gives -7. The value must not be NaN, which would
// pass both comparisons and reach the cast.
template <typename T>
T Saturate(double value) {
  // Compared as doubles: the largest value of T rounds up to 2^(bits-1) as a double.
  if (value >= -static_cast<double>(std::numeric_limits<T>::min())) {
    return std::numeric_limits<T>::max();
  }
  if (value <= static_cast<double>(std::numeric_limits<T>::min())) {
    return std::numeric_limits<T>::min();
  }
  return static_cast<T>(std::trunc(value));
}

// The pointer looks into the row, so it holds only while the row exists and the entry stays in it.
const std::string* Value(const WikimediaPoiSource::Row& row, std::string_view name) {
  const auto found = row.find(name);
  return found == row.end() ? nullptr : &found->second;
}

// The item id of a detail row; every row carries "item".
std::string_view RowItem(const WikimediaPoiSource::Row& row) {
  const std::string* item = Value(row, "item");
  // A detail row without an item fails the whole call, unlike in a search, where the Recorder just
  // skips such a row.
  if (item == nullptr) {
    throw PoiSourceError(PacedError{PacedErrorKind::Network, 0, "unreadable answer: no item"});
  }
  return WikimediaPoiSource::LastSegment(*item);
}

std::string TextOf(const JsonObject& object, std::string_view name, bool required) {
  const JsonValue* value = object.Find(name);
  if (value == nullptr || !value->IsString()) {
    if (!required) return {};
    throw PoiSourceError(
        PacedError{PacedErrorKind::Network, 0, "unreadable answer: no " + std::string(name)});
  }
  return value->AsString();
}

}  // namespace

// A missing and an empty endpoint both mean the default. The address is checked before the client
// and the lanes are made, so a bad setting stops construction with an error that names its key.
WikimediaPoiSource::WikimediaPoiSource(std::shared_ptr<IHttpTransport> transport, Clock& clock,
                                       WikimediaHttp& http,
                                       const std::optional<std::string>& endpoint,
                                       const std::optional<std::string>& contact, Logger logger)
    : endpoint_(endpoint && !endpoint->empty() ? *endpoint : std::string(DefaultEndpoint)),
      extracts_(http.Wikipedia()),
      log_(std::move(logger)) {
  const std::string origin = Origin(endpoint_);
  if (origin.empty()) {
    throw std::invalid_argument(std::string(EndpointKey) +
                                " must be an absolute http or https address");
  }
  client_ = std::make_shared<const HttpClient>(
      std::move(transport),
      HttpClientOptions{std::chrono::duration_cast<std::chrono::milliseconds>(Timeout),
                        WikimediaHttp::UserAgent(contact)});
  // Both lanes use the same client, pace and single allowed origin. They have no shared budget,
  // and they report to the host watch of the other services' lanes.
  const auto lane = [&] {
    return std::make_unique<PacedHttp>(
        client_, clock,
        PacedHttp::Options{QueryInterval, std::nullopt, std::nullopt, nullptr,
                           std::vector<std::string>{origin}, http.Watch()},
        log_);
  };
  normal_ = lane();
  priority_ = lane();
}

// Pairs a label's language code with the key its text is stored under; the two differ only for
// "zh-hant", kept as "zht". The codes must be lower case, because ParsePairs lowers what it reads
// before it searches here.
const std::vector<std::pair<std::string, std::string>>& WikimediaPoiSource::LabelLanguages() {
  static const auto table = [] {
    std::vector<std::pair<std::string, std::string>> map;
    for (const auto code :
         {"ar", "bn", "de", "el", "en", "es", "fa", "fr", "he", "hi", "hu", "id", "it",
          "ja", "ko", "nl", "pl", "pt", "ru", "sv", "tr", "uk", "ur", "vi", "zh"}) {
      map.emplace_back(code, code);
    }
    map.emplace_back("zh-hant", "zht");
    map.emplace_back("mul", "mul");
    return map;
  }();
  return table;
}

// The label keys without "zht" and "mul", which do not name a Wikipedia of their own. TitlesQuery
// and Extracts put these keys into host names, so an entry here must be a real subdomain.
const std::vector<std::string>& WikimediaPoiSource::WikiLanguages() {
  static const auto list = [] {
    std::vector<std::string> out;
    for (const auto& [code, key] : LabelLanguages()) {
      if (key != "zht" && key != "mul") out.push_back(key);
    }
    return out;
  }();
  return list;
}

// The order decides: Classify settles on the first row that shares a class with the item. An item
// with both Q8072 and Q8502 is a volcano because that row stands before mountain. Moving a row can
// change the type of existing places.
const std::vector<WikimediaPoiSource::TypeRow>& WikimediaPoiSource::Types() {
  static const std::vector<TypeRow> rows = {
      {"castle", {"Q23413"}, 15},
      {"palace", {"Q16560"}, 15},
      {"cathedral", {"Q2977"}, 15},
      {"monastery", {"Q44613"}, 15},
      {"church", {"Q16970", "Q120560"}, 18},
      {"mosque", {"Q32815"}, 15},
      {"temple", {"Q44539"}, 15},
      {"fortress", {"Q57821"}, 15},
      {"archaeological-site", {"Q839954"}, 12},
      {"memorial", {"Q5003624"}, 15},
      {"monument", {"Q4989906"}, 15},
      {"museum", {"Q33506"}, 18},
      {"skyscraper", {"Q11303"}, 20},
      {"tower", {"Q12518"}, 15},
      {"lighthouse", {"Q39715"}, 15},
      {"bridge", {"Q12280"}, 20},
      {"dam", {"Q12323"}, 15},
      {"landmark", {"Q2319498"}, 20},
      {"historic-site", {"Q1081138", "Q15661340"}, 18},
      {"volcano", {"Q8072", "Q169358", "Q190869", "Q1197120", "Q212057"}, 6},
      {"mountain", {"Q8502", "Q207326"}, 12},
      {"mountain-range", {"Q46831"}, 15},
      {"glacier", {"Q35666"}, 10},
      {"desert", {"Q8514"}, 8},
      {"lake", {"Q23397", "Q131681"}, 18},
      {"river", {"Q4022"}, 30},
      {"waterfall", {"Q34038"}, 12},
      {"canyon", {"Q150784"}, 10},
      {"island", {"Q23442", "Q33837"}, 22},
      {"peninsula", {"Q34763", "Q185113"}, 20},
      {"sea", {"Q165", "Q39594", "Q37901"}, 25},
      {"national-park", {"Q46169"}, 10},
  };
  return rows;
}

// The queries apply these only to the branch that matches the type table. Q486972 is also what the
// city branch of CandidateQuery looks for, so a settlement can still arrive there but not as a
// castle or a museum.
const std::vector<std::string_view>& WikimediaPoiSource::ExcludedClasses() {
  static const std::vector<std::string_view> ids = {"Q486972", "Q852190"};
  return ids;
}

// Both ids are also in the "sea" row of Types, so they add a mark to a sea and do not decide its
// type. An item with only Q165 is a sea that is not narrow.
const std::vector<std::string_view>& WikimediaPoiSource::NarrowSeaClasses() {
  static const std::vector<std::string_view> ids = {"Q37901", "Q39594"};
  return ids;
}

// Query puts this block before each text, which is why the query builders can use short names such
// as wdt: without declaring them. The addresses are identifiers that must match letter for letter;
// a change from http to https would make them name something else.
const std::string& WikimediaPoiSource::PrefixBlock() {
  static const std::string block = [] {
    const std::pair<const char*, const char*> prefixes[] = {
        {"wd", "http://www.wikidata.org/entity/"},
        {"wdt", "http://www.wikidata.org/prop/direct/"},
        {"wikibase", "http://wikiba.se/ontology#"},
        {"p", "http://www.wikidata.org/prop/"},
        {"ps", "http://www.wikidata.org/prop/statement/"},
        {"psn", "http://www.wikidata.org/prop/statement/value-normalized/"},
        {"pq", "http://www.wikidata.org/prop/qualifier/"},
        {"rdfs", "http://www.w3.org/2000/01/rdf-schema#"},
        {"schema", "http://schema.org/"},
        {"geo", "http://www.opengis.net/ont/geosparql#"},
        {"geof", "http://www.opengis.net/def/function/geosparql/"},
    };
    std::string out;
    for (const auto& [name, address] : prefixes) {
      out += "PREFIX ";
      out += name;
      out += ": <";
      out += address;
      out += ">";
      out += CrLf;
    }
    return out;
  }();
  return block;
}

std::vector<WikimediaPoiSource::Row> WikimediaPoiSource::Query(std::string_view text,
                                                               std::stop_token stop) {
  // The lane is picked once per query from the current priority setting, so one search can use
  // both lanes if that setting changes between its queries.
  PacedHttp& lane = PacedHttp::Priority() ? *priority_ : *normal_;
  const std::string body = PrefixBlock() + std::string(text);
  PacedResult result = lane.Send(
      [&] {
        // The request is built inside a callback, so the lane can have a fresh one when it needs
        // it. The callback refers to body, which lives until Send has returned.
        HttpRequest request = HttpRequest::PostForm(endpoint_, {{"query", body}});
        request.MaxResponseBytes = MaxAnswerBytes;
        return request;
      },
      std::string(Accept), stop);
  if (!result.Ok()) throw PoiSourceError(result.Error());
  auto read = detail::SparqlRowReader::ReadCapped(result.Response().Body);
  // The body is no longer needed: free it before the rows are turned into places.
  result.Response().Body = std::string();
  // A cut answer is not an error: the rows read up to the cap are used, and the log tells that
  // places may be missing.
  if (read.Capped) {
    log_.Warn("Wikidata answer cut at {Rows} rows ({MaxRows} rows or {MaxValues} values at most)",
              read.Rows.size(), detail::SparqlRowReader::MaxRows,
              detail::SparqlRowReader::MaxValues);
  }
  // The move is needed because Rows is a member of a local, and a plain return would copy all
  // rows.
  return std::move(read.Rows);
}

std::vector<WikimediaPoiSource::Row> WikimediaPoiSource::ReadRows(std::string_view body) {
  return detail::SparqlRowReader::Read(body);
}

std::vector<std::string> WikimediaPoiSource::RouteWkt(const std::vector<sim::LatLon>& route) {
  if (route.empty()) return {};
  if (route.size() == 1) return {ClosePiece(route)};
  // First the route is made dense. A leg is divided into steps of at most about 100 km along the
  // great circle, so that the line written as text stays close to the path flown. A leg of 250 km
  // gives ceil(2.5) = 3 steps.
  std::vector<sim::LatLon> dense{route[0]};
  for (std::size_t i = 1; i < route.size(); ++i) {
    const auto& a = route[i - 1];
    const auto& b = route[i];
    const double steps = std::ceil(sim::Geo::DistanceKm(a.Lat, a.Lon, b.Lat, b.Lon) / 100.0);
    // Clamped while still a double, since casting an infinite or huge value is undefined. Two
    // equal points give 0 steps, raised to 1, so the end of the leg is still added.
    const auto n = static_cast<std::int64_t>(
        std::clamp(std::isfinite(steps) ? steps : 1.0, 1.0,
                   static_cast<double>(std::numeric_limits<std::int32_t>::max())));
    // Starts at 1 because the leg's first point is already in the list, as the start of the route
    // or the end of the leg before.
    for (std::int64_t k = 1; k <= n; ++k) {
      dense.push_back(sim::Geo::Intermediate(a.Lat, a.Lon, b.Lat, b.Lon,
                                             static_cast<double>(k) / static_cast<double>(n)));
    }
  }
  std::vector<std::string> pieces;
  std::vector<sim::LatLon> piece{dense[0]};
  double length = 0;
  for (std::size_t i = 1; i < dense.size(); ++i) {
    const auto& previous = dense[i - 1];
    const auto& point = dense[i];
    // A jump of more than 180 degrees means the step crosses the antimeridian: from 179.5 to
    // -179.5 the difference is 359. Drawn as one line it would run round the whole globe, so the
    // piece ends before the step and the next begins after it.
    if (std::abs(point.Lon - previous.Lon) > 180) {
      pieces.push_back(ClosePiece(piece));
      piece = {point};
      length = 0;
      continue;
    }
    piece.push_back(point);
    length += sim::Geo::DistanceKm(previous.Lat, previous.Lon, point.Lat, point.Lon);
    // Long routes are cut at about 3000 km, which gives one query per piece. The cut point belongs
    // to both pieces, so no gap opens between them. At the last point no cut is made, or a piece
    // of that one point would follow.
    if (length >= 3000 && i + 1 < dense.size()) {
      pieces.push_back(ClosePiece(piece));
      piece = {point};
      length = 0;
    }
  }
  // A piece holds at least one point at this stage, because each cut starts the next one with the
  // current point.
  pieces.push_back(ClosePiece(piece));
  return pieces;
}

std::string WikimediaPoiSource::FormatNumber(double value) {
  // At most five decimals, which for a latitude is about one metre. The namespace has to be
  // written out, as the member of the same name hides the free function.
  return aislewing::FormatNumber(value, "0.#####");
}

// Four branches bind ?cls: the type table, heritage sites, settlements of 30000 people or more,
// and anything with an IATA code. The last three bind one fixed class, so the rows have the same
// shape whatever branch they come from. An item that fits several branches comes back in several
// rows, which the Recorder joins again.
std::string WikimediaPoiSource::CandidateQuery(std::string_view geometry, double km) {
  return Lines({
      "SELECT ?item ?cls ?sl ?c WHERE {",
      "  {",
      "    VALUES ?cls { " + TypeClasses() + " }",
      "    ?item wdt:P31/wdt:P279* ?cls .",
      "    FILTER NOT EXISTS { VALUES ?ex { " + JoinClasses(ExcludedClasses()) +
          " } ?item wdt:P31/wdt:P279* ?ex . }",
      "  }",
      "  UNION { ?item wdt:P1435 wd:Q9259 . BIND(wd:Q9259 AS ?cls) }",
      "  UNION {",
      "    ?item wdt:P31/wdt:P279* wd:Q486972 ; wdt:P1082 ?pop . FILTER(?pop >= 30000)",
      "    BIND(wd:Q486972 AS ?cls)",
      "  }",
      "  UNION { ?item wdt:P238 ?iata . BIND(wd:Q1248784 AS ?cls) }",
      "  FILTER NOT EXISTS { ?item wdt:P576|wdt:P582 [] } # no former places: dissolved, "
      "demolished, or with an end date",
      "  ?item wikibase:sitelinks ?sl . FILTER(?sl >= " + std::to_string(SmallestMinimum()) + ")",
      "  ?item wdt:P625 ?c .",
      "  FILTER(geof:distance(?c, \"" + std::string(geometry) + "\"^^geo:wktLiteral) < " +
          FormatNumber(km) + ")",
      "}",
  });
}

std::string WikimediaPoiSource::CountryQuery(std::string_view cityId, bool byRegion, double lat,
                                             double lon, double km) {
  // By region, the query climbs from the city to the area directly below the country and takes
  // items inside it; P131* also allows zero steps, so a city that is itself such an area works.
  // Otherwise items of the whole country count, with the higher bar of 25 sitelinks instead of 15.
  const std::string scope =
      byRegion ? " wdt:P17 ?country ; wdt:P131* ?region . ?region wdt:P131 ?country .\n"
                 "  ?item wdt:P131+ ?region ; wikibase:sitelinks ?sl ."
               : " wdt:P17 ?country .\n  ?item wdt:P17 ?country ; wikibase:sitelinks ?sl .";
  // The distance filter keeps what lies farther than km from the point, the opposite of
  // CandidateQuery. LIMIT counts rows and not items, so an item with three classes uses up three
  // of the 600. cityId goes in unescaped, and the caller must have checked it.
  return Lines({
      "SELECT " + std::string(byRegion ? "?region " : "") + "?item ?cls ?sl ?c WHERE {",
      "  wd:" + std::string(cityId) + scope,
      "  FILTER(?sl >= " + std::string(byRegion ? "15" : "25") + ")",
      "  {",
      "    VALUES ?cls { " + TypeClasses() + " }",
      "    ?item wdt:P31/wdt:P279* ?cls .",
      "    FILTER NOT EXISTS { VALUES ?ex { " + JoinClasses(ExcludedClasses()) +
          " } ?item wdt:P31/wdt:P279* ?ex . }",
      "  }",
      "  UNION { ?item wdt:P1435 wd:Q9259 . BIND(wd:Q9259 AS ?cls) }",
      "  FILTER NOT EXISTS { ?item wdt:P576|wdt:P582 [] }",
      "  ?item wdt:P625 ?c .",
      "  FILTER(geof:distance(?c, \"POINT(" + FormatNumber(lon) + " " + FormatNumber(lat) +
          ")\"^^geo:wktLiteral) > " + FormatNumber(km) + ")",
      "}",
      "ORDER BY DESC(?sl) LIMIT 600",
  });
}

std::vector<PoiCandidate> WikimediaPoiSource::Candidates(const std::vector<sim::LatLon>& route,
                                                         double km, std::stop_token stop) {
  // One Recorder serves all pieces. Neighbouring pieces can share a point, and a place near it
  // comes back from both queries but must become one candidate.
  Recorder recorder;
  for (const auto& piece : RouteWkt(route)) {
    for (const auto& row : Query(CandidateQuery(piece, km), stop)) recorder.Add(row);
  }
  std::vector<PoiCandidate> candidates;
  for (const auto& item : recorder.Items()) {
    const auto kind = Classify(item.Classes, item.Sitelinks);
    // Items below the bar of their type are dropped here; the query could only apply the lowest
    // bar of all.
    if (!kind) continue;
    candidates.push_back(PoiCandidate{
        item.Id, kind->Type, item.Point.Lat, item.Point.Lon, item.Sitelinks, kind->Heritage,
        kind->Type == "sea" && HasAny(item.Classes, NarrowSeaClasses())});
  }
  return candidates;
}

std::pair<std::optional<std::string>, std::vector<PoiCandidate>>
WikimediaPoiSource::CountryCandidates(const std::string& cityId, bool byRegion, double lat,
                                      double lon, double km, std::stop_token stop) {
  // The id becomes part of the query text, so anything but "Q" and digits ends the call with an
  // empty result and no request.
  if (!SharedPatterns::Item().IsMatch(cityId)) return {std::nullopt, {}};
  Recorder recorder;
  std::vector<std::pair<std::string, int>> regions;  // in the order first counted
  for (const auto& row : Query(CountryQuery(cityId, byRegion, lat, lon, km), stop)) {
    // Tested before the region is counted, so that a row which cannot give a place does not add to
    // its region either.
    if (!row.contains("item") || !row.contains("cls")) continue;
    if (const auto region = row.find("region"); region != row.end()) {
      const std::string_view id = LastSegment(region->second);
      auto counted = std::find_if(regions.begin(), regions.end(),
                                  [&](const auto& entry) { return entry.first == id; });
      if (counted == regions.end()) {
        regions.emplace_back(std::string(id), 1);
      } else {
        // Rows are counted, not places: an item with two classes counts twice for its region.
        ++counted->second;
      }
    }
    recorder.Add(row);
  }
  std::vector<PoiCandidate> candidates;
  for (const auto& item : recorder.Items()) {
    const auto kind = Classify(item.Classes, item.Sitelinks);
    if (!kind || kind->Type == "city" || kind->Type == "airport") continue;
    candidates.push_back(PoiCandidate{item.Id, kind->Type, item.Point.Lat, item.Point.Lon,
                                      item.Sitelinks, kind->Heritage, false});
  }
  // A stable sort keeps items with equal sitelinks in the order the answer gave them.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const auto& a, const auto& b) { return a.Sitelinks > b.Sitelinks; });
  std::optional<std::string> best;
  int most = 0;
  for (const auto& [id, count] : regions) {
    // The strict comparison gives a tie to the region seen first: counts of 3 and 3 pick the
    // earlier one. Without any region in the rows, best stays empty.
    if (count > most) {
      most = count;
      best = id;
    }
  }
  return {best, std::move(candidates)};
}

// Airport is tried before city, and both before the type table, so an airport with a museum class
// stays an airport. One that misses the airport bar can still get a type from the table.
std::optional<WikimediaPoiSource::Classification> WikimediaPoiSource::Classify(
    const std::set<std::string, std::less<>>& classes, std::int32_t sitelinks) {
  const bool heritage = classes.contains(Heritage) && sitelinks > 7;
  if (classes.contains(AirportClass) && sitelinks > 14) return Classification{"airport", heritage};
  if (classes.contains(CityClass) && sitelinks >= 20) return Classification{"city", heritage};
  for (const auto& row : Types()) {
    if (!HasAny(classes, row.Classes)) continue;
    if (sitelinks >= row.MinSitelinks) return Classification{std::string(row.Type), heritage};
    // The first matching row is final even when its bar is missed; later rows are not tried. A
    // castle with 10 sitelinks misses its 15 and leaves the loop, then becomes "unesco" if it has
    // the heritage class and nothing otherwise.
    break;
  }
  if (heritage) return Classification{"unesco", true};
  return std::nullopt;
}

std::optional<sim::LatLon> WikimediaPoiSource::TryParsePoint(const std::string* text) {
  if (text == nullptr) return std::nullopt;
  const auto open = text->find('(');
  const auto close = text->find(')');
  // The order is checked as well, because the length taken below would wrap round if the closing
  // bracket came first.
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  std::vector<std::string> parts;
  const std::string inner = text->substr(open + 1, close - open - 1);
  std::size_t at = 0;
  while (at < inner.size()) {
    const auto space = inner.find(' ', at);
    const auto end = space == std::string::npos ? inner.size() : space;
    // Empty parts are skipped, so several spaces in a row act as one.
    if (end > at) parts.push_back(inner.substr(at, end - at));
    at = end + 1;
  }
  // Exactly two numbers are accepted, so a point with a height is refused.
  if (parts.size() != 2) return std::nullopt;
  const Row row{{"lon", parts[0]}, {"lat", parts[1]}};
  const auto lon = TryGetDouble(row, "lon");
  const auto lat = TryGetDouble(row, "lat");
  // "Point(13.4 52.5)" gives latitude 52.5 and longitude 13.4. The limits themselves, 90 and 180,
  // are still valid.
  if (!lon || !lat || std::abs(*lat) > 90 || std::abs(*lon) > 180) return std::nullopt;
  return sim::LatLon{*lat, *lon};
}

// Reads a whole number with an optional sign. Missing, malformed and oversized text all give 0,
// which callers cannot tell from a real 0; for sitelinks that simply means the lowest rank.
std::int32_t WikimediaPoiSource::ParseInt(const std::string* text) {
  if (text == nullptr) return 0;
  std::string_view digits = Text::Trim(*text);
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // from_chars would accept a minus sign itself, so without this test "--5" would be read as 5.
  if (digits.empty() || digits[0] < '0' || digits[0] > '9') return 0;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The whole text must be used up: "12.0" and "12 km" give 0 instead of 12.
  if (error != std::errc() || end != digits.data() + digits.size()) return 0;
  if (negative) value = -value;
  // Read as 64 bits first, so that the range can be tested after the sign is applied and
  // -2147483648 still fits.
  if (value < std::numeric_limits<std::int32_t>::min() ||
      value > std::numeric_limits<std::int32_t>::max()) {
    return 0;
  }
  return static_cast<std::int32_t>(value);
}

std::optional<double> WikimediaPoiSource::TryGetDouble(const Row& row, std::string_view name) {
  const auto found = row.find(name);
  if (found == row.end()) return std::nullopt;
  return ParseFiniteNumber(found->second);
}

// "a/b/Q42" gives "Q42", text without a slash comes back whole, and a slash at the end gives an
// empty view. The result points into the argument and must not outlive it.
std::string_view WikimediaPoiSource::LastSegment(std::string_view text) {
  const auto slash = text.rfind('/');
  return slash == std::string_view::npos ? text : text.substr(slash + 1);
}

bool WikimediaPoiSource::IsItemId(std::string_view id) {
  // The size test comes first because "Q" alone has no digit to search and would otherwise pass.
  return id.size() > 1 && id[0] == 'Q' &&
         id.find_first_not_of("0123456789", 1) == std::string_view::npos;
}

// Tells whether the mark at byte index ends a sentence; index must be the first byte of a code
// point. Summary calls it for each character it passes.
bool WikimediaPoiSource::IsSentenceEnd(std::string_view text, std::size_t index) {
  if (index >= text.size()) return false;
  std::size_t pos = index;
  const char32_t c = Text::DecodeUtf8(text, pos);
  // These marks end a sentence whatever follows, since the scripts that use them may put no space
  // after it.
  if (c == U'\u0964' || c == U'\u3002' || c == U'\uFF01' || c == U'\uFF1F') return true;
  if (c != U'!' && c != U'.' && c != U'?') return false;
  if (pos < text.size()) {
    // "3.5" and "example.org" fail here, because no space follows the dot. A mark at the very end
    // of the text passes.
    if (text[pos] != ' ') return false;
    std::size_t after = pos + 1;
    // A small letter after the space means the sentence goes on, as in "approx. half".
    if (after < text.size() &&
        u_charType(static_cast<UChar32>(Text::DecodeUtf8(text, after))) == U_LOWERCASE_LETTER) {
      return false;
    }
  }
  if (c != U'.') return true;
  int run = 0;
  bool allUpper = true;
  std::size_t end = index;
  // Counts the letters directly before the dot and stops at four, because longer words are all
  // treated the same.
  while (end > 0 && run < 4) {
    std::size_t start = 0;
    const char32_t letter = PreviousCodePoint(text, end, start);
    if (!IsLetter(letter)) break;
    ++run;
    allUpper = allUpper && u_charType(static_cast<UChar32>(letter)) == U_UPPERCASE_LETTER;
    end = start;
  }
  // One letter is taken for an initial, as in "J. Smith". Two or three end a sentence only when
  // all are capitals: "USA." does, "St." does not. No letter at all, as in "1990.", or four and
  // more count as an end.
  if (run == 1) return false;
  if (run == 2 || run == 3) return allUpper;
  return true;
}

// Grouping gives one row per item, and each OPTIONAL keeps the item when that fact is missing. The
// psn: values are normalised to base units, so elevation and length arrive in metres and area in
// square metres, which ParseFacts relies on. Several countries give a list such as "DE,FR".
std::string WikimediaPoiSource::FactsQuery(std::string_view items) {
  return Lines({
      "SELECT ?item (MAX(?po) AS ?pop) (MAX(?el) AS ?elev) (MAX(?ar) AS ?area) (MAX(?le) AS ?len) "
      "(GROUP_CONCAT(DISTINCT ?is; separator=\",\") AS ?iso)",
      "       (SAMPLE(?ia) AS ?iata) (MAX(?cp) AS ?capital) (MIN(YEAR(?inscribed)) AS ?whs) WHERE "
      "{",
      "  VALUES ?item { " + std::string(items) + " }",
      "  OPTIONAL { ?item wdt:P1082 ?po }",
      "  OPTIONAL { ?item p:P2044/psn:P2044/wikibase:quantityAmount ?el }",
      "  OPTIONAL { ?item p:P2046/psn:P2046/wikibase:quantityAmount ?ar }",
      "  OPTIONAL { ?item p:P2043/psn:P2043/wikibase:quantityAmount ?le }",
      "  OPTIONAL { ?item wdt:P17/wdt:P297 ?is }",
      "  OPTIONAL { ?item wdt:P238 ?ia }",
      "  OPTIONAL { ?country wdt:P36 ?item ; wdt:P31 wd:Q3624078 . BIND(1 AS ?cp) }",
      "  OPTIONAL { ?item p:P1435 ?h . ?h ps:P1435 wd:Q9259 . OPTIONAL { ?h pq:P580 ?inscribed } }",
      "} GROUP BY ?item",
  });
}

// Packs the labels of an item into one value of "code=label" pairs with tabs between them, so an
// item takes one row instead of one per language. ParsePairs takes the value apart again.
std::string WikimediaPoiSource::NamesQuery(std::string_view items) {
  std::string languages;
  for (const auto& [code, key] : LabelLanguages()) {
    if (!languages.empty()) languages += ", ";
    languages += "\"" + code + "\"";
  }
  return Lines({
      "SELECT ?item (GROUP_CONCAT(?kv; separator=\"\\t\") AS ?names) WHERE {",
      "  VALUES ?item { " + std::string(items) + " }",
      "  ?item rdfs:label ?l .",
      "  FILTER(LANG(?l) IN (" + languages + "))",
      "  BIND(CONCAT(LANG(?l), \"=\", STR(?l)) AS ?kv)",
      "} GROUP BY ?item",
  });
}

// Each site is listed with its code, so the pairs already carry the key they are stored under.
// Details therefore passes no key table to ParsePairs for titles.
std::string WikimediaPoiSource::TitlesQuery(std::string_view items) {
  std::string sites;
  for (const auto& code : WikiLanguages()) {
    if (!sites.empty()) sites += ' ';
    sites += "(<https://" + code + ".wikipedia.org/> \"" + code + "\")";
  }
  return Lines({
      "SELECT ?item (GROUP_CONCAT(?kv; separator=\"\\t\") AS ?titles) WHERE {",
      "  VALUES ?item { " + std::string(items) + " }",
      "  VALUES (?site ?code) { " + sites + " }",
      "  ?article schema:about ?item ; schema:isPartOf ?site ; schema:name ?t .",
      "  BIND(CONCAT(?code, \"=\", STR(?t)) AS ?kv)",
      "} GROUP BY ?item",
  });
}

// The digit before "=" is the rank that ParseImages sorts by, and "c" marks a category name
// instead of a file. A new kind of image needs a mark that sorts in its proper place.
std::string WikimediaPoiSource::ImagesQuery(std::string_view items) {
  return Lines({
      "SELECT ?item (GROUP_CONCAT(?kv; separator=\"\\t\") AS ?images) WHERE {",
      "  VALUES ?item { " + std::string(items) + " }",
      "  { ?item wdt:P18 ?f . BIND(\"1\" AS ?k) }",
      "  UNION { ?item wdt:P8592 ?f . BIND(\"2\" AS ?k) }",
      "  UNION { ?item wdt:P373 ?f . BIND(\"c\" AS ?k) }",
      "  BIND(CONCAT(?k, \"=\", STR(?f)) AS ?kv)",
      "} GROUP BY ?item",
  });
}

// If an airport serves several places, the one with the most sitelinks is taken. The code is
// placed between quotes unescaped, so PlaceServed checks its form first.
std::string WikimediaPoiSource::PlaceServedQuery(std::string_view icao) {
  return Lines({
      "SELECT ?place ?sl ?c WHERE {",
      "  ?airport wdt:P239 \"" + std::string(icao) + "\" ; wdt:P931 ?place .",
      "  ?place wikibase:sitelinks ?sl ; wdt:P625 ?c .",
      "} ORDER BY DESC(?sl) LIMIT 1",
  });
}

// Looks for pictures of well-known places inside the given one. Volcano classes are left out,
// though a volcano that also has another listed class can still match. Grouping by image gives a
// picture once even when several items or classes lead to it.
std::string WikimediaPoiSource::LandmarkImagesQuery(std::string_view placeId) {
  std::vector<std::string_view> classes;
  for (const auto& row : Types()) {
    if (row.Type != "volcano")
      classes.insert(classes.end(), row.Classes.begin(), row.Classes.end());
  }
  return Lines({
      "SELECT ?img (MAX(?sl) AS ?best) WHERE {",
      "  VALUES ?cls { " + JoinClasses(classes) + " }",
      "  ?item wdt:P131+ wd:" + std::string(placeId) +
          " ; wikibase:sitelinks ?sl ; wdt:P18 ?img ; wdt:P31/wdt:P279* ?cls .",
      "  FILTER(?sl >= 15)",
      "} GROUP BY ?img ORDER BY DESC(?best) LIMIT 8",
  });
}

PoiTexts WikimediaPoiSource::ParsePairs(
    const std::string* text, const std::vector<std::pair<std::string, std::string>>* keys) {
  PoiTexts out;
  if (text == nullptr || text->empty()) return out;
  std::size_t at = 0;
  // The limit includes the size itself, so the last part is read too; after it, `at` is set one
  // past the size to end the loop.
  while (at <= text->size()) {
    const auto tab = text->find('\t', at);
    const std::string_view part =
        std::string_view(*text).substr(at, (tab == std::string::npos ? text->size() : tab) - at);
    at = tab == std::string::npos ? text->size() + 1 : tab + 1;
    const auto equals = part.find('=');
    // Only the first "=" splits, so "en=E=mc2" keeps "E=mc2" as its value. Parts without a key,
    // without a value or without "=" are skipped.
    if (equals == std::string_view::npos || equals == 0 || equals + 1 == part.size()) continue;
    std::string key = Text::ToLowerInvariant(part.substr(0, equals));
    if (keys != nullptr) {
      const auto mapped = std::find_if(keys->begin(), keys->end(),
                                       [&](const auto& entry) { return entry.first == key; });
      // With a key table, languages missing from it are dropped; without one, the lowered code is
      // the key itself.
      if (mapped == keys->end()) continue;
      key = mapped->second;
    }
    // The first text for a key wins, which matters when two codes lead to the same key.
    if (!out.contains(key))
      out.InsertOrAssign(std::move(key), std::string(part.substr(equals + 1)));
  }
  return out;
}

std::pair<std::vector<std::string>, std::optional<std::string>> WikimediaPoiSource::ParseImages(
    const std::string* text) {
  std::optional<std::string> category;
  std::vector<std::pair<std::string, char>> kept;
  const std::string_view all = text == nullptr ? std::string_view() : std::string_view(*text);
  std::size_t at = 0;
  while (at < all.size()) {
    const auto tab = all.find('\t', at);
    const std::string_view part =
        all.substr(at, (tab == std::string::npos ? all.size() : tab) - at);
    at = tab == std::string::npos ? all.size() : tab + 1;
    // A usable part has a one-character mark, "=" and at least one more character; this also keeps
    // the reads of part[0] and part[1] in range.
    if (part.size() <= 2 || part[1] != '=') continue;
    const char kind = part[0];
    const std::string_view value = part.substr(2);
    if (kind == 'c') {
      if (!category) category = std::string(value);
      continue;
    }
    // The last segment is taken before decoding, so an escaped slash inside a file name does not
    // cut it. "x/Old_Town%21.jpg" becomes "Old Town!.jpg".
    std::string name = PercentDecode(LastSegment(value));
    std::replace(name.begin(), name.end(), '_', ' ');
    // Compared after decoding, so two spellings of one file count as the same. The first one
    // stays, with the rank it came with.
    if (name.empty() || std::any_of(kept.begin(), kept.end(),
                                    [&](const auto& entry) { return entry.first == name; })) {
      continue;
    }
    kept.emplace_back(std::move(name), kind);
  }
  // "1" sorts before "2", and within a rank the order of the answer is kept, so the first name is
  // the preferred picture.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const auto& a, const auto& b) { return a.second < b.second; });
  std::vector<std::string> names;
  for (auto& [name, kind] : kept) names.push_back(std::move(name));
  return {std::move(names), std::move(category)};
}

std::optional<PoiFacts> WikimediaPoiSource::ParseFacts(const Row& row) {
  PoiFacts facts;
  if (const auto pop = TryGetDouble(row, "pop")) facts.Population = Saturate<std::int64_t>(*pop);
  if (const auto elev = TryGetDouble(row, "elev")) facts.ElevationM = RoundHalfEven(*elev);
  if (const auto area = TryGetDouble(row, "area")) {
    const double km2 = *area / 1'000'000;
    // Square kilometres with one decimal: 1,234,567 square metres are 1.234567, then 12 after
    // scaling and rounding, and 1.2 at the end. From 1e16 on a double has no decimals left to
    // round, so the value is kept.
    facts.AreaKm2 = std::abs(km2) < 1e16 ? RoundHalfEven(km2 * 10) / 10 : km2;
  }
  if (const auto len = TryGetDouble(row, "len")) facts.LengthKm = RoundHalfEven(*len / 1000);
  if (const auto whs = TryGetDouble(row, "whs")) facts.UnescoYear = Saturate<std::int32_t>(*whs);
  // A row without a single readable fact gives nothing, so a place does not carry an empty record.
  if (facts == PoiFacts{}) return std::nullopt;
  return facts;
}

// Collects the answers of all batches in maps by item id and only then builds the places, in the
// order of the candidates. The result may be shorter than the input. If any query fails, the call
// throws and returns no places.
std::vector<Poi> WikimediaPoiSource::Details(const std::vector<PoiCandidate>& candidates,
                                             std::stop_token stop) {
  constexpr std::size_t BatchSize = 400;
  std::unordered_map<std::string, Row> facts;
  std::unordered_map<std::string, PoiTexts> names;
  std::unordered_map<std::string, PoiTexts> titles;
  std::unordered_map<std::string, std::pair<std::vector<std::string>, std::optional<std::string>>>
      images;
  // 900 candidates make batches of 400, 400 and 100, each with four queries, so 12 requests in
  // all.
  for (std::size_t from = 0; from < candidates.size(); from += BatchSize) {
    std::string items;
    for (std::size_t i = from; i < std::min(candidates.size(), from + BatchSize); ++i) {
      if (!items.empty()) items += ' ';
      items += "wd:" + candidates[i].Id;
    }
    // An id that is not an item id is skipped: it would break the whole batch's query.
    for (auto& row : Query(FactsQuery(items), stop)) {
      // The id is copied out first: RowItem returns a view into the row, and the row is moved on
      // the next line.
      const std::string id(RowItem(row));
      if (IsItemId(id)) facts.insert_or_assign(id, std::move(row));
    }
    for (const auto& row : Query(NamesQuery(items), stop)) {
      const std::string id(RowItem(row));
      if (IsItemId(id))
        names.insert_or_assign(id, ParsePairs(Value(row, "names"), &LabelLanguages()));
    }
    for (const auto& row : Query(TitlesQuery(items), stop)) {
      const std::string id(RowItem(row));
      if (IsItemId(id)) titles.insert_or_assign(id, ParsePairs(Value(row, "titles"), nullptr));
    }
    for (const auto& row : Query(ImagesQuery(items), stop)) {
      const std::string id(RowItem(row));
      if (IsItemId(id)) images.insert_or_assign(id, ParseImages(Value(row, "images")));
    }
  }
  std::vector<Poi> pois;
  for (const auto& candidate : candidates) {
    const auto named = names.find(candidate.Id);
    // A place without a name in any listed language cannot be shown, so it is left out.
    if (named == names.end() || named->second.empty()) continue;
    const auto fact = facts.find(candidate.Id);
    const Row* row = fact == facts.end() ? nullptr : &fact->second;
    Poi poi;
    poi.Id = candidate.Id;
    poi.Lat = candidate.Lat;
    poi.Lon = candidate.Lon;
    poi.Sitelinks = candidate.Sitelinks;
    poi.Narrow = candidate.Narrow;
    // Only a candidate typed as city can become a capital, so an airport or a castle never does,
    // whatever the facts say.
    poi.Type = candidate.Type == "city" && row != nullptr && Value(*row, "capital") != nullptr &&
                       *Value(*row, "capital") == "1"
                   ? "capital"
                   : candidate.Type;
    if (poi.Type == "airport" && row != nullptr && Value(*row, "iata") != nullptr) {
      poi.Iata = *Value(*row, "iata");
    }
    // Either source is enough: the class seen in the search, or an inscription year found in the
    // facts.
    poi.Unesco = candidate.Unesco || (row != nullptr && row->contains("whs"));
    if (row != nullptr) poi.Facts = ParseFacts(*row);
    // A list such as "DE,FR" has five units and fails, so a place shared between countries gets no
    // country at all.
    if (row != nullptr && Value(*row, "iso") != nullptr &&
        Text::Utf16Length(*Value(*row, "iso")) == 2) {
      poi.Country = *Value(*row, "iso");
    }
    poi.Names = MakeShared(named->second);
    if (const auto title = titles.find(candidate.Id); title != titles.end()) {
      poi.Wikipedia = MakeShared(title->second);
    }
    if (const auto image = images.find(candidate.Id); image != images.end()) {
      if (!image->second.first.empty()) poi.Images = MakeShared(image->second.first);
      poi.CommonsCategory = image->second.second;
    }
    pois.push_back(std::move(poi));
  }
  return pois;
}

std::optional<Poi> WikimediaPoiSource::PlaceServed(const std::string& icao, std::stop_token stop) {
  // The code must have four capitals or digits, since it becomes part of the query text.
  if (!SharedPatterns::Icao().IsMatch(icao)) return std::nullopt;
  const auto rows = Query(PlaceServedQuery(icao), stop);
  if (rows.empty()) return std::nullopt;
  const auto point = TryParsePoint(Value(rows[0], "c"));
  if (!point) return std::nullopt;
  const std::string* place = Value(rows[0], "place");
  // A missing place gives an empty id, which the next test turns away along with any other value
  // that is not an item.
  const std::string id(place == nullptr ? std::string_view() : LastSegment(*place));
  if (!IsItemId(id)) return std::nullopt;
  // Type "city" is given without going through Classify, so a small town with few sitelinks is
  // accepted too, and Details can still raise it to capital.
  auto detailed = Details({PoiCandidate{id, "city", point->Lat, point->Lon,
                                        ParseInt(Value(rows[0], "sl")), false, false}},
                          stop);
  if (detailed.empty()) return std::nullopt;
  Poi poi = std::move(detailed[0]);
  std::vector<std::string> all;
  // The place's own pictures come first, so the limit below cuts landmarks before them.
  if (poi.Images) all = *poi.Images;
  for (const auto& row : Query(LandmarkImagesQuery(id), stop)) {
    const std::string* img = Value(row, "img");
    // The mark "1=" lets ParseImages turn the address into a file name as for any other image. A
    // missing address leaves just the mark, which it skips.
    const std::string value = "1=" + (img == nullptr ? std::string() : *img);
    auto [files, category] = ParseImages(&value);
    if (!files.empty()) all.push_back(std::move(files[0]));
  }
  std::vector<std::string> unique;
  for (auto& name : all) {
    // At most 12 different names are kept. A landmark's picture may also be the place's own, so
    // repeats are dropped here as well.
    if (unique.size() == 12) break;
    if (std::find(unique.begin(), unique.end(), name) == unique.end())
      unique.push_back(std::move(name));
  }
  poi.Images = MakeShared(std::move(unique));
  return poi;
}

std::map<std::string, std::string> WikimediaPoiSource::Extracts(
    const std::string& language, const std::vector<std::string>& titles, std::stop_token stop) {
  std::map<std::string, std::string> result;
  const auto& wikis = WikiLanguages();
  // The language becomes part of the host name, so only listed ones are used; another gives an
  // empty result without a request.
  if (std::find(wikis.begin(), wikis.end(), language) == wikis.end()) return result;
  const std::string address = "https://" + language + ".wikipedia.org/w/api.php";
  std::vector<std::string> unique;
  for (const auto& title : titles) {
    // Repeats are removed before batching, so they do not take up room in a request; the order of
    // the rest is kept.
    if (std::find(unique.begin(), unique.end(), title) == unique.end()) unique.push_back(title);
  }
  constexpr std::size_t BatchSize = 5;
  for (std::size_t from = 0; from < unique.size(); from += BatchSize) {
    std::string joined;
    for (std::size_t i = from; i < std::min(unique.size(), from + BatchSize); ++i) {
      // The bar is the API's separator between titles. Twelve titles make three requests, with 5,
      // 5 and 2 titles.
      if (i > from) joined += '|';
      joined += unique[i];
    }
    PacedResult answer = extracts_.Send(
        [&] {
          HttpRequest request = HttpRequest::PostForm(address, {{"action", "query"},
                                                                {"format", "json"},
                                                                {"formatversion", "2"},
                                                                {"prop", "extracts"},
                                                                {"exintro", "1"},
                                                                {"explaintext", "1"},
                                                                {"exlimit", "20"},
                                                                {"redirects", "1"},
                                                                {"maxlag", "5"},
                                                                {"titles", joined}});
          request.MaxResponseBytes = MaxExtractBytes;
          return request;
        },
        std::nullopt, stop);
    // One failed batch ends the call, and the summaries of earlier batches are not returned.
    if (!answer.Ok()) throw PoiSourceError(answer.Error());
    for (auto& [title, summary] : ReadExtracts(answer.Response().Body)) {
      result.insert_or_assign(title, std::move(summary));
    }
  }
  return result;
}

// Maps each title, as the caller wrote it, to its summary. Text that is not JSON throws, while an
// answer without a query object or a page list gives an empty map. Pages without a usable extract
// are simply absent.
std::map<std::string, std::string> WikimediaPoiSource::ReadExtracts(std::string_view body) {
  std::map<std::string, std::string> result;
  JsonValue root;
  try {
    root = JsonReader::Parse(body);
  } catch (const std::exception& e) {
    throw PoiSourceError(
        PacedError{PacedErrorKind::Network, 0, std::string("unreadable answer: ") + e.what()});
  }
  const JsonValue* query = root.IsObject() ? root.AsObject().Find("query") : nullptr;
  if (query == nullptr || !query->IsObject()) return result;
  std::map<std::string, std::string> asked;  // title as answered -> title as asked
  for (const char* list : {"normalized", "redirects"}) {
    const JsonValue* steps = query->AsObject().Find(list);
    if (steps == nullptr || !steps->IsArray()) continue;
    for (const JsonValue& step : steps->AsArray()) {
      if (!step.IsObject()) continue;
      const std::string fromTitle = TextOf(step.AsObject(), "from", true);
      const std::string to = TextOf(step.AsObject(), "to", true);
      const auto earlier = asked.find(fromTitle);
      // Follows a chain back to its start, which is why normalized is read before redirects.
      // "rome" becomes "Rome" and "Rome" leads to "Roma": the second step finds "rome" under
      // "Rome" and stores it under "Roma".
      asked.insert_or_assign(to, earlier != asked.end() ? earlier->second : fromTitle);
    }
  }
  const JsonValue* pages = query->AsObject().Find("pages");
  if (pages == nullptr || !pages->IsArray()) return result;
  for (const JsonValue& page : pages->AsArray()) {
    if (!page.IsObject()) continue;
    const std::string title = TextOf(page.AsObject(), "title", true);
    const JsonValue* extract = page.AsObject().Find("extract");
    const std::string* text =
        extract != nullptr && extract->IsString() ? &extract->AsString() : nullptr;
    std::string summary = Summary(text);
    if (summary.empty()) continue;
    const auto original = asked.find(title);
    // The caller looks up the title it asked for, so the page's own title is used only when no
    // step changed it.
    result.insert_or_assign(original != asked.end() ? original->second : title, std::move(summary));
  }
  return result;
}

// Makes a short plain summary in three stages: remove bracketed asides, tidy the gaps they leave,
// and cut the text at a good place near the length limit. Missing or blank text gives an empty
// string.
std::string WikimediaPoiSource::Summary(const std::string* text) {
  if (text == nullptr || Text::IsNullOrWhiteSpace(*text)) return {};
  const std::string clean = Text::SanitizeUtf8(*text);
  // First pass: the opening brackets never closed (their byte offsets). An unclosed bracket
  // counts as an ordinary character, and the walk goes on after it at depth 0; because nothing
  // after it ever falls back below its level, that is the same as taking the levels of the
  // unclosed brackets as new ground levels, so the second pass only needs to know where they are.
  // Nothing is kept per code point: an extract may be megabytes long.
  const auto opens = [](char32_t c) { return c == U'(' || c == U'\uFF08'; };
  const auto closes = [](char32_t c) { return c == U')' || c == U'\uFF09'; };
  std::vector<std::size_t> open;
  for (std::size_t at = 0; at < clean.size();) {
    const std::size_t begin = at;
    const char32_t c = Text::DecodeUtf8(clean, at);
    if (opens(c)) {
      open.push_back(begin);
    } else if (closes(c) && !open.empty()) {
      // A closing bracket pairs with the latest open one. What remains at the end is in rising
      // order of offset, so the second pass can step through it with one index.
      open.pop_back();
    }
  }
  std::string kept;
  int depth = 0;
  int ground = 0;
  std::size_t nextOpen = 0;
  for (std::size_t at = 0; at < clean.size();) {
    const std::size_t begin = at;
    const char32_t c = Text::DecodeUtf8(clean, at);
    const int before = depth;
    if (opens(c)) {
      ++depth;
    } else if (closes(c) && depth > 0) {
      --depth;
    }
    // In "A (b (c) d" the first bracket is never closed: it is kept and ground rises to 1. The
    // inner "(c)" lies above that level and is dropped, while "b" and "d" stay.
    if (nextOpen < open.size() && open[nextOpen] == begin) {
      kept.append(clean, begin, at - begin);  // never closed: an ordinary character
      ++nextOpen;
      ++ground;
      continue;
    }
    // The level before the character is compared, so a closing bracket that ends an aside is
    // dropped with it.
    if (before != ground || opens(c)) continue;
    // A closing bracket here is one at ground level, which closes nothing and stays.
    if (Text::IsWhiteSpace(c)) {
      kept += ' ';
    } else {
      kept.append(clean, begin, at - begin);
    }
  }
  // Removing an aside leaves a gap before the mark that followed it: "Rome (Roma), a city" becomes
  // "Rome , a city", and this pattern takes the space away.
  static const Regex punctuation("\\s+([,.;:\u060C\u3002])");
  std::string tidy = SharedPatterns::Spaces().Replace(kept, " ");
  tidy = punctuation.Replace(tidy, "$1");
  const std::string_view trimmed = Text::Trim(tidy);

  constexpr std::size_t Limit = 700;
  std::optional<std::size_t> cut;
  std::size_t units = 0;
  // Lengths are in UTF-16 units, while cut is a byte offset. The loop remembers the latest
  // sentence end inside the limit and stops at the first with at least 399 units before its mark.
  // Ends after 180 and 450 units cut at 450; ends after 180 and 720 cut at 180.
  for (std::size_t at = 0; at < trimmed.size() && units < Limit;) {
    const std::size_t begin = at;
    const char32_t c = Text::DecodeUtf8(trimmed, at);
    if (IsSentenceEnd(trimmed, begin)) {
      cut = at;
      if (units >= 399) break;
    }
    units += c > 0xFFFF ? 2 : 1;
  }
  if (cut) return std::string(trimmed.substr(0, *cut));
  // Reached only when no sentence end was found; such a text is kept whole if it fits.
  if (Text::Utf16Length(trimmed) <= Limit) return std::string(trimmed);
  std::optional<std::size_t> space;
  units = 0;
  // Looks for the last space with at most 700 units before it. The limit is included here because
  // the space itself is not part of the result.
  for (std::size_t at = 0; at < trimmed.size() && units <= Limit;) {
    const std::size_t begin = at;
    const char32_t c = Text::DecodeUtf8(trimmed, at);
    if (c == U' ' && units > 0) space = begin;
    units += c > 0xFFFF ? 2 : 1;
  }
  const std::string head =
      space ? std::string(trimmed.substr(0, *space)) : Text::TruncateUtf16(trimmed, Limit);
  return head + "\u2026";
}

}  // namespace aislewing::pois
