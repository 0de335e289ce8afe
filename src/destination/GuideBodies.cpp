/*
 * Turns the published guide and one seat's language into the body that seat reads. Build checks
 * that the guide, its article and the city are there and runs a BodyBuilder over them, which makes
 * the airport part first and then one part per list of groups. Along the way each entry gets its
 * name, text and photo number, and EntryText notes the first language whose intro is missing. That
 * note is only complete after the body is made, so Build takes it last.
 */
#include "destination/GuideBodies.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "pois/PoiLanguages.hpp"

namespace aislewing::destination {

namespace {

// Serves both as the part's id and as the key of its photo number, so it must stay the key that
// GuideBuilder::PhotoOrder uses.
constexpr std::string_view AirportKey = "airport";
// Must match the start of the keys that GuideBuilder::Country makes, such as country/views/0, or
// country places would lose their intros in the seat's language.
constexpr std::string_view CountryKeyPrefix = "country/";

/// The attribution lines every guide carries, in this order.
const std::vector<std::string>& AttributionLines() {
  static const std::vector<std::string> lines{
      "Text: Wikivoyage contributors, CC BY-SA 4.0; each part names its article",
      "Places: Wikidata, CC0 1.0",
      "Photos: Wikimedia Commons; each photo names its author and licence"};
  return lines;
}

std::string IntroCredit(const std::string& title) {
  return "Text from the Wikipedia article \u201C" + title + "\u201D, CC BY-SA 4.0";
}

/// One body call: the seat's language, the guide's intros, and the one wiki whose intros the
/// seat would need (the first noted wins, so a body starts at most one background fetch).
class BodyBuilder {
 public:
  explicit BodyBuilder(const GuideBodyInput& input) : input_(input) {}

  GuideBody Body() {
    const GuideData& data = *input_.Data;
    GuideBody body;
    body.Version = input_.Version;
    body.CityId = data.CityId;
    body.City = input_.City->DisplayName(input_.Language);
    body.Country = data.CountryIso;
    body.Region = GuideBodies::PickLabel(data.RegionNames, input_.Language);
    body.Overview = data.Overview;
    body.Article = *data.Article;
    if (data.Airport) {
      const auto photo = PhotoNumber(std::string(AirportKey), data.AirportPhoto);
      body.Parts.push_back(GuidePartBody{std::string(AirportKey),
                                         {data.Airport->Article},
                                         data.Airport->Sections,
                                         {},
                                         photo,
                                         CreditOf(photo, data.AirportPhoto)});
    }
    // The parts follow the airport in this order; a list without a single item adds no part.
    for (auto [id, groups] : {std::pair{"sights", &data.Sights}, std::pair{"hotels", &data.Hotels},
                              std::pair{"restaurants", &data.Restaurants},
                              std::pair{"country", &data.Country}}) {
      if (auto part = PartOf(id, *groups)) body.Parts.push_back(std::move(*part));
    }
    body.Attribution = AttributionLines();
    return body;
  }

  // Valid once Body has run; it moves the value out, so it can be taken only once.
  std::optional<std::string> TakeWikiToFetch() { return std::move(wikiToFetch_); }

 private:
  std::optional<GuidePartBody> PartOf(std::string id, const std::vector<GuideGroup>& groups) {
    std::vector<GuideGroupBody> bodies;
    std::vector<std::string> articles;
    for (const GuideGroup& group : groups) {
      if (group.Items.empty()) continue;
      GuideGroupBody groupBody{group.Id, group.Label, {}};
      groupBody.Entries.reserve(group.Items.size());
      for (const GuideItem& item : group.Items) {
        groupBody.Entries.push_back(Entry(item));
        // Each article is named once, at its first use: entries from A, B and A again give A, B.
        if (item.Article &&
            std::find(articles.begin(), articles.end(), *item.Article) == articles.end()) {
          articles.push_back(*item.Article);
        }
      }
      bodies.push_back(std::move(groupBody));
    }
    if (bodies.empty()) return std::nullopt;
    return GuidePartBody{std::move(id), std::move(articles), std::nullopt, std::move(bodies),
                         std::nullopt, std::nullopt};
  }

  GuideEntryBody Entry(const GuideItem& item) {
    auto [text, textCredit] = EntryText(item);
    // Text without a credit is the travel wiki's own and goes with the item's article; an intro
    // names its source in textCredit instead.
    const bool ownText = text && !textCredit;
    auto name = GuideBodies::PickLabel(item.Names, input_.Language);
    const auto photo = PhotoNumber(item.Key, item.Photo);
    return GuideEntryBody{item.Key,
                          item.Kind,
                          name ? std::move(*name) : item.Name,
                          item.Alt,
                          item.Area,
                          item.Price,
                          item.Hours,
                          item.Address,
                          item.Directions,
                          item.CheckIn,
                          item.CheckOut,
                          std::move(text),
                          std::move(textCredit),
                          ownText ? item.Article : std::nullopt,
                          photo,
                          CreditOf(photo, item.Photo)};
  }

  /// The place's own travel-wiki text, else the first encyclopedia intro along its languages
  /// (country places follow the seat's language; other places have English intros only).
  std::pair<std::optional<std::string>, std::optional<std::string>> EntryText(
      const GuideItem& item) {
    if (item.Text && !item.Text->empty()) return {*item.Text, std::nullopt};
    std::vector<std::string> languages;
    if (std::string_view(item.Key).starts_with(CountryKeyPrefix)) {
      // A key that comes up twice is tried once; the order of the keys is kept, as the first intro
      // found wins.
      for (auto& key : pois::PoiLanguages::Keys(input_.Language)) {
        if (std::find(languages.begin(), languages.end(), key) == languages.end()) {
          languages.push_back(std::move(key));
        }
      }
    } else {
      languages.emplace_back("en");
    }
    const IntroMap* intros = input_.Data->Intros.Map.get();
    for (const std::string& language : languages) {
      const std::string* title = item.Titles ? item.Titles->Find(language) : nullptr;
      // A place without a title in this language cannot be looked up there, so it asks for no
      // fetch.
      if (title == nullptr) continue;
      const auto* wiki = intros != nullptr ? intros->Find(language) : nullptr;
      const std::string* intro = wiki != nullptr ? wiki->Find(*title) : nullptr;
      if (intro == nullptr) {
        // A missing intro has not been fetched yet, so its language is noted and the next one is
        // tried: with keys de and en, the seat gets the English intro while de is reported for
        // fetching.
        if (!wikiToFetch_) wikiToFetch_ = language;
        continue;
      }
      // An empty intro: the encyclopedia has none in this language.
      if (!intro->empty()) return {*intro, IntroCredit(*title)};
    }
    return {std::nullopt, std::nullopt};
  }

  /// The photo's number once its file is downloaded; none before, and none without a number.
  std::optional<std::int32_t> PhotoNumber(const std::string& key,
                                          const std::optional<pois::PhotoRecord>& photo) const {
    if (!photo || input_.PhotoNumbers == nullptr) return std::nullopt;
    const std::int32_t* number = input_.PhotoNumbers->Find(key);
    // IsCached comes last because it takes another lock, and an empty function is tested first
    // because calling it would throw.
    if (number == nullptr || !input_.IsCached || !input_.IsCached(*photo)) return std::nullopt;
    return *number;
  }

  static std::optional<pois::PhotoCredit> CreditOf(std::optional<std::int32_t> number,
                                                    const std::optional<pois::PhotoRecord>& photo) {
    if (!number) return std::nullopt;
    // photo is set whenever number is, as PhotoNumber gives no number without a photo; both calls
    // must get the same photo.
    return pois::PhotoCredit{photo->Author, photo->Licence, photo->SourceUrl};
  }

  const GuideBodyInput& input_;
  std::optional<std::string> wikiToFetch_;
};

}  // namespace

GuideBodyResult GuideBodies::Build(const GuideBodyInput& input) {
  if (input.Data == nullptr || !input.Data->Article || input.City == nullptr) return {};
  BodyBuilder builder(input);
  GuideBodyResult result;
  result.Body = builder.Body();
  result.WikiToFetch = builder.TakeWikiToFetch();
  return result;
}

std::optional<std::string> GuideBodies::PickLabel(
    const std::optional<OrderedMap<std::string, std::string>>& labels, std::string_view language) {
  if (!labels) {
    return std::nullopt;
  }
  for (const auto& key : pois::PoiLanguages::Keys(language)) {
    auto found = labels->find(key);
    // An empty label counts as missing, so the next key is tried.
    if (found != labels->end() && !found->second.empty()) {
      return found->second;
    }
  }
  if (labels->begin() != labels->end()) {
    return labels->begin()->second;
  }
  return std::nullopt;
}

}  // namespace aislewing::destination
