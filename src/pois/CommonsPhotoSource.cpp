/*
 * Finds photo candidates on Wikimedia Commons and downloads their files. InfoAsync, by file name,
 * and SearchAsync, by item and then category, build form fields with Query and send them through
 * PagesAsync, which has ReadPages and ParsePage turn the JSON into candidates; DownloadAsync
 * fetches files through a second client. Failed requests and unreadable JSON end in a
 * PoiSourceError, while gaps in a readable answer become skipped pages or empty values. Despite
 * the Async names, results are returned directly.
 */
#include "pois/CommonsPhotoSource.hpp"

#include <charconv>
#include <set>

#include "common/HtmlEntities.hpp"
#include "common/JsonReader.hpp"
#include "common/Regex.hpp"
#include "common/Text.hpp"
#include "pois/PoiSourceError.hpp"
#include "pois/SharedPatterns.hpp"

namespace aislewing::pois {
namespace {

constexpr std::string_view FilePrefix = "File:";

// White space before ";", ",", "." or ":". Run after the white space has been collapsed, so no
// run is longer than one character and the pattern stays linear.
const Regex& SpaceBeforePunctuation() {
  static const Regex pattern("\\s+([;,.:])");
  return pattern;
}

// Null covers both a missing member and a value that is no object, so a caller going down nested
// members needs just one null check per level.
const JsonValue* Member(const JsonValue& value, std::string_view name) {
  return value.IsObject() ? value.AsObject().Find(name) : nullptr;
}

// The whole number text must be a 32-bit integer: 1024 is taken, but 1024.0, 1e3 and 3000000000
// give none rather than a rounded or cut value.
std::optional<std::int32_t> Int32(const JsonValue* value) {
  if (value == nullptr || !value->IsNumber()) return std::nullopt;
  const std::string& text = value->NumberText();
  std::int32_t number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return number;
}

std::string TextOr(const JsonValue* value, std::string fallback = {}) {
  return value != nullptr && value->IsString() ? value->AsString() : fallback;
}

[[noreturn]] void Fail(PacedError error) {
  throw PoiSourceError(std::move(error));
}

}  // namespace

CommonsPhotoSource::CommonsPhotoSource(WikimediaHttp& http)
    : api_(http.Commons()), files_(http.Files()) {}

// Starts from the shared fields, then lets extra replace a field of the same name or append a new
// one: titles is appended, while a prop in extra would take the place of the default.
HttpFormFields CommonsPhotoSource::Query(const HttpFormFields& extra) {
  HttpFormFields fields{
      {"action", "query"},
      {"format", "json"},
      {"formatversion", "2"},
      {"maxlag", "5"},
      {"prop", "imageinfo|categories"},
      {"iiprop", "size|mime|url|extmetadata"},
      {"iiextmetadatafilter", "License|LicenseShortName|Artist|Restrictions"},
      {"clcategories", std::string(QualityCategory) + "|" + std::string(FeaturedCategory) + "|" +
                           std::string(ValuedCategory)},
      {"cllimit", "max"},
  };
  for (const auto& [name, value] : extra) {
    bool replaced = false;
    for (auto& field : fields) {
      if (field.first == name) {
        field.second = value;
        replaced = true;
      }
    }
    if (!replaced) fields.emplace_back(name, value);
  }
  return fields;
}

std::vector<PhotoCandidate> CommonsPhotoSource::PagesAsync(const HttpFormFields& fields,
                                                           std::stop_token stop) {
  PacedResult answer = api_.Send(
      [&] {
        HttpRequest request = HttpRequest::PostForm(std::string(ApiUrl), fields);
        request.MaxResponseBytes = MaxAnswerBytes;
        return request;
      },
      std::nullopt, stop);
  if (!answer.Ok()) Fail(answer.Error());
  return ReadPages(answer.Response().Body);
}

std::vector<PhotoCandidate> CommonsPhotoSource::ReadPages(std::string_view body) {
  JsonValue root;
  try {
    root = JsonReader::Parse(body);
  } catch (const std::exception& e) {
    Fail(PacedError{PacedErrorKind::Network, 0, std::string("unreadable answer: ") + e.what()});
  }
  std::vector<PhotoCandidate> candidates;
  const JsonValue* query = Member(root, "query");
  const JsonValue* pages = query != nullptr ? Member(*query, "pages") : nullptr;
  // A readable answer without a pages array counts as no results, not as a failure.
  if (pages == nullptr || !pages->IsArray()) return candidates;
  for (const JsonValue& page : pages->AsArray()) {
    if (auto candidate = ParsePage(page)) candidates.push_back(std::move(*candidate));
  }
  return candidates;
}

// Builds a candidate from the first imageinfo entry of a page. A page without one gives none;
// other missing fields leave 0, an empty string or nullopt in the candidate.
std::optional<PhotoCandidate> CommonsPhotoSource::ParsePage(const JsonValue& page) {
  const JsonValue* infos = Member(page, "imageinfo");
  if (infos == nullptr || !infos->IsArray() || infos->AsArray().empty()) return std::nullopt;
  const JsonValue& info = infos->AsArray().front();

  PhotoCandidate candidate;
  candidate.File = TextOr(Member(page, "title"));
  // Names are kept without the prefix, the same form that InfoAsync takes before it adds the
  // prefix for a request.
  if (candidate.File.starts_with(FilePrefix)) candidate.File.erase(0, FilePrefix.size());

  std::set<std::string, std::less<>> categories;
  if (const JsonValue* list = Member(page, "categories"); list != nullptr && list->IsArray()) {
    for (const JsonValue& category : list->AsArray()) {
      if (const JsonValue* title = Member(category, "title"); title && title->IsString()) {
        categories.insert(title->AsString());
      }
    }
  }

  candidate.Width = Int32(Member(info, "width")).value_or(0);
  candidate.Height = Int32(Member(info, "height")).value_or(0);
  candidate.Mime = TextOr(Member(info, "mime"));
  candidate.Url = WithoutQuery(TextOr(Member(info, "url")));
  candidate.SourceUrl = WithoutQuery(TextOr(Member(info, "descriptionurl")));
  candidate.LicenceCode = Metadata("License", info);
  candidate.Licence = Metadata("LicenseShortName", info);
  candidate.Author = CleanText(Metadata("Artist", info));
  candidate.Restrictions = Metadata("Restrictions", info);
  candidate.Quality = categories.contains(QualityCategory) || categories.contains(ValuedCategory);
  candidate.Featured = categories.contains(FeaturedCategory);
  candidate.Relevance = Int32(Member(page, "index")).value_or(0);
  return candidate;
}

std::optional<std::string> CommonsPhotoSource::Metadata(std::string_view name,
                                                        const JsonValue& info) {
  // An empty string in the answer is passed on as it is, and so stays distinct from nullopt, which
  // means there was no string at all.
  const JsonValue* metadata = Member(info, "extmetadata");
  const JsonValue* field = metadata != nullptr ? Member(*metadata, name) : nullptr;
  const JsonValue* value = field != nullptr ? Member(*field, "value") : nullptr;
  if (value == nullptr || !value->IsString()) return std::nullopt;
  return value->AsString();
}

// Puts one space in place of each stretch from "<" to the next ">", so the words on either side
// don't run together. An unclosed "<" is kept with all that follows it, so "1 < 2" comes back
// unchanged.
std::string CommonsPhotoSource::ReplaceTags(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  while (from < text.size()) {
    const auto open = text.find('<', from);
    if (open == std::string_view::npos) break;
    const auto close = text.find('>', open + 1);
    if (close == std::string_view::npos) break;  // no later "<" can be closed either
    out.append(text.substr(from, open - from));
    out += ' ';
    from = close + 1;
  }
  out.append(text.substr(from));
  return out;
}

std::optional<std::string> CommonsPhotoSource::CleanText(const std::optional<std::string>& text) {
  if (!text || Text::IsNullOrWhiteSpace(*text)) return std::nullopt;
  // Tags go before entities are decoded, so that a "<" written as an entity stays as text instead
  // of being removed as part of a tag. The spaces left by tags are tidied afterwards: "Studio ,
  // Oslo" becomes "Studio, Oslo".
  std::string clean = HtmlEntities::Decode(ReplaceTags(Text::SanitizeUtf8(*text)));
  clean = SharedPatterns::Spaces().Replace(clean, " ");
  clean = SpaceBeforePunctuation().Replace(clean, "$1");
  clean = std::string(Text::Trim(clean));
  if (clean.empty()) return std::nullopt;
  // Length is counted in UTF-16 units, not bytes. Text of exactly MaxAuthorUnits stays whole;
  // longer text is cut to CutAuthorUnits and gets an ellipsis.
  if (Text::Utf16Length(clean) <= MaxAuthorUnits) return clean;
  return Text::TruncateUtf16(clean, CutAuthorUnits) + "\u2026";
}

std::string CommonsPhotoSource::WithoutQuery(std::string_view address) {
  // Without a "?" find returns npos and substr keeps the whole address.
  return std::string(address.substr(0, address.find('?')));
}

// Looks the distinct names up in batches: with a batch size of two, five names would take three
// requests, and an empty list takes none. The result is keyed by the title in the answer, not by
// the name asked for, so a caller must expect missing entries.
std::map<std::string, PhotoCandidate> CommonsPhotoSource::InfoAsync(
    const std::vector<std::string>& names, std::stop_token stop) {
  std::vector<std::string> distinct;
  std::set<std::string, std::less<>> seen;
  for (const auto& name : names) {
    if (seen.insert(name).second) distinct.push_back(name);
  }
  std::map<std::string, PhotoCandidate> result;
  for (std::size_t from = 0; from < distinct.size(); from += TitlesPerRequest) {
    std::string titles;
    for (std::size_t i = from; i < std::min(distinct.size(), from + TitlesPerRequest); ++i) {
      if (i > from) titles += '|';
      titles += FilePrefix;
      titles += distinct[i];
    }
    for (auto& candidate : PagesAsync(Query({{"titles", titles}}), stop)) {
      std::string file = candidate.File;
      result.insert_or_assign(std::move(file), std::move(candidate));
    }
  }
  return result;
}

std::vector<PhotoCandidate> CommonsPhotoSource::SearchAsync(
    const std::string& itemId, const std::optional<std::string>& category, std::stop_token stop) {
  // The id goes unquoted into the search text, so one that doesn't match the item pattern ends
  // here with an empty list and no request.
  if (!SharedPatterns::Item().IsMatch(Text::SanitizeUtf8(itemId))) return {};
  const auto search = [&](std::string text) {
    return PagesAsync(Query({{"generator", "search"},
                             {"gsrnamespace", "6"},
                             {"gsrlimit", "20"},
                             {"gsrsearch", std::move(text)}}),
                      stop);
  };
  // Asks for bitmaps that depict the item (P180), leaving out those also marked as depicting a
  // human (Q5).
  auto list =
      search("haswbstatement:P180=" + itemId + " -haswbstatement:P180=Q5 filetype:bitmap");
  // The category search is a fallback, run only when this one found fewer than FewResults and the
  // category isn't blank.
  if (list.size() >= FewResults || !category || Text::IsNullOrWhiteSpace(*category)) return list;
  std::string name = *category;
  // A quotation mark inside the name would end the quoted incategory value early.
  std::erase(name, '"');
  std::set<std::string, std::less<>> known;
  for (const auto& candidate : list) known.insert(candidate.File);
  for (auto& candidate : search("incategory:\"" + name + "\" filetype:bitmap")) {
    if (known.contains(candidate.File)) continue;
    // Each search ranks its own hits, so the offset shifts the category hits relative to the
    // direct ones.
    candidate.Relevance += CategoryRelevance;
    list.push_back(std::move(candidate));
  }
  return list;
}

std::string CommonsPhotoSource::DownloadAsync(const std::string& address, std::stop_token stop) {
  // The address is checked before anything is sent; one that isn't allowed for the file host ends
  // in an InvalidRequest error.
  if (!RedirectAllowed(address, {std::string(FileHostOrigin)})) {
    Fail(PacedError{PacedErrorKind::InvalidRequest, 0, "Not a Commons file: " + address});
  }
  PacedResult answer = files_.Send(
      [&] {
        HttpRequest request = HttpRequest::Get(address);
        request.MaxResponseBytes = MaxDownloadBytes;
        return request;
      },
      std::string(WikimediaHttp::FileAccept), stop);
  if (!answer.Ok()) Fail(answer.Error());
  return std::move(answer.Response().Body);
}

}  // namespace aislewing::pois
