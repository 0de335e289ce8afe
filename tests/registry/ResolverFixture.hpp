/*
 * Provides the packages and helpers for tests that resolve a flight against a catalog. Static
 * writers describe the packages as JSON, AddAll registers them, LoadCatalog loads and keeps a
 * catalog, and Resolve runs a request against the kept one. Packages have to be added before the
 * first Resolve, because later additions are not picked up until LoadCatalog runs again. Steps and
 * MissingLines turn a resolution into plain lines that are easy to compare.
 */
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "registry/CatalogFixture.hpp"
#include "registry/Resolver.hpp"

namespace aislewing::registry::test {

/// A small catalog for resolutions: a core package with the generic pieces, two systems with
/// GUIs, maps, aircraft types and seat maps, and an airline package for ABC.
class ResolverFixture : public CatalogFixture {
 protected:
  // The base the other packages refer to by id, so renaming an id here breaks links elsewhere. One
  // chain runs from system ex2 to map fp-map to module fp. A320, A319 and A21N share a family, but
  // the only seat map for that family lists A320 alone.
  static PackageWriter Core() {
    // Gaps in this data are deliberate inputs and should stay. The s3k system has a map product of
    // one space, nomod-map names a module that is not declared, the "Shop" section has no name,
    // and the second deck of a320-map has neither an id nor a cabin class.
    return PackageWriter("core", "core")
        .Member("modules",
                R"([{"id":"generic-map","kind":"map"},{"id":"generic-portal","kind":"portal"},
            {"id":"fp","kind":"map"},{"id":"news","kind":"section","name":"News"},
            {"id":"Shop","kind":"section"}])")
        .Registry("systems.json", "systems", R"([
            {"id":"generic","name":"Generic IFE",
             "presentation":{"screens":{"map":{"product":"generic-map"}},"theme":"plain"}},
            {"id":"ex2","name":"eX2","profile":{"skin":"ex2","animMs":150,"bootSeconds":4},
             "presentation":{"screens":{"map":{"product":"fp-map"}},"theme":"ex2"}},
            {"id":"s3k","name":"S3K","presentation":{"screens":{"map":{"product":" "}}}}])")
        .Registry("guis.json", "guis", R"([
            {"id":"ex2-blue","system":"ex2","name":"Blue","presentation":{"accent":"blue"}},
            {"id":"s3k-one","system":"s3k"},{"id":"ex2-red","system":"ex2"}])")
        .Registry("maps.json", "maps", R"([
            {"id":"generic-map","name":"Generic map"},
            {"id":"fp-map","name":"FlightPath","moduleId":"fp",
             "views":["overview","route-map","cockpit","extra"],"airlineViews":["extra"],
             "features":["city-weather","ramadan-times"],"poiSets":["cities"],
             "units":{"speed":"kt"},"worldClock":[1,2],"labels":{"A":"b"}},
            {"id":"nomod-map","name":"NoMod","moduleId":"nomod"}])")
        .Registry("portals.json", "portals", R"([{"id":"generic-portal"}])")
        .Registry("types.json", "aircraftTypes", R"([
            {"id":"A320","family":"A320","size":"narrowbody"},
            {"id":"A319","family":"A320","size":"narrowbody"},
            {"id":"A21N","family":"A320","size":"narrowbody"},
            {"id":"B738","family":"B737","size":"narrowbody"},
            {"id":"B38M","family":"B737","size":"narrowbody"},
            {"id":"E190","family":"E-Jet","size":"regional"}])")
        .Registry("seats.json", "seatMaps", R"([
            {"id":"a320-map","aircraftTypes":["A320"],"classes":["business","economy"],
             "decks":[{"id":"main","cabins":[{"class":"business","rows":3,"layout":"AC-DF"}],
                       "exits":[1]},{"cabins":[{"rows":2}]}]},
            {"id":"e190-typed","aircraftTypes":["E190"]}])")
        .Registry("airlines.json", "airlines", R"([
            {"icao":"*","defaultFit":{"ifeSystemId":"generic","source":"core generic"}},
            {"icao":"NON","fleet":[{"aircraftTypes":["A320"],"ifeSystemId":"ex2"}]}])")
        .Registry("branding.json", "branding",
                  R"([{"id":"generic","colors":{"primary":"#111","accent":"#222"}}])");
  }

  // ABC's four fits cover different situations. The A320 fit is complete and its cabin classes
  // vary it: business switches to system s3k, premium names its GUI as "EX2-RED" in another case,
  // and economy repeats the fit's own GUI. The B738 fit names a system that no package here
  // defines, the third lists no aircraft types, and the E190 fit has "none" as its system. A20N
  // appears in the fleet but not among core's aircraft types.
  static PackageWriter AbcPackage() {
    // The safety videos differ in language, captions, aircraft type, cabin class or whether they
    // can be embedded, so a test can tell by id which rule chose one. In the branding, "notes"
    // appears both at the top level and inside colors, and guiOverrides has two keys that differ
    // only in case.
    return PackageWriter("abc-pack", "airline")
        .Member("modules", R"([{"id":"abc-portal-mod","kind":"portal"}])")
        .Registry("airlines.json", "airlines", R"([
            {"icao":"ABC","iata":"AB","name":"Abc Air","languages":["de","en"],
             "brandingId":"abc","pedPortalId":"abc-portal","confidence":"high",
             "fleet":[
               {"aircraftTypes":["A320","A20N"],"ifeSystemId":"ex2","ifeGeneration":"eX2 2015",
                "guiId":"ex2-blue","mapProductId":"fp-map","notes":"n","source":"s",
                "classes":[{"id":"business","name":"Business","ifeSystemId":"s3k",
                            "seatLayout":{"letters":"ACDF","left":"AC"}},
                           {"id":"premium","guiId":"EX2-RED"},
                           {"id":"economy","name":"Economy","guiId":"ex2-blue"}]},
               {"aircraftTypes":["B738"],"ifeSystemId":"unknown"},
               {"aircraftTypes":[],"ifeSystemId":"ex2"},
               {"aircraftTypes":["E190"],"ifeSystemId":"none","streaming":true}],
             "mapOverrides":{"views":["cockpit","overview"],"units":"metric","ramadanTimes":true},
             "network":{"destinations":["EDDF"]}}])")
        .Registry("portals.json", "portals", R"([{"id":"abc-portal","moduleId":"abc-portal-mod"}])")
        .Registry("guis.json", "guis",
                  R"([{"id":"abc-s3k","system":"s3k","airline":"ABC","default":true}])")
        .Registry("branding.json", "branding", R"([
            {"id":"abc","notes":"dropped","colors":{"primary":"#a00","notes":"kept"},
             "guiOverrides":{"EX2-BLUE":{"colors":{"accent":"#00a"}},"ex2-blue":{"x":1}}}])")
        .Registry("videos.json", "safetyVideos", R"([
            {"id":"v-en","airline":"ABC","language":"en","provider":"youtube","videoId":"e",
             "embeddable":true},
            {"id":"v-de","airline":"ABC","language":"de","provider":"youtube","videoId":"d",
             "embeddable":true,"startSeconds":12.5},
            {"id":"v-fr-capde","airline":"ABC","language":"fr","captions":["DE"],
             "provider":"youtube","videoId":"f","embeddable":true},
            {"id":"v-a320","airline":"ABC","language":"en","aircraftTypes":["a320"],
             "provider":"youtube","videoId":"t","embeddable":true},
            {"id":"v-class","airline":"ABC","language":"de","cabinClass":"business",
             "provider":"youtube","videoId":"c","embeddable":true},
            {"id":"v-off","airline":"ABC","language":"de","aircraftTypes":["B738"],
             "provider":"youtube","videoId":"o","embeddable":false}])");
  }

  /// Airlines DEF (with a custom variant copying ABC's fits), GHI (custom, copying a missing
  /// template), JKL (nothing but a missing portal and branding) and MNO (no IFE).
  static PackageWriter DefPackage() {
    // "ghost" and "ghost-portal" match no entry in these packages, whereas "GENERIC" differs from
    // core's branding id only in case. MNO writes "None" with a capital where ABC has "none", and
    // still gives its economy class the s3k system. Adding an entry with a ghost id would take
    // away the missing case.
    return PackageWriter("def-pack", "airline")
        .Registry("airlines.json", "airlines", R"([
            {"icao":"DEF","iata":"DF","name":"Def","brandingId":"GENERIC",
             "defaultFit":{"ifeSystemId":"s3k","guiId":"ghost","mapProductId":"nomod-map"}},
            {"icao":"JKL","name":"Jkl","pedPortalId":"ghost-portal","brandingId":"ghost"},
            {"icao":"MNO","name":"Mno","defaultFit":{"ifeSystemId":"None",
             "classes":[{"id":"economy","ifeSystemId":"s3k"}]}}])")
        .Registry("videos.json", "safetyVideos", R"([
            {"id":"v-def","airline":"DEF","language":"en","embeddable":true}])");
  }
  static PackageWriter CustomPackage() {
    // Kept apart from the regular DEF because an alternate is told from others of its code by its
    // package, giving the key "DEF/cust-pack". The template is written "abc" in small letters. The
    // videos v-cust and v-def agree on airline and language, so apart from their ids only the
    // package tells them apart.
    return PackageWriter("cust-pack", "airline")
        .Registry("airlines.json", "airlines", R"([
            {"icao":"DEF","custom":true,"name":"Def Custom","templateAirline":"abc"},
            {"icao":"GHI","custom":true,"templateAirline":"QQQ"}])")
        .Registry("videos.json", "safetyVideos", R"([
            {"id":"v-cust","airline":"DEF","language":"en","embeddable":true}])");
  }

  // Only adds the packages; the catalog is built by LoadCatalog or by the first Resolve. A test
  // can call Add itself for a smaller set, but the DEF variant needs the abc package for its
  // template.
  void AddAll() {
    Add(Core(), "core");
    Add(AbcPackage(), "abc");
    Add(DefPackage(), "def");
    Add(CustomPackage(), "cust");
  }

  // Loads afresh on each call and replaces the kept catalog. The returned reference points into
  // catalog_, so do not hold on to it across another call unless something else shares ownership.
  const PackageCatalog& LoadCatalog() {
    catalog_ = Load();
    return *catalog_;
  }

  Resolution Resolve(const ResolutionRequest& request,
                     std::optional<std::string> homepage = std::nullopt) {
    // Loads on first use only, so several requests in one test run against the same catalog.
    if (!catalog_) LoadCatalog();
    // A new resolver is made per call, so a homepage given for one request does not carry over to
    // the next.
    return Resolver(catalog_->Registries, std::move(homepage)).Resolve(request);
  }

  // Fills in just the airline code and the two aircraft types, the planned one before the
  // simulated one; other request members keep their defaults. Both types are optional texts, so
  // swapping them still compiles.
  static ResolutionRequest Flight(std::optional<std::string> code,
                                  std::optional<std::string> planType = std::nullopt,
                                  std::optional<std::string> simType = std::nullopt) {
    ResolutionRequest request;
    request.AirlineCode = std::move(code);
    request.PlanAircraftType = std::move(planType);
    request.SimAircraftType = std::move(simType);
    return request;
  }

  /// The messages of the steps of one topic, in log order.
  static Lines Steps(const Resolution& resolution, std::string_view topic) {
    Lines lines;
    for (const auto& step : resolution.Log) {
      if (step.Topic == topic) lines.push_back(step.Message);
    }
    return lines;
  }
  /// Every missing piece as "kind id: message".
  static Lines MissingLines(const Resolution& resolution) {
    Lines lines;
    for (const auto& piece : resolution.Missing) {
      lines.push_back(piece.Kind + " " + piece.Id + ": " + piece.Message);
    }
    return lines;
  }

  // Null until the first load. It owns the registries that Resolve hands to the resolver, so it
  // has to stay set while they are in use.
  std::shared_ptr<const PackageCatalog> catalog_;
};

}  // namespace aislewing::registry::test
