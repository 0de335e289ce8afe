/*
 * Builds the credits page from fixed texts and from what the packages and sources report at the
 * time of the call. Body takes the package report, turns logos, photos and loaded packages into
 * credit lines, then sets those lines among the fixed map, places and software groups. Joined and
 * Link stand between reported data and the page: one drops blank attribution, the other withholds
 * addresses that aren't web links. The fixed groups don't pass through Link, so an edit there must
 * supply a full address itself.
 */
#include "ife/CreditsService.hpp"

#include <utility>

#include "common/HttpClient.hpp"
#include "common/Text.hpp"

namespace aislewing::ife {
namespace {

// The list is built on the first call and shared by reference afterwards. C++ guards the
// initialisation of a local static, so threads that arrive together still build it once.
const std::vector<std::string>& Notice() {
  // Adjacent string literals fuse into one, so the commas part the entries, not the line breaks:
  // these six literals make three notice lines. A lost comma would merge two of them without a
  // compile error.
  static const std::vector<std::string> notice = {
      "Aislewing isn't affiliated with, endorsed by or sponsored by any airline, in-flight "
      "entertainment maker or map maker.",
      "Airline, programme and product names, logos and other marks belong to their owners and "
      "are shown only to identify them.",
      "Safety videos play from YouTube in YouTube's own player, and belong to the airlines that "
      "publish them."};
  return notice;
}

// Each row fills a CreditItem by position: name, detail, licence, link. All four accept a text, so
// swapped values would still compile.
CreditGroup MapGroup() {
  return {"map",
          "Map",
          {{"Natural Earth", "Land, seas, borders, places and their names", "Public domain",
            "https://www.naturalearthdata.com/"},
           {"NASA Blue Marble Next Generation",
            "Day imagery with topography and bathymetry. NASA Earth Observatory", "Public domain",
            "https://earthobservatory.nasa.gov/features/BlueMarble"},
           {"NASA Black Marble 2016", "Night lights. NASA Earth Observatory", "Public domain",
            "https://earthobservatory.nasa.gov/features/NightLights"},
           {"NOAA ETOPO 2022", "Terrain. NOAA National Centers for Environmental Information",
            "Public domain", "https://www.ncei.noaa.gov/products/etopo-global-relief-model"},
           {"Noto Sans",
            "Map labels, in Latin, Greek, Cyrillic, Arabic, Hebrew, Devanagari and Bengali. Noto "
            "is a trademark of Google",
            "SIL Open Font License 1.1", "https://fonts.google.com/noto"}}};
}

// Credits the services as a whole. The authors and licences of single logos and destination photos
// are added by Body, in the "flight" group.
CreditGroup PlacesGroup() {
  return {"places",
          "Places, photos and weather",
          {{"Wikidata", "Places along the route, the destination city and its guide", "CC0 1.0",
            "https://www.wikidata.org/"},
           {"Wikipedia",
            "Place descriptions, by Wikipedia's contributors. Each card names its article",
            "CC BY-SA 4.0", "https://www.wikipedia.org/"},
           {"Wikivoyage",
            "The destination guide's text, by Wikivoyage's contributors. Each part names its "
            "article",
            "CC BY-SA 4.0", "https://www.wikivoyage.org/"},
           {"Wikimedia Commons", "Photos and logos. Each one names its author and licence",
            "Per file: public domain, CC0, CC BY or CC BY-SA", "https://commons.wikimedia.org/"},
           {"OurAirports", "Airport names and positions for airline route maps", "Public domain",
            "https://ourairports.com/"},
           {"NOAA Aviation Weather Center",
            "Weather at the destination and at cities along the route on the moving map",
            "Public domain", "https://aviationweather.gov/"},
           {"SimBrief by Navigraph", "Flight plans, with the user's own account",
            "Navigraph Developer Terms", "https://www.simbrief.com/"}}};
}

// The seat client's libraries and typefaces, then what this build of the bridge runs on.
CreditGroup SoftwareGroup() {
  return {"software",
          "Software",
          {{"MapLibre GL JS", "Map rendering. \xC2\xA9 MapLibre contributors, \xC2\xA9 Mapbox",
            "BSD 3-Clause", "https://maplibre.org/"},
           {"PMTiles", "Map packs. \xC2\xA9 Protomaps", "BSD 3-Clause",
            "https://protomaps.com/"},
           {"Preact", "\xC2\xA9 Jason Miller", "MIT", "https://preactjs.com/"},
           {"node-qrcode", "Join codes. \xC2\xA9 Ryan Day", "MIT",
            "https://github.com/soldair/node-qrcode"},
           {"Figtree, Manrope, Sora, Rubik, Barlow and Arimo",
            "Screen typefaces. \xC2\xA9 The Figtree, Manrope, Sora, Rubik, Barlow and Arimo "
            "Project Authors",
            "SIL Open Font License 1.1", "https://fonts.google.com/"},
           {"IANA Time Zone Database", "Time zones. By the tz project's contributors",
            "Public domain", "https://www.iana.org/time-zones"},
           {"GNU C++ Library (libstdc++)",
            "The C++ runtime. \xC2\xA9 Free Software Foundation, Inc.",
            "GPL-3.0 with the GCC Runtime Library Exception", "https://gcc.gnu.org/onlinedocs/libstdc++/"},
           {"Boost", "Web server, websockets and JSON. \xC2\xA9 The Boost authors", "BSL-1.0",
            "https://www.boost.org/"},
           {"libcurl", "Requests to web services. \xC2\xA9 Daniel Stenberg and contributors",
            "curl", "https://curl.se/"},
           {"OpenSSL", "Secure connections and signatures. \xC2\xA9 The OpenSSL Project Authors",
            "Apache-2.0", "https://www.openssl.org/"},
           {"zlib", "Compression. \xC2\xA9 Jean-loup Gailly and Mark Adler", "Zlib",
            "https://zlib.net/"},
           {"libzip", "Content packages. \xC2\xA9 Dieter Baron and Thomas Klausner",
            "BSD-3-Clause", "https://libzip.org/"},
           {"ICU", "Unicode text. \xC2\xA9 Unicode, Inc.", "Unicode licence",
            "https://icu.unicode.org/"},
           {"fmt", "Text formatting. \xC2\xA9 Victor Zverovich and contributors", "MIT",
            "https://fmt.dev/"},
           {"PCRE2", "Text patterns. \xC2\xA9 University of Cambridge", "BSD-3-Clause",
            "https://www.pcre.org/"}}};
}

// Blank parts dropped, the rest joined with ". "; none when nothing is left.
std::optional<std::string> Joined(const std::vector<std::string>& parts) {
  std::string joined;
  for (const auto& part : parts) {
    if (Text::IsNullOrWhiteSpace(part)) continue;
    // The separator is added only once something stands before it, so a dropped part leaves no
    // stray one: "A", " ", "B" gives "A. B".
    if (!joined.empty()) joined += ". ";
    joined += part;
  }
  if (joined.empty()) return std::nullopt;
  return joined;
}

}  // namespace

// The sources are kept and called again by each Body, so whatever they capture must still be valid
// then.
CreditsService::CreditsService(const PackageService& packages, Sources sources)
    : packages_(packages), sources_(std::move(sources)) {}

// The match is exact, letter case included; "full" and any unknown slot share the last label.
std::string CreditsService::SlotLabel(std::string_view slot) {
  if (slot == "programme") return "Entertainment programme logo";
  if (slot == "symbol") return "Airline symbol";
  if (slot == "mono") return "Airline logo, one colour";
  return "Airline logo";
}

std::optional<std::string> CreditsService::Link(const std::optional<std::string>& url) {
  if (!url) return std::nullopt;
  const std::string_view text = *url;
  // A text shorter than the prefix is no error: substr from 0 just returns what there is, which
  // then compares unequal.
  const bool web = Text::CompareOrdinalIgnoreCase(text.substr(0, 7), "http://") == 0 ||
                   Text::CompareOrdinalIgnoreCase(text.substr(0, 8), "https://") == 0;
  if (!web || UrlHost(text).empty()) return std::nullopt;
  return url;
}

CreditsBody CreditsService::Body() const {
  // Asked first: before the packages have loaded there is no credits page at all.
  const auto report = packages_.Report();
  std::vector<CreditItem> flight;
  // Calling an empty std::function throws, so an unset source is passed over here.
  if (sources_.Logos) {
    for (const auto& logo : sources_.Logos()) {
      // A missing author becomes a blank part, which Joined drops. With no trademark either, the
      // line has no detail at all.
      std::vector<std::string> parts{logo.Credit.Author.value_or("")};
      if (logo.Trademarked) parts.emplace_back("A trademark of its owner, shown only to identify it");
      // A source address that Link refuses costs the line its link, not its place: author and
      // licence are still shown.
      flight.push_back({SlotLabel(logo.Slot), Joined(parts), logo.Credit.Licence,
                        Link(logo.Credit.SourceUrl)});
    }
  }
  if (sources_.Destination) {
    if (const auto destination = sources_.Destination()) {
      // Without a city the airport's text stands in. All the destination's photos share this name
      // and differ by author, licence and link.
      const std::string name = "Photo of " + destination->City.value_or(destination->Airport);
      for (const auto& photo : destination->Photos) {
        flight.push_back({name, photo.Author, photo.Licence, Link(photo.SourceUrl)});
      }
    }
  }
  std::vector<CreditItem> loaded;
  for (const auto& package : report.Packages) {
    // Packages with any other status are left out, so the page credits just what is in use.
    if (package.Status != "loaded") continue;
    // Also guards the dereference below: the licence is read only when it is present and not
    // blank.
    const bool licensed = package.License && !Text::IsNullOrWhiteSpace(*package.License);
    loaded.push_back({package.Name + " " + package.Version, Joined(package.Attribution),
                      licensed ? *package.License : "Licence not stated", Link(package.Homepage)});
  }

  CreditsBody body;
  body.Notice = Notice();
  // The order of these calls is the order of the groups on the page. The flight and packages
  // groups are left out when they have no lines; the other three are always there. Each list is
  // tested for emptiness before it is moved from.
  if (!flight.empty()) body.Groups.push_back({"flight", "This flight", std::move(flight)});
  body.Groups.push_back(MapGroup());
  body.Groups.push_back(PlacesGroup());
  if (!loaded.empty()) body.Groups.push_back({"packages", "Packages", std::move(loaded)});
  body.Groups.push_back(SoftwareGroup());
  return body;
}

}  // namespace aislewing::ife
