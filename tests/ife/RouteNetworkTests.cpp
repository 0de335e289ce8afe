/*
 * Checks how RouteNetwork::Build turns an airline's hubs and destinations into the airports of a
 * map. Small builders supply the inputs: a table of three airports, registries holding the airline
 * LOT, and a resolution that names it by key. The first test compares the whole body as JSON text,
 * so field order and number formatting count as well; the second lists inputs for which there is
 * no body.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/JsonBind.hpp"
#include "ife/RouteNetwork.hpp"
#include "registry/AirportTable.hpp"

namespace aislewing::ife {
namespace {

registry::AirportTable Table() {
  const std::vector<std::string> lines{
      "EPWA\tWAW\tChopin\tWarsaw\tPL\t52.1657\t20.9671",
      "EHAM\tAMS\tSchiphol\tAmsterdam\tNL\t52.3086\t4.7639",
      "EGLL\tLHR\tHeathrow\tLondon\tGB\t51.47\t-0.4543",
  };
  return registry::AirportTable::Parse(lines);
}

// The network is spliced in as raw text, so it must be valid JSON itself. std::nullopt leaves the
// key out altogether, which is a different case from the empty object {} used further down.
registry::Registries WithNetwork(std::optional<std::string> networkJson) {
  std::string json = R"({"icao":"LOT","name":"LOT")";
  if (networkJson) json += R"(,"network":)" + *networkJson;
  json += "}";
  registry::Registries registries;
  registries.Airlines.InsertOrAssign(
      "LOT", registry::Sourced<registry::AirlineEntry>{
                 FromJson<registry::AirlineEntry>(json, JsonReadMode::Lenient), "lot", "airline", 1,
                 "airlines.json"});
  return registries;
}

registry::Resolution Resolved(bool withAirline = true) {
  registry::Resolution resolution;
  if (withAirline) {
    resolution.Airline.emplace();
    resolution.Airline->Icao = "LOT";
    resolution.Airline->Key = "LOT";
  }
  return resolution;
}

// "epwa" is dropped because the hub EPWA is already listed, "XXXX" because the table has no such
// airport, and " egll " is found in spite of its case and spaces. Three airports remain, the hub
// first.
TEST(RouteNetwork, ListsHubsThenDestinationsOnceEachAsTheTableWritesThem) {
  const auto table = Table();
  const auto registries =
      WithNetwork(R"({"hubs":["EPWA"],"destinations":["epwa","eham","XXXX"," egll "]})");
  const auto body = RouteNetwork::Build(Resolved(), registries, &table);
  ASSERT_TRUE(body);
  EXPECT_EQ(ToJson(*body),
            R"({"airlineIcao":"LOT","airports":[)"
            R"({"icao":"EPWA","iata":"WAW","name":"Chopin","city":"Warsaw","country":"PL",)"
            R"("lat":52.1657,"lon":20.9671,"hub":true},)"
            R"({"icao":"EHAM","iata":"AMS","name":"Schiphol","city":"Amsterdam","country":"NL",)"
            R"("lat":52.3086,"lon":4.7639,"hub":false},)"
            R"({"icao":"EGLL","iata":"LHR","name":"Heathrow","city":"London","country":"GB",)"
            R"("lat":51.47,"lon":-0.4543,"hub":false}],)"
            R"("attribution":["Airports: OurAirports, public domain"]})");
}

TEST(RouteNetwork, NoMapWithoutTableAirlineNetworkOrADestination) {
  const auto table = Table();
  struct Case {
    const char* What;
    std::optional<std::string> Network;
    bool Airline;
    bool WithTable;
  };
  // In "only hubs found", XXXX is unknown and epwa repeats the hub, so no destination is left and
  // a lone hub makes no map.
  const Case cases[] = {
      {"no table", R"({"hubs":["EPWA"],"destinations":["EHAM"]})", true, false},
      {"no airline", R"({"hubs":["EPWA"],"destinations":["EHAM"]})", false, true},
      {"no network", std::nullopt, true, true},
      {"only hubs found", R"({"hubs":["EPWA"],"destinations":["XXXX","epwa"]})", true, true},
      {"empty network", R"({})", true, true},
  };
  for (const auto& c : cases) {
    const auto registries = WithNetwork(c.Network);
    EXPECT_EQ(RouteNetwork::Build(Resolved(c.Airline), registries, c.WithTable ? &table : nullptr),
              std::nullopt)
        << c.What;
  }
}

}  // namespace
}  // namespace aislewing::ife
