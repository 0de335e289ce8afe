/*
 * Picks and orders the guide's contents from parsed travel-wiki articles and from place
 * candidates, without fetching anything itself. Listings collects the listings of the articles in
 * finding order; Sights, Tours and Groups filter that list, drop repeats, sort it and turn the
 * first few into items through ToItem. Overview and AirportText cut article text down to a budget,
 * and Country draws its items from candidates instead of listings. The item keys made here tie an
 * item to its photo, and PhotoOrder lists these keys with their files in order of precedence.
 */
#include "destination/GuideBuilder.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_set>

#include "common/Text.hpp"
#include "destination/Wikitext.hpp"
#include "pois/WikimediaPoiSource.hpp"
#include "sim/Geo.hpp"

namespace aislewing::destination {

namespace {

// The overview stops near the soft limit; a paragraph that crosses it goes to Wikitext::Cut with
// what is left of both limits. These text lengths are UTF-16 units, not bytes.
constexpr std::size_t OverviewSoft = 800;
constexpr std::size_t OverviewHard = 1000;
constexpr std::size_t OverviewMinRest = 80;
constexpr std::size_t MinParagraph = 40;
constexpr std::size_t AirportBudget = 2500;
constexpr std::size_t MaxPhotos = 20;

std::size_t Length(std::string_view text) {
  return Text::Utf16Length(text);
}

bool UsablePoint(double lat, double lon) {
  return std::isfinite(lat) && std::isfinite(lon) && std::fabs(lat) <= 90 && std::fabs(lon) <= 180;
}

// A distance that sorts: unknown or unreadable positions count as the farthest.
double DistanceOrFarthest(double lat, double lon, const std::optional<double>& toLat,
                          const std::optional<double>& toLon) {
  constexpr double farthest = std::numeric_limits<double>::max();
  if (!toLat || !toLon) return farthest;
  const double km = sim::Geo::DistanceKm(lat, lon, *toLat, *toLon);
  return std::isnan(km) ? farthest : km;
}

// Gives -1 for a listing without a known item, so it sorts below one that is known with 0
// sitelinks.
std::int32_t FameOf(const FoundListing& found, const GuideBuilder::Fame& fame) {
  if (!found.Listing.Wikidata) return -1;
  const auto it = fame.find(*found.Listing.Wikidata);
  return it == fame.end() ? -1 : it->second.Sitelinks;
}

bool ContainsIgnoreCase(std::string_view text, std::string_view upperPart) {
  return Text::ToUpperInvariant(text).find(upperPart) != std::string::npos;
}

GuideItem ToItem(const FoundListing& found, std::string key, std::string_view kind,
                 const GuideBuilder::Fame& fame) {
  const WikiListing& listing = found.Listing;
  GuideItem item;
  item.Key = std::move(key);
  item.Kind = std::string(kind);
  item.Name = listing.Name;
  item.Alt = listing.Alt;
  item.Price = listing.Price;
  item.Hours = listing.Hours;
  item.Address = listing.Address;
  item.Directions = listing.Directions;
  item.CheckIn = listing.CheckIn;
  item.CheckOut = listing.CheckOut;
  // A listing from a district article shows the district; others fall back on their address.
  item.Area = found.From && found.From->District ? found.From->District : listing.Address;
  item.Text = listing.Content;
  if (found.From) item.Article = found.From->Title;
  item.Wikidata = listing.Wikidata;
  item.Lat = listing.Lat;
  item.Lon = listing.Lon;
  if (listing.Wikipedia) item.Titles = OrderedMap<std::string, std::string>{{"en", *listing.Wikipedia}};
  std::vector<std::string> files;
  if (listing.Image) files.push_back(*listing.Image);
  if (listing.Wikidata) {
    // The listing's own image stays in front; the one known from its Wikidata id follows unless it
    // is the same file.
    const auto it = fame.find(*listing.Wikidata);
    if (it != fame.end() && it->second.Image &&
        std::find(files.begin(), files.end(), *it->second.Image) == files.end()) {
      files.push_back(*it->second.Image);
    }
  }
  if (!files.empty()) item.Files = std::move(files);
  return item;
}

std::vector<FoundListing> OfType(const std::vector<FoundListing>& found, std::string_view type) {
  std::vector<FoundListing> kept;
  for (const auto& listing : found) {
    // Filtered before Distinct, which keeps the first of two equal places whatever their type: a
    // place listed under both do and see would otherwise be lost to one of them.
    if (listing.Listing.Type == type) kept.push_back(listing);
  }
  return GuideBuilder::Distinct(kept);
}

}  // namespace

const std::vector<std::string_view>& GuideBuilder::LargeCountries() {
  static const std::vector<std::string_view> codes{"RU", "CA", "US", "CN", "BR", "AU", "IN"};
  return codes;
}

const std::vector<std::pair<std::string_view, std::string_view>>& GuideBuilder::SectionKinds() {
  // The heading finds the section and the second word is the listing type; the order of the rows
  // is the finding order within an article.
  static const std::vector<std::pair<std::string_view, std::string_view>> kinds{
      {"See", "see"}, {"Do", "do"}, {"Eat", "eat"}, {"Sleep", "sleep"}};
  return kinds;
}

const std::vector<std::pair<std::string_view, std::vector<std::string_view>>>&
GuideBuilder::PriceBands() {
  // The order of the bands is their order in Groups. The words are compared with the whole heading
  // in lower case, so Budget hotels does not match and gets a group of its own.
  static const std::vector<std::pair<std::string_view, std::vector<std::string_view>>> bands{
      {"budget", {"budget"}},
      {"mid-range", {"mid-range", "mid range", "midrange", "moderate"}},
      {"splurge", {"splurge", "luxury", "upscale"}}};
  return bands;
}

std::string GuideBuilder::WithoutListings(std::string_view body) {
  std::string out;
  std::size_t copied = 0;
  Wikitext::Templates(body, [&](const Wikitext::TemplateAt& found) {
    if (Wikitext::IsListingType(found.Template.Name)) {
      // Copies what lies between listings: in a body of 60 bytes with a listing from 10 to 50,
      // bytes 0 to 9 are added here and 50 to 59 after the loop.
      out.append(body.substr(copied, found.Start - copied));
      copied = found.End;
    }
    return true;
  });
  out.append(body.substr(copied));
  return out;
}

std::vector<std::string> GuideBuilder::Paragraphs(std::string_view body) {
  std::vector<std::string> paragraphs;
  for (auto& block : Wikitext::Blocks(WithoutListings(body))) {
    if (block.Kind == "p" && Length(block.Text) >= MinParagraph) {
      paragraphs.push_back(std::move(block.Text));
    }
  }
  return paragraphs;
}

std::vector<std::string> GuideBuilder::Overview(const WikiSection& root) {
  // The lead text comes first, so the Understand section is used only for the room that is left.
  std::vector<std::string> candidates = Paragraphs(root.Body);
  if (const WikiSection* understand = root.Child("Understand")) {
    understand->All([&](const WikiSection& section) {
      for (auto& paragraph : Paragraphs(section.Body)) candidates.push_back(std::move(paragraph));
      return true;
    });
  }
  std::vector<std::string> taken;
  std::size_t used = 0;
  for (const auto& candidate : candidates) {
    // The first test guards the unsigned subtraction, since used can pass the soft limit. With 720
    // used there are 80 left and the loop goes on; with 730 it ends.
    if (used > OverviewSoft || OverviewSoft - used < OverviewMinRest) break;
    const std::size_t length = Length(candidate);
    // With 500 used, a paragraph of 400 exceeds the remaining 300 and goes to Cut with the limits
    // 300 and 500.
    std::string paragraph = length > OverviewSoft - used
                                ? Wikitext::Cut(candidate, OverviewSoft - used, OverviewHard - used)
                                : candidate;
    // A paragraph broken off with an ellipsis is accepted only as the very first, where the
    // overview would otherwise be empty.
    if (paragraph.ends_with("…") && !taken.empty()) break;
    const std::size_t takenLength = Length(paragraph);
    taken.push_back(std::move(paragraph));
    used += takenLength;
    if (takenLength < length) break;
  }
  return taken;
}

std::optional<GuideTextPart> GuideBuilder::AirportText(const GuideArticle* airport,
                                                       const GuideArticle& city) {
  const WikiSection* chosen = nullptr;
  const GuideArticle* source = nullptr;
  if (airport != nullptr) {
    static constexpr std::string_view prefix = "ground transport";
    for (const auto& child : airport->Root.Children) {
      const std::string_view title = child.Title;
      // Matches the start of the title with ASCII case ignored, so Ground transportation fits too.
      const bool matches =
          title.size() >= prefix.size() &&
          std::equal(prefix.begin(), prefix.end(), title.begin(), [](char a, char b) {
            return a == (b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : b);
          });
      if (matches) {
        chosen = &child;
        source = airport;
        break;
      }
    }
  }
  if (chosen == nullptr) {
    if (const WikiSection* getIn = city.Root.Child("Get in")) {
      chosen = getIn->Child("By plane");
      source = &city;
    }
  }
  if (chosen == nullptr) return std::nullopt;

  std::vector<GuideTextSection> sections;
  std::size_t total = 0;
  // Adds a section within the budget; false when the text is full.
  const auto add = [&](std::optional<std::string> heading, std::vector<GuideBlock> blocks,
                       bool force) {
    std::size_t n = 0;
    for (const auto& block : blocks) n += Length(block.Text);
    if (n == 0) return true;
    if (total + n <= AirportBudget) {
      sections.push_back(GuideTextSection{std::move(heading), std::move(blocks)});
      total += n;
      return true;
    }
    if (!force) return false;
    // Whole blocks go in while they fit, and the first goes in whatever its length, so the total
    // may pass the budget. Starting from 0, blocks of 1500, 800 and 600 leave the first two, as
    // the third would make 2900.
    std::vector<GuideBlock> taken;
    for (auto& block : blocks) {
      const std::size_t length = Length(block.Text);
      if (!taken.empty() && total + length > AirportBudget) break;
      total += length;
      taken.push_back(std::move(block));
    }
    sections.push_back(GuideTextSection{std::move(heading), std::move(taken)});
    return false;
  };
  // Sub-sections are looked at only when the section's own body fitted completely.
  if (add(std::nullopt, Wikitext::Blocks(chosen->Body), true)) {
    bool hadChild = false;
    for (const auto& child : chosen->Children) {
      std::vector<GuideBlock> blocks;
      child.All([&](const WikiSection& section) {
        for (auto& block : Wikitext::Blocks(section.Body)) blocks.push_back(std::move(block));
        return true;
      });
      if (blocks.empty()) continue;
      // Only the first sub-section with text may be added in part; a later one that does not fit
      // ends the text.
      const bool force = !hadChild && sections.size() < 2;
      hadChild = true;
      if (!add(child.Title, std::move(blocks), force)) break;
    }
  }
  if (sections.empty()) return std::nullopt;
  return GuideTextPart{source->Title, std::move(sections)};
}

std::vector<std::string> GuideBuilder::Nearest(const std::vector<std::string>& titles,
                                               const Coordinates& coordinates, double lat,
                                               double lon) {
  std::vector<std::pair<double, const std::string*>> near;
  for (const auto& title : titles) {
    const auto it = coordinates.find(title);
    if (it == coordinates.end()) continue;
    const auto [titleLat, titleLon] = it->second;
    // A NaN distance would break the sort's ordering.
    if (!UsablePoint(titleLat, titleLon)) continue;
    const double km = sim::Geo::DistanceKm(lat, lon, titleLat, titleLon);
    near.emplace_back(std::isnan(km) ? std::numeric_limits<double>::max() : km, &title);
  }
  std::stable_sort(near.begin(), near.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> nearest;
  for (std::size_t i = 0; i < near.size() && i < 3; ++i) nearest.push_back(*near[i].second);
  return nearest;
}

std::string GuideBuilder::ShortTitle(std::string_view title) {
  // Keeps the part after the last slash: A/B/C gives C, and a title without a slash is returned
  // whole.
  const std::size_t slash = title.rfind('/');
  return std::string(slash == std::string_view::npos ? title : title.substr(slash + 1));
}

// Articles given first are read first, and Distinct later keeps the first of equal listings, so
// the order of the articles decides which one an item comes from. The pointers must not be null.
std::vector<FoundListing> GuideBuilder::Listings(
    const std::vector<std::shared_ptr<const GuideArticle>>& articles) {
  std::vector<FoundListing> found;
  for (const auto& shared : articles) {
    const GuideArticle& article = *shared;
    for (const auto& kind : SectionKinds()) {
      const std::string_view type = kind.second;
      const WikiSection* section = article.Root.Child(kind.first);
      if (section == nullptr) continue;
      const auto collect = [&](std::string_view body, const std::optional<std::string>& heading) {
        Wikitext::Templates(body, [&](const Wikitext::TemplateAt& at) {
          if (auto listing = Wikitext::Listing(at.Template, type)) {
            found.push_back(FoundListing{std::move(*listing), shared, std::string(type), heading,
                                         static_cast<std::int32_t>(found.size())});
          }
          return true;
        });
      };
      collect(section->Body, std::nullopt);
      for (const auto& child : section->Children) {
        child.All([&](const WikiSection& inner) {
          // Deeper levels carry the title of the direct sub-section too, so Groups puts them under
          // that heading.
          collect(inner.Body, child.Title);
          return true;
        });
      }
    }
  }
  return found;
}

std::vector<FoundListing> GuideBuilder::Distinct(const std::vector<FoundListing>& found) {
  std::vector<FoundListing> kept;
  std::unordered_set<std::string> keys;
  for (const auto& listing : found) {
    // The prefix keeps names and Wikidata ids apart. A place listed once with an id and once
    // without counts as two.
    std::string key = listing.Listing.Wikidata
                          ? *listing.Listing.Wikidata
                          : "name:" + Text::ToLowerInvariant(listing.Listing.Name);
    if (keys.insert(std::move(key)).second) kept.push_back(listing);
  }
  return kept;
}

std::vector<GuideItem> GuideBuilder::Sights(const std::vector<FoundListing>& found,
                                            const Fame& fame) {
  auto sights = OfType(found, "see");
  // Equal fame keeps the finding order, as the sort is stable; the number in the key is the place
  // after sorting.
  std::stable_sort(sights.begin(), sights.end(), [&](const auto& a, const auto& b) {
    return FameOf(a, fame) > FameOf(b, fame);
  });
  std::vector<GuideItem> items;
  for (std::size_t i = 0; i < sights.size() && i < 6; ++i) {
    items.push_back(ToItem(sights[i], "sights/" + std::to_string(i), "sight", fame));
  }
  return items;
}

std::vector<GuideItem> GuideBuilder::Tours(const std::vector<FoundListing>& found,
                                           const Fame& fame) {
  auto tours = OfType(found, "do");
  // Looks for the words anywhere in the sub-section's title or the listing's name; Walking tours
  // and River cruise both match.
  const auto isTour = [](const FoundListing& listing) {
    const std::string heading = listing.Heading.value_or("");
    for (std::string_view text : {std::string_view(heading), std::string_view(listing.Listing.Name)}) {
      if (ContainsIgnoreCase(text, "TOUR") || ContainsIgnoreCase(text, "CRUISE")) return true;
    }
    return false;
  };
  // Tours only move to the front: one tour among five listings is followed by the first two of the
  // others.
  std::stable_sort(tours.begin(), tours.end(),
                   [&](const auto& a, const auto& b) { return isTour(a) && !isTour(b); });
  std::vector<GuideItem> items;
  for (std::size_t i = 0; i < tours.size() && i < 3; ++i) {
    items.push_back(ToItem(tours[i], "tours/" + std::to_string(i), "tour", fame));
  }
  return items;
}

std::vector<GuideGroup> GuideBuilder::Groups(const std::vector<FoundListing>& found,
                                             std::string_view type, std::string_view kind,
                                             double lat, double lon, const Fame& fame) {
  std::vector<FoundListing> ofType;
  for (const auto& listing : found) {
    // Both must agree, so an eat listing standing in the Sleep section does not bring its heading
    // into the eat groups.
    if (listing.Listing.Type == type && listing.Section == type) ofType.push_back(listing);
  }
  struct Group {
    std::string Id;
    std::optional<std::string> Label;
    std::vector<FoundListing> Listings;
  };
  std::vector<Group> groups;
  for (auto& listing : Distinct(ofType)) {
    std::string id = "all";
    std::optional<std::string> label;
    if (listing.Heading) {
      const std::string_view heading = Text::Trim(*listing.Heading);
      const std::string lower = Text::ToLowerInvariant(heading);
      // The prefix keeps a heading called All apart from the id used for listings without a
      // heading.
      id = "h:" + lower;
      label = std::string(heading);
      for (const auto& [band, words] : PriceBands()) {
        // Headings of one band share its group: Moderate and Mid-range both end in mid-range, with
        // no label of their own.
        if (std::find(words.begin(), words.end(), lower) != words.end()) {
          id = std::string(band);
          label.reset();
          break;
        }
      }
    }
    auto it = std::find_if(groups.begin(), groups.end(), [&](const Group& g) { return g.Id == id; });
    if (it == groups.end()) it = groups.insert(groups.end(), Group{std::move(id), std::move(label), {}});
    it->Listings.push_back(std::move(listing));
  }
  if (groups.size() > 1 || (groups.size() == 1 && groups[0].Id != "all")) {
    // Listings without a heading are dropped as soon as a group with a heading exists; when all is
    // the only group, it stays.
    std::erase_if(groups, [](const Group& g) { return g.Id == "all"; });
  }
  const auto rank = [](const Group& g) {
    const auto& bands = PriceBands();
    for (std::size_t i = 0; i < bands.size(); ++i) {
      if (g.Id == bands[i].first) return i;
    }
    return bands.size();
  };
  std::stable_sort(groups.begin(), groups.end(),
                   [&](const Group& a, const Group& b) { return rank(a) < rank(b); });
  std::vector<GuideGroup> result;
  for (auto& group : groups) {
    std::vector<std::pair<double, const FoundListing*>> near;
    for (const auto& listing : group.Listings) {
      near.emplace_back(DistanceOrFarthest(lat, lon, listing.Listing.Lat, listing.Listing.Lon),
                        &listing);
    }
    std::stable_sort(near.begin(), near.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    GuideGroup out{group.Id, group.Label, {}};
    for (std::size_t i = 0; i < near.size() && i < 3; ++i) {
      // The key joins type, group and rank by distance, as in sleep/budget/0 for the nearest.
      out.Items.push_back(ToItem(*near[i].second,
                                 std::string(type) + "/" + group.Id + "/" + std::to_string(i),
                                 kind, fame));
    }
    result.push_back(std::move(out));
  }
  return result;
}

std::vector<GuideGroup> GuideBuilder::Country(const std::vector<pois::PoiCandidate>& candidates,
                                              double lat, double lon, double maxKm) {
  const auto& types = pois::WikimediaPoiSource::Types();
  const auto volcano = std::find_if(types.begin(), types.end(),
                                    [](const auto& row) { return row.Type == "volcano"; });
  // Relies on the order of the table: the rows from volcano on count as views, the rows before it
  // and unknown types as sights.
  const auto isView = [&](std::string_view type) {
    const auto row = std::find_if(types.begin(), types.end(),
                                  [&](const auto& r) { return r.Type == type; });
    return row != types.end() && row >= volcano;
  };
  std::vector<const pois::PoiCandidate*> kept;
  std::unordered_set<std::string_view> ids;
  for (const auto& candidate : candidates) {
    if (candidate.Type == "sea") continue;
    const double km = sim::Geo::DistanceKm(lat, lon, candidate.Lat, candidate.Lon);
    // Written as a negation so that a NaN distance is skipped as well. Exactly 30 km is out,
    // exactly maxKm is in.
    if (!(km > 30 && km <= maxKm)) continue;
    if (ids.insert(candidate.Id).second) kept.push_back(&candidate);
  }
  std::stable_sort(kept.begin(), kept.end(),
                   [](const auto* a, const auto* b) { return a->Sitelinks > b->Sitelinks; });
  std::vector<GuideGroup> groups;
  for (const bool views : {false, true}) {
    GuideGroup group{views ? "views" : "sights", std::nullopt, {}};
    for (const auto* candidate : kept) {
      if (isView(candidate->Type) != views || group.Items.size() >= 4) continue;
      GuideItem item;
      item.Key = "country/" + group.Id + "/" + std::to_string(group.Items.size());
      item.Kind = candidate->Type;
      // The id stands as the name; the seat's body uses it only when Names gives no label.
      item.Name = candidate->Id;
      item.Wikidata = candidate->Id;
      item.Lat = candidate->Lat;
      item.Lon = candidate->Lon;
      group.Items.push_back(std::move(item));
    }
    if (!group.Items.empty()) groups.push_back(std::move(group));
  }
  return groups;
}

std::vector<std::pair<std::string, std::vector<std::string>>> GuideBuilder::PhotoOrder(
    const GuideData& guide) {
  std::vector<std::pair<std::string, std::vector<std::string>>> order;
  const auto add = [&](const std::string& key, const std::optional<std::vector<std::string>>& files) {
    // An item without files takes up none of the 20 places.
    if (files && !files->empty() && order.size() < MaxPhotos) order.emplace_back(key, *files);
  };
  const auto addGroups = [&](const std::vector<GuideGroup>& groups, const char* onlyId) {
    for (const auto& group : groups) {
      if (onlyId != nullptr && group.Id != onlyId) continue;
      for (const auto& item : group.Items) add(item.Key, item.Files);
    }
  };
  // The order decides who is left out at the limit: six sights, eight country places, three tours
  // and the airport with files make 18, which leaves two for the hotels.
  addGroups(guide.Sights, "sights");
  addGroups(guide.Country, nullptr);
  addGroups(guide.Sights, "tours");
  add("airport", guide.AirportFiles);
  addGroups(guide.Hotels, nullptr);
  addGroups(guide.Restaurants, nullptr);
  return order;
}

}  // namespace aislewing::destination
