/*
 * Writes a fixed tree of JSON packages, each a manifest plus one file per registry, and returns
 * the paths in the order written. Ids are computed from pack and entry numbers, so packages refer
 * to each other's airlines, types, systems and brands without a shared table, and every run gives
 * the same content. Small lambdas in Write do the work: one joins the entries of a list, one
 * assembles a package and one puts a file on disk. The core package comes first, then the data,
 * system and airline packs, 1,226 files with 19,970 entries in all.
 */
#pragma once

// A generated set of content packages for the catalog and resolver benchmarks: 200 packages
// (1 core, 60 data, 19 system, 120 airline) holding about 20 000 entries over all ten registries.
// Every airline code is described in three layers (core fleet, data-pack facts, airline-package
// identity), every airline package adds a custom alternate, and branding ids have layers from the
// core, data and airline packages.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace aislewing::bench {

// DataPacks and AirlinePacks must divide Airlines evenly, as they do here with 10 and 5 airlines
// per pack. The divisions in Write drop a remainder, and the last airlines would then miss a
// layer.
struct CatalogBenchData {
  static constexpr int Airlines = 600;
  static constexpr int AircraftTypes = 300;
  static constexpr int DataPacks = 60;
  static constexpr int SystemPacks = 19;
  static constexpr int AirlinePacks = 120;

  /// The ICAO code of airline `i` ("B000".."B599").
  static std::string Code(int i) {
    // Padding to three digits keeps the codes four characters long for numbers up to 999.
    char text[16];
    std::snprintf(text, sizeof text, "B%03d", i);
    return text;
  }
  // Wraps around, so callers may pass i + 1 or i + 2 without leaving the types the core package
  // defines: Type(300) is T0 again.
  static std::string Type(int i) { return "T" + std::to_string(i % AircraftTypes); }
  // The 30 must match the number of systems the core package writes below, or entries would name
  // systems that don't exist.
  static std::string System(int i) { return "sys-" + std::to_string(i % 30); }

  /// Writes the packages below `root` (one folder per package); returns every file written.
  static std::vector<std::filesystem::path> Write(const std::filesystem::path& root) {
    std::vector<std::filesystem::path> files;
    // A file that can't be opened leaves the stream failed, and the check after the write turns
    // that into an exception.
    const auto write = [&](const std::filesystem::path& path, const std::string& text) {
      std::filesystem::create_directories(path.parent_path());
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out << text;
      if (!out) throw std::runtime_error("Can't write " + path.string());
      files.push_back(path);
    };
    // The manifest is written before its registry files, and both take the file name from the same
    // string, so they can't disagree. The comment and the trailing commas are there to exercise
    // lenient parsing.
    const auto package = [&](const std::string& id, const std::string& type,
                             const std::vector<std::pair<std::string, std::string>>& registries) {
      std::string manifest = "{\n  // generated\n  \"schemaVersion\": 1, \"id\": \"" + id +
                             "\", \"type\": \"" + type + "\", \"version\": \"1.0.0\",\n" +
                             "  \"registries\": [";
      for (std::size_t i = 0; i < registries.size(); ++i) {
        // Every name but the first brings its own separator, giving "airlines.json",
        // "systems.json" for two registries.
        manifest += (i ? ", \"" : "\"") + registries[i].first + ".json\"";
      }
      manifest += "],\n}\n";
      write(root / id / "aislewing-package.json", manifest);
      for (const auto& [registry, entries] : registries) {
        write(root / id / (registry + ".json"),
              "{\n  \"schemaVersion\": 1, \"dataVersion\": \"2026.1\", \"registry\": \"" +
                  registry + "\",\n  \"entries\": [\n" + entries + "  ],\n}\n");
      }
    };
    // Every entry ends in a comma, the last one too, so a reader must accept trailing commas. A
    // count of 0 gives an empty list.
    const auto join = [](int count, auto entry) {
      std::string text;
      for (int i = 0; i < count; ++i) text += "    " + entry(i) + ",\n";
      return text;
    };

    // The core package: the fleets of every airline and the generic content.
    package(
        "core", "core",
        {{"airlines", join(Airlines,
                           [](int i) {
                             // Airline i flies types i and i + 1 on system i, and type i + 2 on
                             // the generic one, each wrapped to its range. Airline 299 gets T299
                             // and T0 on sys-29, and T1 on generic.
                             return R"({"icao": ")" + Code(i) +
                                    R"(", "languages": ["en"], "fleet": [{"aircraftTypes": [")" +
                                    Type(i) + R"(", ")" + Type(i + 1) + R"("], "ifeSystemId": ")" +
                                    System(i) + R"("}, {"aircraftTypes": [")" + Type(i + 2) +
                                    R"("], "ifeSystemId": "generic"}]})";
                           })},
         {"systems",
          join(
              30,
              [](int i) {
                return R"({"id": ")" + System(i) +
                       R"(", "vendor": "V", "name": "System", "profile": {"skin": "s", "display": "d", "animMs": 200}, "presentation": {"screens": {"home": {"tiles": 6}}}})";
              })},
         {"maps",
          join(
              30,
              [](int i) {
                return R"({"id": "map-)" + std::to_string(i) +
                       R"(", "vendor": "V", "name": "Map", "views": ["route-map", "3d"], "autoCycle": {"default": [{"view": "3d"}]}})";
              })},
         {"portals", join(30,
                          [](int i) {
                            return R"({"id": "portal-)" + std::to_string(i) +
                                   R"(", "sections": ["movies", "map"]})";
                          })},
         {"aircraftTypes", join(AircraftTypes,
                                [](int i) {
                                  // Ten types share a family, so T0 to T9 are F0 and the 300 types
                                  // make 30 families.
                                  return R"({"id": ")" + Type(i) + R"(", "family": "F)" +
                                         std::to_string(i / 10) + R"(", "size": "narrowbody"})";
                                })},
         {"aircraftProfiles",
          join(
              200,
              [](int i) {
                return R"({"id": "profile-)" + std::to_string(i) +
                       R"(", "name": "P", "match": {"titleContains": ["T)" + std::to_string(i) +
                       R"("]}, "power": {"source": "standard", "variable": "ELECTRICAL MASTER BATTERY"}})";
              })},
         {"seatMaps",
          join(
              200,
              [](int i) {
                // Covers T0 to T199 only; the last 100 core types have no seat map in this
                // package.
                return R"({"id": "seats-)" + std::to_string(i) + R"(", "aircraftTypes": [")" +
                       Type(i) +
                       R"("], "classes": ["business", "economy"], "decks": [{"id": "main", "cabins": [{"class": "business", "rows": 5}, {"class": "economy", "rows": 25}], "exits": [1, 12, 30]}]})";
              })},
         {"branding",
          join(100,
               [](int i) {
                 // Entry 0 is the generic brand, so the core numbers its brands from 1 to 99. The
                 // id brand-0 comes from the airline packs alone.
                 return i == 0
                            ? std::string(R"({"id": "generic", "strings": {"welcome": "Welcome"}})")
                            : R"({"id": "brand-)" + std::to_string(i) +
                                  R"(", "colors": {"primary": "#123456"}})";
               })},
         {"guis", join(60, [](int i) {
            // 60 GUIs over 30 systems give each system two.
            return R"({"id": "gui-core-)" + std::to_string(i) + R"(", "system": ")" + System(i) +
                   R"("})";
          })}});

    // Data packs: airline facts, more aircraft types, seat maps, profiles, maps and branding.
    for (int p = 0; p < DataPacks; ++p) {
      const std::string id = "data-" + std::to_string(p);
      const int perPack = Airlines / DataPacks;
      package(
          id, "data",
          {{"airlines", join(perPack,
                             [&](int i) {
                               // Numbers the airlines through all packs, so each gets one data
                               // layer: pack 59 with entry 9 gives airline 599. The fleet line
                               // overlaps the core's on purpose of layering: for airline 5 the
                               // core puts T6 on sys-5, while this layer puts T6 on sys-6.
                               const int a = p * perPack + i;
                               return R"({"icao": ")" + Code(a) + R"(", "iata": "I)" +
                                      std::to_string(a) + R"(", "fleet": [{"aircraftTypes": [")" +
                                      Type(a + 1) + R"("], "ifeSystemId": ")" + System(a + 1) +
                                      R"("}], "mapOverrides": {"units": "metric"}})";
                             })},
           {"aircraftTypes", join(30,
                                  [&](int i) {
                                    // The DT prefix keeps these 1,800 types apart from the core's
                                    // T ids.
                                    return R"({"id": "DT)" + std::to_string(p * 30 + i) +
                                           R"(", "family": "DF", "size": "widebody"})";
                                  })},
           {"seatMaps", join(20,
                             [&](int i) {
                               // The id steps by 20 per pack and the type by 30, so each seat map
                               // names a type of its own pack. Pack 2 with entry 19 writes
                               // dseats-59 for DT79, and that pack defines DT60 to DT89.
                               return R"({"id": "dseats-)" + std::to_string(p * 20 + i) +
                                      R"(", "aircraftTypes": ["DT)" + std::to_string(p * 30 + i) +
                                      R"("], "classes": ["economy"]})";
                             })},
           {"aircraftProfiles", join(20,
                                     [&](int i) {
                                       return R"({"id": "dprofile-)" + std::to_string(p * 20 + i) +
                                              R"(", "match": {"pathContains": ["x"]}})";
                                     })},
           {"maps", join(5,
                         [&](int i) {
                           return R"({"id": "dmap-)" + std::to_string(p * 5 + i) +
                                  R"(", "vendor": "V", "name": "M"})";
                         })},
           {"branding", join(5, [&](int i) {
              // Neighbouring packs overlap here: pack 0 writes brand-1 to brand-5, pack 1 brand-2
              // to brand-6. A brand such as brand-5 so gets layers from five data packs, beside
              // the core's.
              return R"({"id": "brand-)" + std::to_string(p + i + 1) +
                     R"(", "colors": {"accent": "#654321"}})";
            })}});
    }

    // System packs: systems, their GUIs and maps.
    for (int p = 0; p < SystemPacks; ++p) {
      const std::string id = "system-" + std::to_string(p);
      package(id, "system",
              {{"systems", join(10,
                                [&](int i) {
                                  return R"({"id": "ssys-)" + std::to_string(p * 10 + i) +
                                         R"(", "vendor": "V", "name": "S"})";
                                })},
               {"guis", join(40,
                             [&](int i) {
                               // 40 GUIs share the pack's own ten systems, four each. Pack 3 with
                               // entry 27 writes sgui-147 for ssys-37.
                               return R"({"id": "sgui-)" + std::to_string(p * 40 + i) +
                                      R"(", "system": "ssys-)" + std::to_string(p * 10 + i % 10) +
                                      R"(", "presentation": {"screens": {"map": {"zoom": 3}}}})";
                             })},
               {"maps", join(10, [&](int i) {
                  return R"({"id": "smap-)" + std::to_string(p * 10 + i) +
                         R"(", "vendor": "V", "name": "M"})";
                })}});
    }

    // Airline packages: identity, an alternate, safety videos, portals, branding and GUIs.
    for (int p = 0; p < AirlinePacks; ++p) {
      const std::string id = "airline-" + std::to_string(p);
      const int perPack = Airlines / AirlinePacks;
      package(
          id, "airline",
          {{"airlines", join(perPack + 1,
                             [&](int i) {
                               // The modulo matters only for the extra last entry, which returns
                               // below before a is used.
                               const int a = p * perPack + (i % perPack);
                               // The extra entry describes the first airline of the next pack, and
                               // the last pack wraps to the first. Pack 0 writes a custom entry
                               // for B005, pack 119 one for B000, so 120 airlines have exactly one
                               // alternate each.
                               if (i == perPack) {
                                 // Beside the regular entry another package gives.
                                 const int other = (p * perPack + perPack) % Airlines;
                                 return R"({"icao": ")" + Code(other) +
                                        R"(", "custom": true, "name": "Custom )" + Code(other) +
                                        R"(", "iata": "C)" + std::to_string(p) + R"("})";
                               }
                               // Six airlines share each brand, as 600 codes spread over brand-0
                               // to brand-99.
                               return R"({"icao": ")" + Code(a) + R"(", "name": "Airline )" +
                                      Code(a) + R"(", "callsign": "CALL", "brandingId": "brand-)" +
                                      std::to_string(a % 100) + R"("})";
                             })},
           {"safetyVideos",
            join(
                78,
                [&](int i) {
                  // 78 videos over five airlines give the first three of a pack 16 each and the
                  // other two 15.
                  return R"({"id": "video-)" + std::to_string(p * 78 + i) + R"(", "airline": ")" +
                         Code(p * perPack + i % perPack) +
                         R"(", "language": "en", "provider": "youtube", "videoId": "abc", "embeddable": true, "captions": ["en", "de"]})";
                })},
           {"portals", join(5,
                            [&](int i) {
                              return R"({"id": "aportal-)" + std::to_string(p * 5 + i) +
                                     R"(", "moduleId": "portal"})";
                            })},
           {"branding", join(5,
                             [&](int i) {
                               // The 5 entries equal perPack at the present sizes, so airline 105
                               // brands brand-5, the very id its identity entry names. Another
                               // number of airline packs would part the two. Ids repeat every 20
                               // packs, which gives each brand six layers from airline packs.
                               return R"({"id": "brand-)" + std::to_string((p * 5 + i) % 100) +
                                      R"(", "airline": ")" + Code(p * perPack + i % perPack) +
                                      R"(", "airlineName": "Airline"})";
                             })},
           {"guis", join(perPack, [&](int i) {
              // Uses the same system number as the first fleet line of the core, so an airline's
              // default GUI belongs to a system it flies.
              return R"({"id": "agui-)" + std::to_string(p * perPack + i) + R"(", "system": ")" +
                     System(p * perPack + i) + R"(", "airline": ")" + Code(p * perPack + i) +
                     R"(", "default": true})";
            })}});
    }
    return files;
  }
};

}  // namespace aislewing::bench
