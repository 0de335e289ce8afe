/*
 * Turns the guide's lookups into form requests to two MediaWiki APIs and their JSON answers into
 * maps keyed by what the caller asked for. A lookup builds its fields, packs long lists into
 * batches and calls Get, which sends on the lane, waits out lag refusals and returns the parsed
 * document. A static reader then copies the facts out, so no result points into the document.
 * Readers take a missing container as "nothing found", but a missing or mistyped member inside a
 * found entry ends the whole lookup with PoiSourceError.
 */
#include "destination/WikivoyageGuideSource.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <utility>

#include "common/JsonReader.hpp"
#include "common/NumberFormat.hpp"
#include "common/Text.hpp"
#include "destination/Wikitext.hpp"
#include "pois/PoiSourceError.hpp"
#include "pois/RetryAfter.hpp"

namespace aislewing::destination {
namespace {

using pois::PacedError;
using pois::PacedErrorKind;
using pois::PoiSourceError;

// Never returns, which is what lets Required dereference its pointer after the null check and
// ReadDocument end without a return value. Get does not catch it, so an unreadable answer is not
// asked for again there.
[[noreturn]] void Unreadable(const std::string& why) {
  throw PoiSourceError(PacedError{PacedErrorKind::Network, 0, "unreadable answer: " + why});
}

// A parent that is not an object gives null just as a missing name does, so lookups can be chained
// without checking each level. A member that is present with the JSON value null is still found;
// the callers tell the two apart.
const JsonValue* Optional(const JsonValue& parent, std::string_view name) {
  return parent.IsObject() ? parent.AsObject().Find(name) : nullptr;
}

// A member of another kind counts as absent instead of failing, so "labels": [] reads as no
// labels.
const JsonValue* OptionalObject(const JsonValue& parent, std::string_view name) {
  const JsonValue* value = Optional(parent, name);
  return value != nullptr && value->IsObject() ? value : nullptr;
}

const JsonValue* OptionalArray(const JsonValue& parent, std::string_view name) {
  const JsonValue* value = Optional(parent, name);
  return value != nullptr && value->IsArray() ? value : nullptr;
}

// Throws only when the member is missing; a JSON null passes and is left to the caller to judge.
const JsonValue& Required(const JsonValue& parent, std::string_view name) {
  const JsonValue* value = Optional(parent, name);
  if (value == nullptr) Unreadable("no " + std::string(name));
  return *value;
}

// A required member that may be null; any other kind than text or null is unreadable.
std::optional<std::string> RequiredTextOrNull(const JsonValue& parent, std::string_view name) {
  const JsonValue& value = Required(parent, name);
  if (value.IsNull()) return std::nullopt;
  if (!value.IsString()) Unreadable(std::string(name) + " is not text");
  return value.AsString();
}

std::string RequiredText(const JsonValue& parent, std::string_view name) {
  auto text = RequiredTextOrNull(parent, name);
  if (!text) Unreadable(std::string(name) + " is null");
  return std::move(*text);
}

// Two outcomes differ here: a member that is no number throws, while a number with no finite
// value, such as 1e999, gives none, so that ReadCoordinates can skip one page and keep the rest.
std::optional<double> RequiredNumber(const JsonValue& parent, std::string_view name) {
  const JsonValue& value = Required(parent, name);
  if (!value.IsNumber()) Unreadable(std::string(name) + " is not a number");
  return ParseFiniteNumber(value.NumberText());
}

// The distinct values that `keep` accepts, in their first order, joined with "|" in batches.
template <typename Keep>
std::vector<std::string> Batches(const std::vector<std::string>& values, Keep keep) {
  std::vector<std::string> batches;
  std::set<std::string, std::less<>> seen;
  // Starting at the full count makes the first accepted value open a batch. With no accepted value
  // the list stays empty and the callers send no request; 120 distinct values give batches of 50,
  // 50 and 20.
  std::size_t inBatch = WikivoyageGuideSource::BatchSize;
  for (const auto& value : values) {
    // The filter runs first, so a rejected value is never recorded; insert reports false for a
    // value already seen, which drops repeats across all batches and not just within one.
    if (!keep(value) || !seen.insert(value).second) continue;
    if (inBatch == WikivoyageGuideSource::BatchSize) {
      batches.emplace_back();
      inBatch = 0;
    } else {
      batches.back() += '|';
    }
    batches.back() += value;
    ++inBatch;
  }
  return batches;
}

// Filters the ids of Links and Fame. An id that fails is dropped without an error and simply has
// no entry in the result.
bool IsItemId(const std::string& id) {
  return Wikitext::Item().IsMatch(Text::SanitizeUtf8(id));
}

// The language key of a label language code, or null for a code that is not read.
const std::string* LabelKey(std::string_view code) {
  // Built once, on the first call, and thread-safe as a function-local static, so the returned
  // pointers stay valid until the program ends. The transparent std::less<> allows the lookup by
  // string_view without making a string.
  static const std::map<std::string, std::string, std::less<>> keys = [] {
    std::map<std::string, std::string, std::less<>> map;
    for (const auto& [language, key] : pois::WikimediaPoiSource::LabelLanguages()) {
      map.emplace(language, key);
    }
    return map;
  }();
  const auto found = keys.find(code);
  return found == keys.end() ? nullptr : &found->second;
}

// "voy" for the travel wiki, the language for an encyclopedia edition, none for other sites.
std::optional<std::string> SiteKey(std::string_view site) {
  constexpr std::string_view TravelWiki = "enwikivoyage";
  constexpr std::string_view Encyclopedia = "wiki";
  if (site == TravelWiki) return "voy";
  // "dewiki" has six characters, loses the last four and gives "de". "enwikiquote" does not end in
  // "wiki" and gives none, and neither does "enwikivoyage", which is why it needs its own test
  // above.
  if (site.size() >= Encyclopedia.size() && site.ends_with(Encyclopedia)) {
    return std::string(site.substr(0, site.size() - Encyclopedia.size()));
  }
  return std::nullopt;
}

// The delta of a Retry-After value; a date or anything else gives none.
std::optional<Clock::Duration> RetryDelta(const pois::PacedResult& answer, DateTimeOffset now) {
  const auto value = answer.Response().Headers.Find("Retry-After");
  if (!value) return std::nullopt;
  const std::string_view text = Text::Trim(*value);
  // A delta in seconds starts with a digit, while an HTTP date starts with a weekday name. Dates
  // are turned away here, before the parser, and Get then uses MaxlagWait.
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  const auto wait = pois::RetryAfter::Parse(text, now);
  if (!wait) return std::nullopt;
  return *wait;
}

}  // namespace

// The lane, the place source and the clock are kept as references, so their owners must outlive
// this object; the endpoints and the logger are its own.
WikivoyageGuideSource::WikivoyageGuideSource(pois::WikimediaHttp& holder,
                                             pois::WikimediaPoiSource& poiSource, Clock& clock,
                                             std::string travelWikiEndpoint,
                                             std::string knowledgeBaseEndpoint, Logger logger)
    : lane_(holder.Guide()),
      poiSource_(poiSource),
      clock_(clock),
      travelWiki_(std::move(travelWikiEndpoint)),
      knowledgeBase_(std::move(knowledgeBaseEndpoint)),
      log_(std::move(logger)) {}

const Regex& WikivoyageGuideSource::Icao() {
  return Wikitext::Icao();
}

const std::string& WikivoyageGuideSource::SiteFilter() {
  // Each language brings its own trailing separator, so the last name needs none: languages "de"
  // and "en" would give "dewiki|enwiki|enwikivoyage".
  static const std::string filter = [] {
    std::string text;
    for (const auto& language : pois::WikimediaPoiSource::WikiLanguages()) {
      text += language;
      text += "wiki|";
    }
    return text + "enwikivoyage";
  }();
  return filter;
}

HttpFormFields WikivoyageGuideSource::WithFormat(HttpFormFields fields) {
  // The readers depend on format version 2: it makes "pages" an array and the page's wikitext a
  // plain string. Under version 1 "pages" is an object keyed by page id, which OptionalArray would
  // take as absent, and lookups would come back empty without an error.
  const HttpFormFields format{{"format", "json"}, {"formatversion", "2"}, {"maxlag", "5"}};
  for (const auto& field : format) {
    const auto same = std::find_if(fields.begin(), fields.end(),
                                   [&](const auto& own) { return own.first == field.first; });
    if (same != fields.end()) {
      same->second = field.second;
    } else {
      fields.push_back(field);
    }
  }
  return fields;
}

// Each pass sends the same form, parses the answer and returns it unless it is a lag refusal.
// Errors of the lane leave at once; only lag is repeated here.
JsonValue WikivoyageGuideSource::Get(const std::string& endpoint, HttpFormFields fields,
                                     std::stop_token stop) {
  const HttpFormFields form = WithFormat(std::move(fields));
  for (int attempt = 0;; ++attempt) {
    pois::PacedResult answer = lane_.Send(
        [&] {
          HttpRequest request = HttpRequest::PostForm(endpoint, form);
          request.MaxResponseBytes = MaxAnswerBytes;
          return request;
        },
        std::nullopt, stop);
    if (!answer.Ok()) throw PoiSourceError(answer.Error());
    // Taken from the headers of every answer but used only when the body turns out to be a lag
    // refusal.
    const Clock::Duration wait = RetryDelta(answer, clock_.UtcNow()).value_or(MaxlagWait);
    JsonValue root = ReadDocument(answer.Response().Body);
    if (!IsMaxlag(root)) return root;
    // Attempts count from 0, so the fourth refusal, at attempt 3, throws without another pause. A
    // call therefore pauses at most three times, 90 s in all at the longest wait.
    if (attempt + 1 >= MaxlagAttempts) {
      throw PoiSourceError(
          PacedError{PacedErrorKind::Answered, LaggingStatus, std::string(LaggingMessage)});
    }
    // A Retry-After of 120 is cut to 30 s, one of 10 is kept, and a missing one has already become
    // 5 s. The template argument is needed because the two operands have different duration types.
    const Clock::Duration pause = std::min<Clock::Duration>(wait, MaxlagLongestWait);
    log_.Info("{Host} is lagging; asking again in {Seconds} s", UrlHost(endpoint),
              std::chrono::duration<double>(pause).count());
    // A false result means the stop request ended the pause; it is reported as Cancelled so that
    // callers can tell it from a failed request.
    if (!clock_.SleepFor(pause, stop)) {
      throw PoiSourceError(PacedError{PacedErrorKind::Cancelled, 0, "The request was cancelled"});
    }
  }
}

std::optional<std::string> WikivoyageGuideSource::Airport(const std::string& icao,
                                                          std::stop_token stop) {
  // The code is pasted into a search expression below, so the pattern also keeps spaces and search
  // operators out of it. A lower-case "eddf" sends no request and gives none.
  if (!Icao().IsMatch(Text::SanitizeUtf8(icao))) return std::nullopt;
  const JsonValue root = Get(knowledgeBase_,
                             {{"action", "query"},
                              {"list", "search"},
                              {"srsearch", "haswbstatement:P239=" + icao},
                              {"srlimit", "1"},
                              {"srprop", ""}},
                             stop);
  return ReadSearch(root);
}

std::map<std::string, ItemLinks> WikivoyageGuideSource::Links(const std::vector<std::string>& ids,
                                                              bool withLabels,
                                                              std::stop_token stop) {
  std::map<std::string, ItemLinks> result;
  for (auto& batch : Batches(ids, IsItemId)) {
    HttpFormFields fields{{"action", "wbgetentities"},
                          {"ids", std::move(batch)},
                          {"props", withLabels ? "labels|sitelinks" : "sitelinks"},
                          {"sitefilter", SiteFilter()}};
    if (withLabels) {
      std::string languages;
      // These are the same codes that LabelKey maps back to keys when ReadEntities reads the
      // answer, so both sides must go on using one table.
      for (const auto& [code, key] : pois::WikimediaPoiSource::LabelLanguages()) {
        if (!languages.empty()) languages += '|';
        languages += code;
      }
      fields.emplace_back("languages", std::move(languages));
    }
    // ReadEntities returns a map that owns its strings, so the loop may move them out and does not
    // need the document, which is already gone when the body runs.
    for (auto& [id, links] : ReadEntities(Get(knowledgeBase_, std::move(fields), stop))) {
      result.insert_or_assign(id, std::move(links));
    }
  }
  return result;
}

std::optional<WikiArticle> WikivoyageGuideSource::Article(const std::string& title,
                                                          std::stop_token stop) {
  // Redirects are followed, so the article's title can differ from the one asked for.
  const JsonValue root =
      Get(travelWiki_,
          {{"action", "parse"}, {"page", title}, {"prop", "wikitext"}, {"redirects", "1"}}, stop);
  return ReadParse(root, title);
}

std::map<std::string, std::pair<double, double>> WikivoyageGuideSource::Coordinates(
    const std::vector<std::string>& titles, std::stop_token stop) {
  std::map<std::string, std::pair<double, double>> result;
  // The API splits the titles at "|": such a title would ask for other pages in its place.
  const auto single = [](const std::string& title) { return title.find('|') == std::string::npos; };
  for (auto& batch : Batches(titles, single)) {
    // The coordinate limit counts over the whole request, not per title, and its default is below
    // a full batch; without "max" some pages of a batch would come back without their point.
    const JsonValue root = Get(travelWiki_,
                               {{"action", "query"},
                                {"prop", "coordinates"},
                                {"titles", std::move(batch)},
                                {"redirects", "1"},
                                {"colimit", "max"}},
                               stop);
    for (auto& [title, point] : ReadCoordinates(root)) result.insert_or_assign(title, point);
  }
  return result;
}

std::map<std::string, ItemFame> WikivoyageGuideSource::Fame(const std::vector<std::string>& ids,
                                                            std::stop_token stop) {
  std::map<std::string, ItemFame> result;
  for (auto& batch : Batches(ids, IsItemId)) {
    // On the knowledge base an item's page title is its id, so ids can be sent as titles and
    // ReadPageProps can use each page's title as the key.
    const JsonValue root = Get(knowledgeBase_,
                               {{"action", "query"},
                                {"prop", "pageprops|pageimages"},
                                {"ppprop", "wb-sitelinks"},
                                {"piprop", "name"},
                                {"pilimit", "max"},
                                {"titles", std::move(batch)}},
                               stop);
    for (auto& [id, fame] : ReadPageProps(root)) result.insert_or_assign(id, std::move(fame));
  }
  return result;
}

std::pair<std::optional<std::string>, std::vector<pois::PoiCandidate>>
WikivoyageGuideSource::CountryCandidates(const std::string& cityId, bool byRegion, double lat,
                                         double lon, double km, std::stop_token stop) {
  return poiSource_.CountryCandidates(cityId, byRegion, lat, lon, km, std::move(stop));
}

JsonValue WikivoyageGuideSource::ReadDocument(std::string_view body) {
  try {
    // Valid text is parsed as it stands; only a malformed body pays for a repaired copy.
    if (Text::IsValidUtf8(body)) return JsonReader::Parse(body);
    return JsonReader::Parse(Text::SanitizeUtf8(body));
  } catch (const std::exception& e) {
    Unreadable(e.what());
  }
}

// Only this error code leads to another request. Any other error document, such as one for a
// missing page, goes on to the reader, which finds none of its containers and returns an empty
// result.
bool WikivoyageGuideSource::IsMaxlag(const JsonValue& root) {
  const JsonValue* error = Optional(root, "error");
  const JsonValue* code = error != nullptr ? Optional(*error, "code") : nullptr;
  return code != nullptr && code->IsString() && code->AsString() == "maxlag";
}

std::optional<std::string> WikivoyageGuideSource::ReadSearch(const JsonValue& root) {
  const JsonValue* query = OptionalObject(root, "query");
  const JsonValue* hits = query != nullptr ? OptionalArray(*query, "search") : nullptr;
  if (hits == nullptr || hits->AsArray().empty()) return std::nullopt;
  // No hits give none, and so does a null title, but a hit without a title member throws.
  return RequiredTextOrNull(hits->AsArray().front(), "title");
}

std::map<std::string, ItemLinks> WikivoyageGuideSource::ReadEntities(const JsonValue& root) {
  std::map<std::string, ItemLinks> result;
  const JsonValue* entities = OptionalObject(root, "entities");
  if (entities == nullptr) return result;
  for (const auto& [id, entity] : entities->AsObject()) {
    ItemLinks links;
    if (const JsonValue* labels = OptionalObject(entity, "labels")) {
      for (const auto& [code, label] : labels->AsObject()) {
        const std::string* key = LabelKey(code);
        // Skipped before the value is read, so an odd label in a language that is not used cannot
        // fail the whole answer. The sitelinks below follow the same order.
        if (key == nullptr) continue;
        auto value = RequiredTextOrNull(label, "value");
        if (value && !value->empty()) links.Labels[*key] = std::move(*value);
      }
    }
    if (const JsonValue* sitelinks = OptionalObject(entity, "sitelinks")) {
      for (const auto& [site, sitelink] : sitelinks->AsObject()) {
        const auto key = SiteKey(site);
        if (!key) continue;
        auto title = RequiredTextOrNull(sitelink, "title");
        if (title && !title->empty()) links.Titles[*key] = std::move(*title);
      }
    }
    // An entity without usable labels or links still gets an entry, which sets it apart from an id
    // the answer did not contain.
    result.insert_or_assign(id, std::move(links));
  }
  return result;
}

std::optional<WikiArticle> WikivoyageGuideSource::ReadParse(const JsonValue& root,
                                                            const std::string& requested) {
  const JsonValue* parse = Optional(root, "parse");
  if (parse == nullptr) return std::nullopt;
  WikiArticle article;
  article.Title = RequiredTextOrNull(*parse, "title").value_or(requested);
  // A null text gives an article with empty text; a missing member throws.
  article.Text = RequiredTextOrNull(*parse, "wikitext").value_or(std::string());
  return article;
}

std::map<std::string, std::string> WikivoyageGuideSource::Redirects(const JsonValue& query) {
  std::map<std::string, std::string> asked;
  // The order matters: the API normalises titles first and names the normalised form as the source
  // of a redirect.
  for (const std::string_view list : {"normalized", "redirects"}) {
    const JsonValue* steps = OptionalArray(query, list);
    if (steps == nullptr) continue;
    for (const JsonValue& step : steps->AsArray()) {
      std::string from = RequiredText(step, "from");
      std::string to = RequiredText(step, "to");
      // Carries the title as sent through the chain. If "lyon_old" is normalised to "Lyon old" and
      // that redirects to "Lyon", the first step stores "Lyon old" -> "lyon_old"; the second finds
      // it and stores "Lyon" -> "lyon_old".
      if (const auto earlier = asked.find(from); earlier != asked.end()) from = earlier->second;
      asked.insert_or_assign(std::move(to), std::move(from));
    }
  }
  return asked;
}

std::map<std::string, std::pair<double, double>> WikivoyageGuideSource::ReadCoordinates(
    const JsonValue& root) {
  std::map<std::string, std::pair<double, double>> result;
  const JsonValue* query = OptionalObject(root, "query");
  if (query == nullptr) return result;
  const auto asked = Redirects(*query);
  const JsonValue* pages = OptionalArray(*query, "pages");
  if (pages == nullptr) return result;
  for (const JsonValue& page : pages->AsArray()) {
    const JsonValue* coordinates = OptionalArray(page, "coordinates");
    if (coordinates == nullptr || coordinates->AsArray().empty()) continue;
    std::string title = RequiredText(page, "title");
    const JsonValue& first = coordinates->AsArray().front();
    const auto lat = RequiredNumber(first, "lat");
    const auto lon = RequiredNumber(first, "lon");
    // A point off the globe is no place to show.
    if (!lat || !lon || std::abs(*lat) > 90 || std::abs(*lon) > 180) continue;
    // Callers look up the title they sent, not the one the page ended up with. A title that was
    // neither normalised nor redirected is not in the map and stays its own key.
    if (const auto original = asked.find(title); original != asked.end()) {
      title = original->second;
    }
    result.insert_or_assign(std::move(title), std::pair{*lat, *lon});
  }
  return result;
}

std::map<std::string, ItemFame> WikivoyageGuideSource::ReadPageProps(const JsonValue& root) {
  std::map<std::string, ItemFame> result;
  const JsonValue* query = OptionalObject(root, "query");
  const JsonValue* pages = query != nullptr ? OptionalArray(*query, "pages") : nullptr;
  if (pages == nullptr) return result;
  for (const JsonValue& page : pages->AsArray()) {
    std::string id = RequiredText(page, "title");
    ItemFame fame;
    const JsonValue* props = Optional(page, "pageprops");
    const JsonValue* sitelinks = props != nullptr ? Optional(*props, "wb-sitelinks") : nullptr;
    // The count is read only when it comes as text, the form in which page properties are stored;
    // otherwise the field keeps its default.
    if (sitelinks != nullptr && sitelinks->IsString()) {
      fame.Sitelinks = pois::WikimediaPoiSource::ParseInt(&sitelinks->AsString());
    }
    if (const JsonValue* image = Optional(page, "pageimage"); image && image->IsString()) {
      std::string name = image->AsString();
      // The API names files with underscores, so "Old_Town.jpg" becomes "Old Town.jpg".
      std::replace(name.begin(), name.end(), '_', ' ');
      fame.Image = std::move(name);
    }
    result.insert_or_assign(std::move(id), std::move(fame));
  }
  return result;
}

}  // namespace aislewing::destination
