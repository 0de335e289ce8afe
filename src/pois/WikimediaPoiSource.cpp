#include "pois/WikimediaPoiSource.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <unordered_map>

#include "common/JsonReader.hpp"
#include "common/NumberFormat.hpp"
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

std::int32_t SmallestMinimum() {
  std::int32_t smallest = std::numeric_limits<std::int32_t>::max();
  for (const auto& row : WikimediaPoiSource::Types())
    smallest = std::min(smallest, row.MinSitelinks);
  return smallest;
}

std::string Lines(std::initializer_list<std::string_view> lines) {
  std::string out;
  for (const auto line : lines) {
    if (!out.empty()) out += CrLf;
    out += line;
  }
  return out;
}

std::string PointText(const sim::LatLon& point) {
  return WikimediaPoiSource::FormatNumber(point.Lon) + " " +
         WikimediaPoiSource::FormatNumber(point.Lat);
}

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
      if (!point) return false;
      const auto sl = row.find("sl");
      items_.push_back(
          Recorded{std::string(id),
                   *point,
                   WikimediaPoiSource::ParseInt(sl == row.end() ? nullptr : &sl->second),
                   {}});
      found = index_.emplace(std::string(id), items_.size() - 1).first;
    }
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
  start = end - 1;
  while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
    --start;
  }
  std::size_t pos = start;
  return Text::DecodeUtf8(text, pos);
}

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

}  // namespace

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
  const auto lane = [&] {
    return std::make_unique<PacedHttp>(
        client_, clock,
        PacedHttp::Options{QueryInterval, std::nullopt, std::nullopt, nullptr,
                           std::vector<std::string>{origin}},
        log_);
  };
  normal_ = lane();
  priority_ = lane();
}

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

const std::vector<std::string_view>& WikimediaPoiSource::ExcludedClasses() {
  static const std::vector<std::string_view> ids = {"Q486972", "Q852190"};
  return ids;
}

const std::vector<std::string_view>& WikimediaPoiSource::NarrowSeaClasses() {
  static const std::vector<std::string_view> ids = {"Q37901", "Q39594"};
  return ids;
}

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
  PacedHttp& lane = PacedHttp::Priority() ? *priority_ : *normal_;
  const std::string body = PrefixBlock() + std::string(text);
  PacedResult result = lane.Send(
      [&] {
        HttpRequest request = HttpRequest::PostForm(endpoint_, {{"query", body}});
        request.MaxResponseBytes = MaxAnswerBytes;
        return request;
      },
      std::string(Accept), stop);
  if (!result.Ok()) throw PoiSourceError(result.Error());
  return ReadRows(result.Response().Body);
}

std::vector<WikimediaPoiSource::Row> WikimediaPoiSource::ReadRows(std::string_view body) {
  const auto unreadable = [](const std::string& why) {
    return PoiSourceError(PacedError{PacedErrorKind::Network, 0, "unreadable answer: " + why});
  };
  JsonValue root;
  try {
    root = JsonReader::Parse(body);
  } catch (const std::exception& e) {
    throw unreadable(e.what());
  }
  const JsonValue* results = root.IsObject() ? root.AsObject().Find("results") : nullptr;
  const JsonValue* bindings =
      results != nullptr && results->IsObject() ? results->AsObject().Find("bindings") : nullptr;
  if (bindings == nullptr || !bindings->IsArray()) throw unreadable("no results.bindings");
  std::vector<Row> rows;
  rows.reserve(bindings->AsArray().size());
  for (const JsonValue& binding : bindings->AsArray()) {
    Row row;
    if (binding.IsObject()) {
      for (const auto& member : binding.AsObject()) {
        const JsonValue* value =
            member.Value.IsObject() ? member.Value.AsObject().Find("value") : nullptr;
        row.insert_or_assign(
            member.Name, value != nullptr && value->IsString() ? value->AsString() : std::string());
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<std::string> WikimediaPoiSource::RouteWkt(const std::vector<sim::LatLon>& route) {
  if (route.empty()) return {};
  if (route.size() == 1) return {ClosePiece(route)};
  std::vector<sim::LatLon> dense{route[0]};
  for (std::size_t i = 1; i < route.size(); ++i) {
    const auto& a = route[i - 1];
    const auto& b = route[i];
    const double steps = std::ceil(sim::Geo::DistanceKm(a.Lat, a.Lon, b.Lat, b.Lon) / 100.0);
    const auto n = static_cast<std::int64_t>(
        std::clamp(std::isfinite(steps) ? steps : 1.0, 1.0,
                   static_cast<double>(std::numeric_limits<std::int32_t>::max())));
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
    if (std::abs(point.Lon - previous.Lon) > 180) {
      pieces.push_back(ClosePiece(piece));
      piece = {point};
      length = 0;
      continue;
    }
    piece.push_back(point);
    length += sim::Geo::DistanceKm(previous.Lat, previous.Lon, point.Lat, point.Lon);
    if (length >= 3000 && i + 1 < dense.size()) {
      pieces.push_back(ClosePiece(piece));
      piece = {point};
      length = 0;
    }
  }
  pieces.push_back(ClosePiece(piece));
  return pieces;
}

std::string WikimediaPoiSource::FormatNumber(double value) {
  return aislewing::FormatNumber(value, "0.#####");
}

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
  const std::string scope =
      byRegion ? " wdt:P17 ?country ; wdt:P131* ?region . ?region wdt:P131 ?country .\n"
                 "  ?item wdt:P131+ ?region ; wikibase:sitelinks ?sl ."
               : " wdt:P17 ?country .\n  ?item wdt:P17 ?country ; wikibase:sitelinks ?sl .";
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
  Recorder recorder;
  for (const auto& piece : RouteWkt(route)) {
    for (const auto& row : Query(CandidateQuery(piece, km), stop)) recorder.Add(row);
  }
  std::vector<PoiCandidate> candidates;
  for (const auto& item : recorder.Items()) {
    const auto kind = Classify(item.Classes, item.Sitelinks);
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
  if (!SharedPatterns::Item().IsMatch(cityId)) return {std::nullopt, {}};
  Recorder recorder;
  std::vector<std::pair<std::string, int>> regions;  // in the order first counted
  for (const auto& row : Query(CountryQuery(cityId, byRegion, lat, lon, km), stop)) {
    if (!row.contains("item") || !row.contains("cls")) continue;
    if (const auto region = row.find("region"); region != row.end()) {
      const std::string_view id = LastSegment(region->second);
      auto counted = std::find_if(regions.begin(), regions.end(),
                                  [&](const auto& entry) { return entry.first == id; });
      if (counted == regions.end()) {
        regions.emplace_back(std::string(id), 1);
      } else {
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
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const auto& a, const auto& b) { return a.Sitelinks > b.Sitelinks; });
  std::optional<std::string> best;
  int most = 0;
  for (const auto& [id, count] : regions) {
    if (count > most) {
      most = count;
      best = id;
    }
  }
  return {best, std::move(candidates)};
}

std::optional<WikimediaPoiSource::Classification> WikimediaPoiSource::Classify(
    const std::set<std::string, std::less<>>& classes, std::int32_t sitelinks) {
  const bool heritage = classes.contains(Heritage) && sitelinks > 7;
  if (classes.contains(AirportClass) && sitelinks > 14) return Classification{"airport", heritage};
  if (classes.contains(CityClass) && sitelinks >= 20) return Classification{"city", heritage};
  for (const auto& row : Types()) {
    if (!HasAny(classes, row.Classes)) continue;
    if (sitelinks >= row.MinSitelinks) return Classification{std::string(row.Type), heritage};
    break;
  }
  if (heritage) return Classification{"unesco", true};
  return std::nullopt;
}

std::optional<sim::LatLon> WikimediaPoiSource::TryParsePoint(const std::string* text) {
  if (text == nullptr) return std::nullopt;
  const auto open = text->find('(');
  const auto close = text->find(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  std::vector<std::string> parts;
  const std::string inner = text->substr(open + 1, close - open - 1);
  std::size_t at = 0;
  while (at < inner.size()) {
    const auto space = inner.find(' ', at);
    const auto end = space == std::string::npos ? inner.size() : space;
    if (end > at) parts.push_back(inner.substr(at, end - at));
    at = end + 1;
  }
  if (parts.size() != 2) return std::nullopt;
  const Row row{{"lon", parts[0]}, {"lat", parts[1]}};
  const auto lon = TryGetDouble(row, "lon");
  const auto lat = TryGetDouble(row, "lat");
  if (!lon || !lat || std::abs(*lat) > 90 || std::abs(*lon) > 180) return std::nullopt;
  return sim::LatLon{*lat, *lon};
}

std::int32_t WikimediaPoiSource::ParseInt(const std::string* text) {
  if (text == nullptr) return 0;
  std::string_view digits = Text::Trim(*text);
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || digits[0] < '0' || digits[0] > '9') return 0;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) return 0;
  if (negative) value = -value;
  if (value < std::numeric_limits<std::int32_t>::min() ||
      value > std::numeric_limits<std::int32_t>::max()) {
    return 0;
  }
  return static_cast<std::int32_t>(value);
}

std::optional<double> WikimediaPoiSource::TryGetDouble(const Row& row, std::string_view name) {
  const auto found = row.find(name);
  if (found == row.end()) return std::nullopt;
  std::string_view text = Text::Trim(found->second);
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // Only a decimal number: from_chars would also take "inf", "nan" and hexadecimal forms.
  if (text.empty() || !(text[0] == '.' || (text[0] >= '0' && text[0] <= '9'))) return std::nullopt;
  if (text.find_first_not_of("0123456789.eE+-") != std::string_view::npos) return std::nullopt;
  double value = 0;
  const auto [end, error] =
      std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

std::string_view WikimediaPoiSource::LastSegment(std::string_view text) {
  const auto slash = text.rfind('/');
  return slash == std::string_view::npos ? text : text.substr(slash + 1);
}

bool WikimediaPoiSource::IsItemId(std::string_view id) {
  return id.size() > 1 && id[0] == 'Q' &&
         id.find_first_not_of("0123456789", 1) == std::string_view::npos;
}

bool WikimediaPoiSource::IsSentenceEnd(std::string_view text, std::size_t index) {
  if (index >= text.size()) return false;
  std::size_t pos = index;
  const char32_t c = Text::DecodeUtf8(text, pos);
  if (c == U'\u0964' || c == U'\u3002' || c == U'\uFF01' || c == U'\uFF1F') return true;
  if (c != U'!' && c != U'.' && c != U'?') return false;
  if (pos < text.size()) {
    if (text[pos] != ' ') return false;
    std::size_t after = pos + 1;
    if (after < text.size() &&
        u_charType(static_cast<UChar32>(Text::DecodeUtf8(text, after))) == U_LOWERCASE_LETTER) {
      return false;
    }
  }
  if (c != U'.') return true;
  int run = 0;
  bool allUpper = true;
  std::size_t end = index;
  while (end > 0 && run < 4) {
    std::size_t start = 0;
    const char32_t letter = PreviousCodePoint(text, end, start);
    if (!IsLetter(letter)) break;
    ++run;
    allUpper = allUpper && u_charType(static_cast<UChar32>(letter)) == U_UPPERCASE_LETTER;
    end = start;
  }
  if (run == 1) return false;
  if (run == 2 || run == 3) return allUpper;
  return true;
}

}  // namespace aislewing::pois
