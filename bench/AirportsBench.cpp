// Airport layouts against Boost.JSON, side by side in one run, on a generated airport with 3000
// taxi paths and 400 stands:
// - build_write: AirportFacility::Build plus writing the body, against building the same body as
//   a boost::json::value and serialising it (goal: ratio at most 0.5);
// - read: reading a cached layout into the records, against boost::json::parse of the same bytes
//   alone (goal: ratio at most 1.5).
#include <benchmark/benchmark.h>

#include <boost/json.hpp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "BenchSupport.hpp"
#include "common/JsonBind.hpp"
#include "ife/AirportFacility.hpp"
#include "ife/AirportLayoutService.hpp"

namespace aislewing::bench {
namespace {

using ife::AirportFacility;

// Packs the values one after another with no padding, in argument order, so each argument's type
// sets its width: 52.3 adds 8 bytes, 25.0f and a std::int32_t add 4 each. The airport record
// below, six doubles and five integers, comes to 68 bytes. Dropping an f suffix would shift every
// field behind it.
template <typename... T>
sim::FacilityItem Item(sim::FacilityDataType type, std::uint32_t index, T... values) {
  auto bytes = std::make_shared<std::vector<std::uint8_t>>();
  (
      [&](auto value) {
        const auto* raw = reinterpret_cast<const std::uint8_t*>(&value);
        bytes->insert(bytes->end(), raw, raw + sizeof value);
      }(values),
      ...);
  return {1000, type, index, 1, std::move(bytes)};
}

// The records are built on the first call and shared from then on. CachedText reaches this from
// main before a benchmark runs, so no timed loop pays for the generation.
const AirportFacility::Collected& Airport() {
  static const AirportFacility::Collected records = [] {
    AirportFacility::Collected collected;
    // The counts 6, 1500, 400 and 3000 equal the bounds of the four loops below; change a loop and
    // its count together.
    collected.Add(Item(sim::FacilityDataType::Airport, 0, 52.3, 4.76, -3.0, 52.31, 4.77, 60.0,
                       std::int32_t{6}, std::int32_t{1500}, std::int32_t{400},
                       std::int32_t{3000}, std::int32_t{0}));
    for (std::uint32_t i = 0; i < 6; ++i) {
      collected.Add(Item(sim::FacilityDataType::Runway, i, 52.3 + i * 0.003, 4.76, -3.0,
                         float(i * 30.0), 3300.0f, 45.0f, std::int32_t{4}, std::int32_t(i + 1),
                         std::int32_t{1}, std::int32_t(i + 19), std::int32_t{2}));
    }
    // A grid of 50 columns by 30 rows: the integer division i / 50 gives the row, so point 1499
    // lies at 49 * 37.5 = 1837.5 and 29 * 41.25 = 1196.25.
    for (std::uint32_t i = 0; i < 1500; ++i) {
      collected.Add(Item(sim::FacilityDataType::TaxiPoint, i, std::int32_t{1},
                         float((i % 50) * 37.5), float((i / 50) * 41.25)));
    }
    for (std::uint32_t i = 0; i < 400; ++i) {
      collected.Add(Item(sim::FacilityDataType::TaxiParking, i, std::int32_t(1 + i % 15),
                         std::int32_t(12 + i % 26), std::int32_t{0}, std::uint32_t(i),
                         float(i % 360), 25.0f, float(i * 5.5), float(-200.0 - i)));
    }
    for (std::uint32_t i = 0; i < 3000; ++i) {
      const std::int32_t type = 1 + static_cast<std::int32_t>(i % 4);
      // A path of type 3 ends at a stand index, the others at a taxi point index, so each stays
      // within its own table. Path 2 has type 3 and ends at stand 2; path 3 has type 4 and ends at
      // point 3 * 7 + 1 = 22.
      const std::int32_t end = type == 3 ? std::int32_t(i % 400) : std::int32_t((i * 7 + 1) % 1500);
      collected.Add(Item(sim::FacilityDataType::TaxiPath, i, type, 23.0f,
                         std::int32_t(i % 1500), end, std::uint32_t{0}));
    }
    return collected;
  }();
  return records;
}

// A fixed time keeps the body's text the same from run to run.
const DateTimeOffset kReadAt = DateTimeOffset::FromParts(2024, 6, 1, 12, 0, 0);

boost::json::array Line(const ife::LayoutLine& line) {
  boost::json::array points;
  points.reserve(line.size());
  // Longitude goes before latitude in each pair.
  for (const auto& point : line) points.push_back(boost::json::array{point.Lon, point.Lat});
  return points;
}

boost::json::value ToBoost(const ife::AirportLayoutBody& body) {
  boost::json::object out;
  out["icao"] = body.Icao;
  out["lat"] = body.Lat;
  out["lon"] = body.Lon;
  out["altM"] = body.AltM;
  // A missing tower is written as null, so the key is present either way.
  if (body.Tower) {
    out["tower"] = {{"lat", body.Tower->Lat}, {"lon", body.Tower->Lon}, {"altM", body.Tower->AltM}};
  } else {
    out["tower"] = nullptr;
  }
  boost::json::array runways;
  for (const auto& runway : body.Runways) {
    // Boost.JSON turns a braced list into an object when each element is a pair that starts with a
    // string, as here.
    runways.push_back({{"name", runway.Name},
                       {"widthM", runway.WidthM},
                       {"lengthM", runway.LengthM},
                       {"headingTrue", runway.HeadingTrue},
                       {"outline", Line(runway.Outline)},
                       {"centreLine", Line(runway.CentreLine)}});
  }
  out["runways"] = std::move(runways);
  boost::json::array taxiways;
  for (const auto& ring : body.Taxiways) taxiways.push_back(Line(ring));
  out["taxiways"] = std::move(taxiways);
  boost::json::array lines;
  for (const auto& line : body.CentreLines) lines.push_back(Line(line));
  out["centreLines"] = std::move(lines);
  boost::json::array stands;
  for (const auto& stand : body.Stands) {
    stands.push_back({{"name", stand.Name},
                      {"kind", stand.Kind},
                      {"lat", stand.Lat},
                      {"lon", stand.Lon},
                      {"headingTrue", stand.HeadingTrue},
                      {"radiusM", stand.RadiusM}});
  }
  out["stands"] = std::move(stands);
  out["readAt"] = body.ReadAt.ToWireString();
  return out;
}

void BuildWriteOurs(benchmark::State& state) {
  for (auto _ : state) {
    // Build runs inside the timed loop, so this side pays for the geometry as well as for the
    // text.
    const auto layout = AirportFacility::Build("EHAM", Airport(), kReadAt);
    auto text = ToJson(*layout);
    benchmark::DoNotOptimize(text.data());
  }
}

void BuildWriteBoost(benchmark::State& state) {
  // The layout is built once, outside the loop: the Boost side is timed on filling its tree and
  // serialising it, without the geometry.
  const auto layout = AirportFacility::Build("EHAM", Airport(), kReadAt);
  for (auto _ : state) {
    // The temporary tree dies at the end of this statement, so freeing it is timed too.
    auto text = boost::json::serialize(ToBoost(*layout));
    benchmark::DoNotOptimize(text.data());
  }
}

// Both read benchmarks parse this one string, made on the first call.
const std::string& CachedText() {
  static const std::string text = ToJson(*AirportFacility::Build("EHAM", Airport(), kReadAt));
  return text;
}

void ReadOurs(benchmark::State& state) {
  for (auto _ : state) {
    auto layout = ife::AirportLayoutService::ParseCached(CachedText(), "EHAM");
    benchmark::DoNotOptimize(layout);
  }
}

void ReadBoost(benchmark::State& state) {
  for (auto _ : state) {
    auto value = boost::json::parse(CachedText());
    benchmark::DoNotOptimize(value);
  }
}

}  // namespace
}  // namespace aislewing::bench

int main(int argc, char** argv) {
  using namespace aislewing::bench;
  // Printing the size also makes the cached text before the benchmarks start.
  std::printf("layout body: %zu bytes\n", CachedText().size());
  for (auto* benchmark : {
           benchmark::RegisterBenchmark("build_write/ours", BuildWriteOurs),
           benchmark::RegisterBenchmark("build_write/boost", BuildWriteBoost),
           benchmark::RegisterBenchmark("read/ours", ReadOurs),
           benchmark::RegisterBenchmark("read/boost", ReadBoost),
       }) {
    // Five repetitions give a median row, which is the one ResultReporter keeps for the ratios.
    benchmark->Repetitions(5)->ReportAggregatesOnly(true);
  }
  benchmark::Initialize(&argc, argv);
  ResultReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Prints 0.00 when a command line filter left out either side.
  std::printf("build+write ratio (ours / boost::json build+serialize): %.2f\n",
              reporter.Ratio("build_write/ours", "build_write/boost"));
  std::printf("read ratio (parse+bind / boost::json::parse): %.2f\n",
              reporter.Ratio("read/ours", "read/boost"));
  benchmark::Shutdown();
  return 0;
}
