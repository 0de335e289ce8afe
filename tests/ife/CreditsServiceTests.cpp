/*
 * Checks the credits that are built from a package service's loaded packages and, where a test
 * supplies them, from the logos and destination photos of the current flight. The fixture writes
 * real package folders below a temporary directory, loads them through a PackageService and leaves
 * a CreditsService to be built on top by the test. Load therefore has to run first, since until
 * then there is no service to refer to. The tests then compare group order, exact wording and
 * links in the returned body.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/JsonBind.hpp"
#include "flight/BridgeSettingsStore.hpp"
#include "ife/CreditsService.hpp"
#include "ife/PackageService.hpp"
#include "support/CapturedLog.hpp"
#include "support/PackageWriter.hpp"
#include "support/TempDir.hpp"

namespace aislewing::ife {
namespace {

// The members build on one another in declaration order: the settings store takes its folder from
// temp and its logger from log. The service is optional because it can be constructed only once
// Load has written the folders and knows their root.
class CreditsServiceTest : public ::testing::Test {
 protected:
  // A loaded package per manifest member list, plus one that doesn't load.
  void Load(const std::vector<std::vector<std::pair<std::string, std::string>>>& packages) {
    const auto shipped = temp.Path() / "shipped";
    test::PackageWriter("core", "core")
        .Registry("systems.json", "systems", R"([{"id":"generic","name":"Generic"}])")
        .WriteFolder(shipped / "core");
    // The count goes into both the ID and the version, so a test can tell the packages apart: the
    // first list becomes pack1 at 2.1.1, the third pack3 at 2.1.3.
    int n = 0;
    for (const auto& members : packages) {
      const std::string id = "pack" + std::to_string(++n);
      test::PackageWriter writer(id, "data", "2.1." + std::to_string(n));
      for (const auto& [name, json] : members) writer.Member(name, json);
      writer.WriteFolder(shipped / id);
    }
    // A lone brace is not valid JSON, so this folder is found but its package can't load. It's
    // there in every test, so a credit for it would upset the item counts and exact texts below.
    test::PackageWriter("broken", "data").RawManifest("{").WriteFolder(shipped / "broken");
    PackageService::Configuration configuration;
    configuration.ShippedPackages = shipped.string();
    configuration.BridgeVersion = "1.0.0";
    service.emplace(configuration, settings, log.MakeLogger("Packages"));
    service->Load();
  }

  // The pointer leads into the given body, which has to outlive it; null means that no group has
  // the ID.
  static const CreditGroup* Group(const CreditsBody& body, std::string_view id) {
    for (const auto& group : body.Groups) {
      if (group.Id == id) return &group;
    }
    return nullptr;
  }

  static std::vector<std::string> Ids(const CreditsBody& body) {
    std::vector<std::string> ids;
    for (const auto& group : body.Groups) ids.push_back(group.Id);
    return ids;
  }

  test::TempDir temp;
  test::CapturedLog log;
  flight::BridgeSettingsStore settings{temp.Path() / "data", log.MakeLogger("Settings")};
  std::optional<PackageService> service;
};

TEST_F(CreditsServiceTest, WithoutFlightLinesTheBodyStartsWithTheMap) {
  Load({});
  const CreditsService credits(*service);
  const auto body = credits.Body();
  EXPECT_EQ(Ids(body), (std::vector<std::string>{"map", "places", "packages", "software"}));
  EXPECT_EQ(ToJson(body.Notice, {JsonEscaping::Relaxed}),
            R"(["Aislewing isn't affiliated with, endorsed by or sponsored by any airline, )"
            R"(in-flight entertainment maker or map maker.","Airline, programme and product )"
            R"(names, logos and other marks belong to their owners and are shown only to )"
            R"(identify them.","Safety videos play from YouTube in YouTube's own player, and )"
            R"(belong to the airlines that publish them."])");
  // Without a manifest member for name, licence or homepage the credit falls back to the ID, a
  // fixed licence text and a null link.
  EXPECT_EQ(ToJson(*Group(body, "packages"), {JsonEscaping::Relaxed}),
            R"({"id":"packages","title":"Packages","items":[{"name":"core 1.0.0",)"
            R"("detail":null,"licence":"Licence not stated","url":null}]})");
  std::string software;
  for (const auto& item : Group(body, "software")->Items) {
    software += item.Name + "|" + item.Licence + "\n";
  }
  EXPECT_EQ(software,
            "MapLibre GL JS|BSD 3-Clause\nPMTiles|BSD 3-Clause\nPreact|MIT\nnode-qrcode|MIT\n"
            "Figtree, Manrope, Sora, Rubik, Barlow and Arimo|SIL Open Font License 1.1\n"
            "IANA Time Zone Database|Public domain\n"
            "GNU C++ Library (libstdc++)|GPL-3.0 with the GCC Runtime Library Exception\n"
            "Boost|BSL-1.0\nlibcurl|curl\nOpenSSL|Apache-2.0\nzlib|Zlib\nlibzip|BSD-3-Clause\n"
            "ICU|Unicode licence\nfmt|MIT\nPCRE2|BSD-3-Clause\n");
  for (const auto& group : body.Groups) {
    for (const auto& item : group.Items) {
      // Packages are left out because their link may be null, as core's is above; the other groups
      // must offer a usable link for each item.
      if (group.Id != "packages") {
        EXPECT_TRUE(CreditsService::Link(item.Url)) << item.Name;
      }
    }
  }
}

TEST_F(CreditsServiceTest, FlightLinesNameLogoSlotsAuthorsTrademarksAndDestinationPhotos) {
  Load({});
  const pois::PhotoCredit byAnna{"Anna", "CC BY-SA 4.0", "https://commons.wikimedia.org/a"};
  const pois::PhotoCredit noAuthor{std::nullopt, "Public domain", "https://commons.wikimedia.org/b"};
  CreditsService::Sources sources;
  // The third field marks a trademark. Together the five entries cover author with mark, mark
  // alone, neither, and author alone, while the slot "other" checks what an unrecognised slot is
  // called.
  sources.Logos = [&] {
    return std::vector<CreditsService::Logo>{{"full", byAnna, true},
                                             {"symbol", noAuthor, true},
                                             {"mono", noAuthor, false},
                                             {"programme", byAnna, false},
                                             {"other", byAnna, false}};
  };
  std::optional<CreditsService::DestinationPhotos> destination =
      CreditsService::DestinationPhotos{std::nullopt, "Schiphol", {byAnna}};
  // Captured by reference, so the change to destination further down reaches the service without
  // building it again.
  sources.Destination = [&] { return destination; };
  const CreditsService credits(*service, sources);

  auto body = credits.Body();
  ASSERT_EQ(body.Groups.front().Id, "flight");
  EXPECT_EQ(body.Groups.front().Title, "This flight");
  struct Expected {
    std::string Name;
    std::optional<std::string> Detail;
  };
  // The detail joins the author and the trademark note with a full stop, and is absent rather than
  // empty when there is neither. The unrecognised slot "other" falls back to the plain "Airline
  // logo".
  const std::vector<Expected> expected = {
      {"Airline logo", "Anna. A trademark of its owner, shown only to identify it"},
      {"Airline symbol", "A trademark of its owner, shown only to identify it"},
      {"Airline logo, one colour", std::nullopt},
      {"Entertainment programme logo", "Anna"},
      {"Airline logo", "Anna"},
      {"Photo of Schiphol", "Anna"},
  };
  const auto& items = body.Groups.front().Items;
  ASSERT_EQ(items.size(), expected.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(items[i].Name, expected[i].Name) << i;
    EXPECT_EQ(items[i].Detail, expected[i].Detail) << i;
  }
  EXPECT_EQ(items[1].Licence, "Public domain");
  EXPECT_EQ(items[1].Url, "https://commons.wikimedia.org/b");

  // A city takes precedence over the name Schiphol used before. The same service object gives the
  // new title, so Body asks its sources again on a later call.
  destination->City = "Amsterdam";
  EXPECT_EQ(credits.Body().Groups.front().Items.back().Name, "Photo of Amsterdam");
}

TEST_F(CreditsServiceTest, LoadedPackagesAreListedWithLicenceAttributionAndOnlyWebLinks) {
  // The last homepage needs a raw string with its own delimiter, because the text itself contains
  // a bracket followed by a quote, which would end a plain one.
  Load({{{"name", R"("Maps")"}, {"license", R"("CC BY 4.0")"},
         {"attribution", R"(["Data by X", " ", "Edited by Y"])"},
         {"homepage", R"("https://maps.example/")"}},
        {{"name", R"("Plain")"}, {"license", R"("  ")"}, {"homepage", R"("HTTP://plain.example")"}},
        {{"name", R"("Rel")"}, {"homepage", R"("/local/page")"}},
        {{"name", R"("Js")"}, {"homepage", R"x("javascript:alert(1)")x"}}});
  const auto body = CreditsService(*service).Body();
  const auto* packages = Group(body, "packages");
  ASSERT_NE(packages, nullptr);
  // Five is core plus the four packs. Core comes first, so pack number n stands at index n.
  ASSERT_EQ(packages->Items.size(), 5U) << "the package that didn't load is not listed";
  const auto& maps = packages->Items[1];
  EXPECT_EQ(maps.Name, "Maps 2.1.1");
  // The blank middle attribution is dropped before joining; otherwise an empty sentence would
  // stand between the two.
  EXPECT_EQ(maps.Detail, "Data by X. Edited by Y");
  EXPECT_EQ(maps.Licence, "CC BY 4.0");
  struct Case {
    std::size_t Index;
    std::optional<std::string> Url;
  };
  // The scheme is matched without regard to letter case and the link is kept as written. A
  // relative path and a script link have no web scheme, so the item stays but loses its link.
  for (const auto& c : std::vector<Case>{{1, "https://maps.example/"},
                                         {2, "HTTP://plain.example"},
                                         {3, std::nullopt},
                                         {4, std::nullopt}}) {
    EXPECT_EQ(packages->Items[c.Index].Url, c.Url) << c.Index;
  }
  // A licence made up of blanks counts as not stated.
  EXPECT_EQ(packages->Items[2].Licence, "Licence not stated");
}

}  // namespace
}  // namespace aislewing::ife
