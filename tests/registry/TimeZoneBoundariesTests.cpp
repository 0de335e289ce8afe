#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <latch>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <streambuf>
#include <string>
#include <thread>

#include "common/Gzip.hpp"
#include "registry/BoundaryTestShapes.hpp"
#include "registry/BoundaryWriter.hpp"
#include "registry/DataErrors.hpp"
#include "registry/TimeZoneBoundaries.hpp"
#include "registry/detail/BoundaryArena.hpp"
#include "registry/detail/Reader.hpp"
#include "support/TempDir.hpp"

namespace aislewing::registry {
namespace {

using test::Box;
using test::Ring;

constexpr std::int32_t Scale = 10000;

TimeZoneBoundaries ReadFile(const std::string& gzipBytes, const BoundaryLimits& limits = {}) {
  std::istringstream in(gzipBytes);
  return TimeZoneBoundaries::Read(in, limits);
}

TimeZoneBoundaries ReadShapes(const std::vector<BoundaryShape>& shapes) {
  return ReadFile(BoundaryWriter::Write("2099z", Scale, shapes));
}

/// A square with a hole, a square overlapping it (later in the file), a zone to the north, a zone
/// across the antimeridian, a small square for gap probes and two zones either side of a thin
/// gap.
std::vector<BoundaryShape> Shapes() {
  return {
      {"A/Square", {Box(10, 40, 20, 50), Box(14, 44, 16, 46)}},
      {"B/Overlap", {Box(18, 40, 25, 50)}},
      {"F/North", {Box(10, 50, 25, 60)}},
      {"P/Dateline", {Box(175, -20, 180, -10)}},
      {"P/Dateline", {Box(-180, -20, -175, -10)}},
      {"D/Gap", {Box(30, 0, 31, 1)}},
      {"E/North", {Box(40, 10.002, 41, 11)}},
      {"E/South", {Box(40, 9, 41, 9.998)}},
  };
}

TEST(TimeZoneBoundaries, ReadsWhatTheWriterWrote) {
  const TimeZoneBoundaries b = ReadShapes(Shapes());
  EXPECT_EQ(b.Release(), "2099z");
  EXPECT_EQ(b.Scale(), Scale);
  // Zones are numbered by first appearance; the dateline zone has two polygons.
  EXPECT_THAT(b.Zones(), testing::ElementsAre("A/Square", "B/Overlap", "F/North", "P/Dateline",
                                              "D/Gap", "E/North", "E/South"));
  ASSERT_EQ(b.PolygonCount(), 8u);
  const Polygon a = b.PolygonAt(0);
  EXPECT_EQ(a.Zone, 0);
  ASSERT_EQ(a.Rings.size(), 2u);
  EXPECT_EQ(a.Rings[0], (std::vector<std::int32_t>{100000, 400000, 200000, 400000, 200000, 500000,
                                                   100000, 500000, 100000, 400000}));
  EXPECT_EQ(a.MinX, 100000);
  EXPECT_EQ(a.MaxY, 500000);
  EXPECT_EQ(b.PolygonAt(4).Zone, 3);
  // Cells list the polygons whose box touches them, in file order.
  EXPECT_THAT(b.Cell(TimeZoneBoundaries::CellOf(45.5, 19.5)), testing::ElementsAre(0, 1));
  EXPECT_THAT(b.Cell(TimeZoneBoundaries::CellOf(50.5, 19.5)), testing::ElementsAre(0, 1, 2));
  EXPECT_TRUE(b.Cell(TimeZoneBoundaries::CellOf(-60, -60)).empty());
}

/// Hands out its bytes once, a few at a time, and can't go back (tellg fails).
class OneWayBuffer : public std::streambuf {
 public:
  explicit OneWayBuffer(std::string bytes) : bytes_(std::move(bytes)) {}

 protected:
  int_type underflow() override {
    if (at_ >= bytes_.size()) return traits_type::eof();
    const std::size_t n = std::min<std::size_t>(7, bytes_.size() - at_);
    char* begin = bytes_.data() + at_;
    setg(begin, begin, begin + n);
    at_ += n;
    return traits_type::to_int_type(*begin);
  }

 private:
  std::string bytes_;
  std::size_t at_ = 0;
};

TEST(TimeZoneBoundaries, StreamThatCantGoBackReadsTheSame) {
  // A seekable stream is read twice (points counted first); one that can't go back once.
  const std::string file = BoundaryWriter::Write("2099z", Scale, Shapes());
  OneWayBuffer buffer(file);
  std::istream oneWay(&buffer);
  ASSERT_EQ(oneWay.tellg(), std::streampos(-1));
  const TimeZoneBoundaries once = TimeZoneBoundaries::Read(oneWay);
  const TimeZoneBoundaries twice = ReadFile(file);
  EXPECT_EQ(once.Zones(), twice.Zones());
  EXPECT_EQ(once.VertexCount(), twice.VertexCount());
  ASSERT_EQ(once.PolygonCount(), twice.PolygonCount());
  for (std::size_t i = 0; i < once.PolygonCount(); ++i) {
    EXPECT_EQ(once.PolygonAt(i).Rings, twice.PolygonAt(i).Rings) << i;
  }
  for (const auto& [lat, lon] : {std::pair{45.0, 12.0},
                                 {45.0, 15.0},
                                 {45.0, 22.0},
                                 {-15.0, 178.0},
                                 {9.9985, 40.5},
                                 {0.0, 0.0}}) {
    EXPECT_EQ(once.ZoneAt(lat, lon), twice.ZoneAt(lat, lon)) << lat << ", " << lon;
  }
  EXPECT_EQ(twice.ZoneAt(45.0, 12.0), "A/Square");
}

TEST(TimeZoneBoundaries, PointsReadBackExactlyWhateverTheirSpread) {
  // Lookups read points as small offsets from an anchor shared by a few dozen of them, or whole
  // where they spread wider: rings of short steps, steps just inside and just past what offsets
  // reach, the ends of the coordinate range, and rings of every length from empty on, so that
  // blocks start anywhere in a ring.
  constexpr std::int32_t Max = std::numeric_limits<std::int32_t>::max();
  constexpr std::int32_t Min = std::numeric_limits<std::int32_t>::min();
  std::mt19937 random(7);
  std::uniform_int_distribution<std::int32_t> step(-40, 40);
  std::vector<Polygon> polygons;
  for (int length = 0; length < 70; ++length) {
    Polygon& p = polygons.emplace_back();
    std::vector<std::int32_t>& ring = p.Rings.emplace_back();
    std::int32_t x = 1'000'000 + length * 1000, y = 400'000;
    for (int k = 0; k < length; ++k) {
      ring.push_back(x += step(random) + 40);
      ring.push_back(y += k < length / 2 ? 50 : -50);
    }
  }
  for (const std::int32_t spread : {65'534, 65'535, 70'000}) {
    polygons.push_back({1, {{0, 0, spread, 0, spread, spread, 0, spread}}});
    // Zigzags long enough that whole blocks span exactly `spread`.
    Polygon& zigzag = polygons.emplace_back();
    zigzag.Zone = 1;
    std::vector<std::int32_t>& ring = zigzag.Rings.emplace_back();
    for (int k = 0; k < 96; ++k) {
      ring.push_back(k % 2 * spread - 50'000);
      ring.push_back(k - 50'000);
    }
  }
  polygons.push_back({2,
                      {{Min, Min, Max, Min, Max, Max, Min, Max},
                       {0, 70'000, 10'000, 70'000, 10'000, 80'000, 0, 80'000}}});
  const TimeZoneBoundaries b("2099z", Scale, {"Z/Steps", "Z/Square", "Z/All"}, polygons);
  ASSERT_EQ(b.PolygonCount(), polygons.size());
  for (std::size_t i = 0; i < polygons.size(); ++i) {
    EXPECT_EQ(b.PolygonAt(i).Rings, polygons[i].Rings) << i;
  }
  // The ring test reads the same points: the squares' corners, the hole, the rest.
  EXPECT_EQ(b.ZoneIndexAt(0.0001, 6.5534), 1);
  EXPECT_EQ(b.ZoneIndexAt(6.9999, 6.9999), 1);
  EXPECT_EQ(b.ZoneIndexAt(7.5, 0.5), std::nullopt);
  EXPECT_EQ(b.ZoneIndexAt(7.5, 1.0001), 2);
  EXPECT_EQ(b.ZoneIndexAt(-45, -100), 2);
}

TEST(TimeZoneBoundaries, ZigzagDeltasDecodeAsWritten) {
  EXPECT_EQ(detail::ZigzagDecode(0), 0);
  EXPECT_EQ(detail::ZigzagDecode(1), -1);
  EXPECT_EQ(detail::ZigzagDecode(2), 1);
  EXPECT_EQ(detail::ZigzagDecode(3), -2);
  EXPECT_EQ(detail::ZigzagDecode(4), 2);
  EXPECT_EQ(detail::ZigzagDecode(0xFFFFFFFFu), std::numeric_limits<std::int32_t>::min());
  // x values 10, 12, 9 in one ring are stored as the varints 20, 4, 5.
  const std::string encoded = BoundaryWriter::Encode("r", 1, {{"Z", {{{10, 0}, {12, 0}, {9, 0}}}}});
  EXPECT_EQ(encoded.substr(encoded.size() - 6), std::string("\x14\x00\x04\x00\x05\x00", 6));
}

TEST(TimeZoneBoundaries, CellsOfEdgePoints) {
  EXPECT_EQ(TimeZoneBoundaries::CellOf(90, 0), 179 * 360 + 180);
  EXPECT_EQ(TimeZoneBoundaries::CellOf(-90, -180), 0);
  EXPECT_EQ(TimeZoneBoundaries::CellOf(std::nan(""), std::nan("")), 0);
  EXPECT_EQ(TimeZoneBoundaries::NormalizeLongitude(180), -180);
  EXPECT_EQ(TimeZoneBoundaries::NormalizeLongitude(540), -180);
  EXPECT_EQ(TimeZoneBoundaries::NormalizeLongitude(-190), 170);
  EXPECT_EQ(TimeZoneBoundaries::NormalizeLongitude(179.5), 179.5);
}

TEST(TimeZoneBoundaries, ZoneAtPoints) {
  const TimeZoneBoundaries b = ReadShapes(Shapes());
  struct Case {
    const char* What;
    double Lat, Lon;
    std::optional<std::string> Zone;
  };
  const Case cases[] = {
      {"inside", 42, 12, "A/Square"},
      {"inside the hole", 45, 15, std::nullopt},
      {"overlap: first in file wins", 45, 19, "A/Square"},
      {"only the later polygon", 45, 22, "B/Overlap"},
      {"on the west edge of the box", 45, 10, "A/Square"},
      {"antimeridian east side", -15, 179.99, "P/Dateline"},
      {"antimeridian west side", -15, -179.99, "P/Dateline"},
      {"longitude 180 is -180", -15, 180, "P/Dateline"},
      {"longitude 540 is -180", -15, 540, "P/Dateline"},
      {"latitude beyond the pole is clamped", 1000, 0, std::nullopt},
      {"open sea", -50, -50, std::nullopt},
      {"NaN latitude", std::nan(""), 12, std::nullopt},
      {"NaN longitude", 42, std::nan(""), std::nullopt},
      {"gap 0.004 south: the 0.006 north probe finds it", -0.004, 30.5, "D/Gap"},
      {"gap 0.002 west: the 0.003 east probe finds it", 0.5, 29.998, "D/Gap"},
      {"gap 0.007 south: nothing", -0.007, 30.5, std::nullopt},
      {"between two zones: north probe first", 10.0, 40.5, "E/North"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(b.ZoneAt(c.Lat, c.Lon), c.Zone) << c.What;
  }
}

TEST(TimeZoneBoundaries, ExactRingTestOnBoxEdges) {
  const TimeZoneBoundaries b = ReadShapes({{"Z", {Box(0, 0, 1, 1)}}});
  // On the box edge the box test passes and the ring test decides: west and south edges are in,
  // east and north edges out, with no probing at this level.
  EXPECT_EQ(b.ZoneIndexAt(0.5, 0), 0);
  EXPECT_EQ(b.ZoneIndexAt(0, 0.5), 0);
  EXPECT_EQ(b.ZoneIndexAt(0.5, 1), std::nullopt);
  EXPECT_EQ(b.ZoneIndexAt(1, 0.5), std::nullopt);
  // ZoneAt's probes then find it from just outside.
  EXPECT_EQ(b.ZoneAt(1, 0.5), "Z");
}

std::vector<std::string> Near(const TimeZoneBoundaries& b, double lat, double lon, double km,
                              std::size_t stopAfter = 100) {
  std::vector<std::string> zones;
  b.ZonesNear(lat, lon, km, [&](const std::string& zone) {
    zones.push_back(zone);
    return zones.size() < stopAfter;
  });
  return zones;
}

TEST(TimeZoneBoundaries, ZonesNearAreNearestFirstAndStopWhenAsked) {
  const TimeZoneBoundaries b = ReadShapes(Shapes());
  // At 45°N a degree of longitude is about 78.6 km: the north zone is reached on ring 3 (600 km
  // due north), the overlapping one on ring 4 at bearing 60.
  EXPECT_THAT(Near(b, 45, 12, 800), testing::ElementsAre("A/Square", "F/North", "B/Overlap"));
  EXPECT_THAT(Near(b, 45, 12, 800, 2), testing::ElementsAre("A/Square", "F/North"));
  // From inside the hole the point itself gives nothing; the square comes from a ring.
  EXPECT_THAT(Near(b, 45, 15, 300), testing::ElementsAre("A/Square"));
  EXPECT_THAT(Near(b, 45, 19.999, 0), testing::ElementsAre("A/Square"));
  EXPECT_TRUE(Near(b, std::nan(""), 12, 800).empty());
  EXPECT_TRUE(Near(b, 45, std::nan(""), 800).empty());
}

TEST(TimeZoneBoundaries, NonFiniteCoordinatesFindNothing) {
  // A non-finite coordinate names no place: an infinite latitude is no pole and an infinite
  // longitude no meridian, also on a set whose one zone covers the whole globe and on a map with
  // a zone at the south pole. An infinite or NaN radius puts every ring probe nowhere, so only
  // the point itself answers.
  constexpr double Inf = std::numeric_limits<double>::infinity();
  constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
  const TimeZoneBoundaries globe = ReadShapes({{"G/Globe", {Box(-180, -90, 180, 90)}}});
  const TimeZoneBoundaries map = ReadShapes(test::MakeWorldMap({4, 150, 7, 5}).Shapes);
  // Each finite coordinate is one where both sets have a zone (the map's polar cap).
  const std::pair<double, double> points[] = {{-70, Inf}, {-70, -Inf}, {-70, NaN},  {Inf, 12},
                                              {-Inf, 12}, {NaN, 12},   {-Inf, Inf}, {NaN, NaN}};
  for (const TimeZoneBoundaries* b : {&globe, &map}) {
    ASSERT_TRUE(b->ZoneAt(-70, 12).has_value());
    ASSERT_TRUE(b->ZoneAt(-90, 12).has_value());
    for (const auto& [lat, lon] : points) {
      EXPECT_EQ(b->ZoneAt(lat, lon), std::nullopt) << lat << ", " << lon;
      EXPECT_TRUE(Near(*b, lat, lon, 50).empty()) << lat << ", " << lon;
    }
  }
  ASSERT_EQ(globe.ZoneAt(90, 12), "G/Globe");
  for (const double radiusKm : {Inf, -Inf, NaN}) {
    EXPECT_THAT(Near(globe, 45, 12, radiusKm), testing::ElementsAre("G/Globe")) << radiusKm;
    EXPECT_THAT(Near(map, -70, 12, radiusKm), testing::ElementsAre(*map.ZoneAt(-70, 12)))
        << radiusKm;
  }
}

TEST(TimeZoneBoundaries, EmptyFileFindsNothing) {
  const TimeZoneBoundaries b = ReadShapes({});
  EXPECT_TRUE(b.Zones().empty());
  EXPECT_EQ(b.ZoneAt(45, 12), std::nullopt);
  EXPECT_TRUE(Near(b, 45, 12, 100).empty());
}

TEST(TimeZoneBoundaries, IndexedLookupMatchesPlainRingTest) {
  // Jagged star-shaped polygons with holes, overlapping at random, against a scan of every
  // polygon with Polygon::Contains.
  std::mt19937 random(20240601);
  std::uniform_real_distribution<double> unit(0, 1);
  std::vector<BoundaryShape> shapes;
  std::vector<std::array<double, 3>> circles;
  for (int i = 0; i < 30; ++i) {
    const double cx = -170 + 340 * unit(random);
    const double cy = -70 + 140 * unit(random);
    const double radius = 0.5 + 8 * unit(random);
    circles.push_back({cx, cy, radius});
    const int points = 3 + static_cast<int>(300 * unit(random));
    Ring outer;
    Ring hole;
    for (int k = 0; k < points; ++k) {
      const double angle = 2 * M_PI * k / points;
      const double r = radius * (0.3 + 0.7 * unit(random));
      outer.emplace_back(cx + r * std::cos(angle), cy + r * std::sin(angle));
      hole.emplace_back(cx + 0.2 * r * std::cos(angle), cy + 0.2 * r * std::sin(angle));
    }
    std::string zone = "Z";
    zone += std::to_string(i % 7);
    shapes.push_back({std::move(zone), {outer, hole}});
  }
  // A square whose corners and edges sit on grid-cell borders.
  shapes.push_back({"Z7", {Box(-3, -2, 4, 5)}});
  circles.push_back({0.5, 1.5, 4});
  const TimeZoneBoundaries b = ReadShapes(shapes);
  // Random points, mostly around the shapes where edges and holes are, then a quarter-degree
  // lattice over a few shapes, which lands on cell borders and corners.
  std::vector<std::pair<double, double>> points;
  for (int k = 0; k < 10000; ++k) {
    const auto& [cx, cy, radius] = circles[k % circles.size()];
    const bool near = k % 4 != 0;
    points.emplace_back(near ? cy + radius * (2 * unit(random) - 1) : -80 + 160 * unit(random),
                        near ? cx + radius * (2 * unit(random) - 1) : -180 + 360 * unit(random));
  }
  for (std::size_t s = circles.size() - 3; s < circles.size(); ++s) {
    const auto& [cx, cy, radius] = circles[s];
    for (double lat = std::floor(cy - radius); lat <= cy + radius; lat += 0.25) {
      for (double lon = std::floor(cx - radius); lon <= cx + radius; lon += 0.25) {
        points.emplace_back(lat, lon);
      }
    }
  }
  std::vector<Polygon> polygons;
  for (std::size_t i = 0; i < b.PolygonCount(); ++i) polygons.push_back(b.PolygonAt(i));
  int found = 0;
  for (const auto& [lat, lon] : points) {
    std::optional<std::int32_t> expected;
    const double x = lon * Scale;
    const double y = lat * Scale;
    for (const Polygon& p : polygons) {
      if (x >= p.MinX && x <= p.MaxX && y >= p.MinY && y <= p.MaxY && p.Contains(x, y)) {
        expected = p.Zone;
        break;
      }
    }
    ASSERT_EQ(b.ZoneIndexAt(lat, lon), expected) << lat << ", " << lon;
    found += expected.has_value();
  }
  EXPECT_GT(found, 2000);
}

/// ZoneAt as it is defined: the first polygon in file order holding the point, by the plain ring
/// test of every polygon, then the same at each probe in turn.
class PlainProbing {
 public:
  explicit PlainProbing(const TimeZoneBoundaries& b) : b_(b) {
    for (std::size_t i = 0; i < b.PolygonCount(); ++i) polygons_.push_back(b.PolygonAt(i));
  }

  std::optional<std::string> ZoneAt(double lat, double lon) const {
    lat = std::clamp(lat, -90.0, 90.0);
    lon = TimeZoneBoundaries::NormalizeLongitude(lon);
    if (auto zone = At(lat, lon)) return zone;
    const int steps[8][2] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}, {1, 1}, {1, -1}, {-1, 1}, {-1, -1}};
    for (const double d : {0.003, 0.006}) {
      for (const auto& step : steps) {
        if (auto zone = At(std::clamp(lat + step[0] * d, -90.0, 90.0),
                           TimeZoneBoundaries::NormalizeLongitude(lon + step[1] * d))) {
          return zone;
        }
      }
    }
    return std::nullopt;
  }

 private:
  std::optional<std::string> At(double lat, double lon) const {
    const double x = lon * b_.Scale();
    const double y = lat * b_.Scale();
    for (const Polygon& p : polygons_) {
      if (x >= p.MinX && x <= p.MaxX && y >= p.MinY && y <= p.MaxY && p.Contains(x, y)) {
        return b_.Zones()[p.Zone];
      }
    }
    return std::nullopt;
  }

  const TimeZoneBoundaries& b_;
  std::vector<Polygon> polygons_;
};

TEST(TimeZoneBoundaries, WorldMapAnswersLikeThePlainRingTestAtTrickyPlaces) {
  // Wandering shared borders and coasts, islands, lakes and enclaves cut out of zones, zones
  // across the antimeridian and a polar cap down to the pole, all cut along quadtree leaves:
  // every tricky place the map names (corners of four zones, points of shared borders, enclave
  // and lake shores, the poles, the antimeridian, corners and lines of leaves), a probe's step
  // either side of each, and random points over the world.
  const test::WorldMap map = test::MakeWorldMap({4, 150, 7, 5});
  const TimeZoneBoundaries b = ReadShapes(map.Shapes);
  const PlainProbing plain(b);
  std::vector<test::MapPlace> places;
  for (const test::MapPlace& place : map.Places) {
    places.push_back(place);
    for (const double d : {-0.003, 0.0031, 0.0065}) {
      places.push_back({place.LatitudeDeg + d, place.LongitudeDeg, place.What + " (north)"});
      places.push_back({place.LatitudeDeg, place.LongitudeDeg - d, place.What + " (west)"});
    }
  }
  std::mt19937 random(20261214);
  std::uniform_real_distribution<double> lat(-90, 90), lon(-180, 180);
  for (int k = 0; k < 3000; ++k) places.push_back({lat(random), lon(random), "anywhere"});
  std::map<std::string, int> found;
  for (const test::MapPlace& place : places) {
    const auto expected = plain.ZoneAt(place.LatitudeDeg, place.LongitudeDeg);
    ASSERT_EQ(b.ZoneAt(place.LatitudeDeg, place.LongitudeDeg), expected)
        << place.What << " at " << place.LatitudeDeg << ", " << place.LongitudeDeg;
    found[place.What] += expected.has_value();
  }
  // The map holds what it claims: zones at its enclaves, shared borders and the south pole,
  // none on its lakes or at the north pole.
  EXPECT_GT(found["inside an enclave"], 0);
  EXPECT_GT(found["point of a shared border"], 300);
  EXPECT_EQ(found["the south pole"], 1);
  EXPECT_EQ(found["on a lake"], 0);
  EXPECT_EQ(found["the north pole"], 0);
  EXPECT_EQ(b.Zones().size(), 419u);
}

TEST(TimeZoneBoundaries, WithoutReservedRoomLookupsAnswerByTheRingTest) {
  // Where the address space for the tables built on first use can't be had, the set loads all
  // the same and every lookup takes the ring test over its cell's polygons: ZoneAt and ZonesNear
  // answer as on a set with its tables, at the map's tricky places and anywhere.
  const test::WorldMap map = test::MakeWorldMap({4, 150, 7, 5});
  const std::string file = BoundaryWriter::Write("2099z", Scale, map.Shapes);
  BoundaryLimits noRoom;
  noRoom.MaxReservedBytes = 0;
  const TimeZoneBoundaries bare = ReadFile(file, noRoom);
  const TimeZoneBoundaries indexed = ReadFile(file);
  const std::size_t bareBytes = bare.MemoryBytes();
  std::mt19937 random(20261216);
  std::uniform_real_distribution<double> lat(-90, 90), lon(-180, 180);
  std::vector<std::pair<double, double>> points;
  for (const test::MapPlace& place : map.Places) {
    points.emplace_back(place.LatitudeDeg, place.LongitudeDeg);
    points.emplace_back(place.LatitudeDeg + 0.0031, place.LongitudeDeg - 0.0031);
  }
  for (int k = 0; k < 1000; ++k) points.emplace_back(lat(random), lon(random));
  int found = 0;
  for (const auto& [la, lo] : points) {
    const auto expected = indexed.ZoneAt(la, lo);
    ASSERT_EQ(bare.ZoneAt(la, lo), expected) << la << ", " << lo;
    found += expected.has_value();
  }
  EXPECT_GT(found, 500);
  for (std::size_t k = 0; k < points.size(); k += 50) {
    const auto& [la, lo] = points[k];
    ASSERT_EQ(Near(bare, la, lo, 300), Near(indexed, la, lo, 300)) << la << ", " << lo;
  }
  // Lookups built nothing where there was no room for it.
  EXPECT_EQ(bare.MemoryBytes(), bareBytes);
  EXPECT_GT(indexed.MemoryBytes(), bareBytes);
}

TEST(TimeZoneBoundaries, ReservationTheSystemRefusesLeavesNoRoom) {
  // More address space than any machine has is refused as an address-space limit or strict
  // overcommit refuses a large reservation: the arena says so and hands out nothing, and a
  // reservation that fits hands out zeroed room until it is spent.
  detail::BoundaryArena arena;
  EXPECT_FALSE(arena.Reserve(std::size_t{1} << 61, true));
  EXPECT_FALSE(arena.Reserve(std::numeric_limits<std::size_t>::max(), false));
  EXPECT_FALSE(arena.Reserved());
  EXPECT_EQ(arena.Allocate(1), nullptr);
  ASSERT_TRUE(arena.Reserve(1000, false));
  const std::uint32_t* first = arena.Allocate(600);
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(std::all_of(first, first + 600, [](std::uint32_t word) { return word == 0; }));
  EXPECT_EQ(arena.Allocate(401), nullptr);
  EXPECT_EQ(arena.Allocate(400), first + 600);
  EXPECT_EQ(arena.Bytes(), 4000u);
}

TEST(TimeZoneBoundaries, FirstLookupsFromManyThreadsAnswerLikeThePlainRingTest) {
  // A cell's parts and a polygon's bands are built by the first lookup that needs them: threads
  // arriving at the same cold cells at once, and threads reading cells built before them while
  // others build theirs, all answer as the plain ring test does.
  const test::WorldMap map = test::MakeWorldMap({4, 150, 7, 5});
  const std::string file = BoundaryWriter::Write("2099z", Scale, map.Shapes);
  std::mt19937 random(20261215);
  std::uniform_real_distribution<double> unit(0, 1);
  std::vector<std::pair<double, double>> points;
  for (const test::MapPlace& place : map.Places) {
    if (place.What != "point of a shared border" || points.size() >= 1200) continue;
    const double south = std::floor(place.LatitudeDeg), west = std::floor(place.LongitudeDeg);
    for (int k = 0; k < 60; ++k) points.emplace_back(south + unit(random), west + unit(random));
  }
  std::vector<std::optional<std::string>> expected;
  {
    const TimeZoneBoundaries b = ReadFile(file);
    const PlainProbing plain(b);
    for (const auto& [lat, lon] : points) expected.push_back(plain.ZoneAt(lat, lon));
  }
  // Even threads ask in ascending order, odd ones in descending order; when `warm`, the first
  // half of the points were asked about before the threads start.
  for (const bool warm : {false, true}) {
    const TimeZoneBoundaries b = ReadFile(file);
    for (std::size_t i = 0; warm && i < points.size() / 2; ++i) {
      b.ZoneAt(points[i].first, points[i].second);
    }
    constexpr int Threads = 8;
    std::vector<std::vector<std::optional<std::string>>> answers(
        Threads, std::vector<std::optional<std::string>>(points.size()));
    std::latch start(Threads);
    {
      std::vector<std::jthread> threads;
      for (int t = 0; t < Threads; ++t) {
        threads.emplace_back([&, t] {
          start.arrive_and_wait();
          for (std::size_t k = 0; k < points.size(); ++k) {
            const std::size_t i = t % 2 == 0 ? k : points.size() - 1 - k;
            answers[t][i] = b.ZoneAt(points[i].first, points[i].second);
          }
        });
      }
    }
    for (int t = 0; t < Threads; ++t) {
      for (std::size_t i = 0; i < points.size(); ++i) {
        ASSERT_EQ(answers[t][i], expected[i]) << "thread " << t << (warm ? " (warm)" : "") << " at "
                                              << points[i].first << ", " << points[i].second;
      }
    }
  }
  EXPECT_EQ(points.size(), 1200u);
  const auto found = std::count_if(expected.begin(), expected.end(),
                                   [](const auto& zone) { return zone.has_value(); });
  EXPECT_GT(found, 600);
}

TEST(TimeZoneBoundaries, ProbedLookupMatchesPlainProbing) {
  // Clusters of small islands and a few coasts, around the antimeridian and the poles too, where
  // most points fall between polygons and the probes decide: ZoneAt against the plain ring test
  // of every polygon at the point and then at each probe in turn.
  std::mt19937 random(20261213);
  std::uniform_real_distribution<double> unit(0, 1);
  const std::array<std::array<double, 2>, 6> clusters{
      {{179.9, -15}, {-179.95, 20}, {12.3, 45.6}, {0.01, 89.9}, {-60.5, -89.95}, {100.5, 0.5}}};
  std::vector<BoundaryShape> shapes;
  std::vector<std::array<double, 3>> islands;
  for (int i = 0; i < 240; ++i) {
    const auto& [lon0, lat0] = clusters[i % clusters.size()];
    const double cx = lon0 + 1.5 * (unit(random) - 0.5);
    const double cy = std::clamp(lat0 + 1.5 * (unit(random) - 0.5), -89.99, 89.99);
    const double radius = 0.004 + 0.15 * unit(random) * unit(random);
    const int points = 3 + static_cast<int>(40 * unit(random));
    Ring ring;
    for (int k = 0; k < points; ++k) {
      const double angle = 2 * M_PI * k / points;
      const double r = radius * (0.4 + 0.6 * unit(random));
      ring.emplace_back(std::clamp(cx + r * std::cos(angle), -180.0, 180.0),
                        std::clamp(cy + r * std::sin(angle), -90.0, 90.0));
    }
    islands.push_back({cx, cy, radius});
    shapes.push_back({"I" + std::to_string(i % 9), {std::move(ring)}});
  }
  // Coasts on part and cell lines, and one a probe's reach inside a part.
  shapes.push_back({"C0", {Box(12, 45, 12.125, 45.5)}});
  shapes.push_back({"C1", {Box(100.1251, 0.3, 100.2, 0.37)}});
  const TimeZoneBoundaries b = ReadShapes(shapes);
  const PlainProbing plain(b);
  std::vector<std::pair<double, double>> points;
  for (int k = 0; k < 6000; ++k) {
    const auto& [cx, cy, radius] = islands[k % islands.size()];
    // Just off the island's shore, out to a few times the probes' reach, or anywhere nearby.
    const double angle = 2 * M_PI * unit(random);
    const double r =
        k % 3 == 0 ? 2 * unit(random) : radius * (0.3 + 0.7 * unit(random)) + 0.02 * unit(random);
    points.emplace_back(cy + r * std::sin(angle), cx + r * std::cos(angle));
  }
  // Lattices on part lines and a probe's step off them.
  for (const double step : {0.125, 0.003}) {
    for (int i = 0; i < 40; ++i) {
      points.emplace_back(45 + i * step, 12 + i * step);
      points.emplace_back(0.3 + i * step, 100.125 - i * step);
      points.emplace_back(89.5 + i * step / 8, 0.01 + i * step);
      points.emplace_back(-15 + i * step, 179.9 + i * step);
    }
  }
  int found = 0;
  for (const auto& [lat, lon] : points) {
    const auto expected = plain.ZoneAt(lat, lon);
    ASSERT_EQ(b.ZoneAt(lat, lon), expected) << lat << ", " << lon;
    found += expected.has_value();
  }
  EXPECT_GT(found, 1000);
  EXPECT_LT(found, static_cast<int>(points.size()) - 1000);
}

TEST(TimeZoneBoundaries, CrowdedCellAnswersLikeThePlainRingTest) {
  // Eighty sawtooth polygons whose edges touch every part of one cell: more than its parts may
  // list, so the cell keeps the ring test over its entries, and answers the same.
  std::vector<BoundaryShape> shapes;
  for (int i = 0; i < 80; ++i) {
    Ring ring;
    const double shift = i * 0.0011;
    for (int k = 0; k <= 16; ++k) {
      ring.emplace_back(5 + k / 16.0, 5.01 + shift + (k % 2) * 0.97);
    }
    ring.emplace_back(6.01, 6.5);
    ring.emplace_back(4.99, 6.5);
    shapes.push_back({"S" + std::to_string(i % 5), {std::move(ring)}});
  }
  const TimeZoneBoundaries b = ReadShapes(shapes);
  std::vector<Polygon> polygons;
  for (std::size_t i = 0; i < b.PolygonCount(); ++i) polygons.push_back(b.PolygonAt(i));
  int found = 0;
  for (double lat = 4.9; lat <= 6.6; lat += 0.0173) {
    for (double lon = 4.9; lon <= 6.1; lon += 0.0131) {
      std::optional<std::int32_t> expected;
      for (const Polygon& p : polygons) {
        const double x = lon * Scale, y = lat * Scale;
        if (x >= p.MinX && x <= p.MaxX && y >= p.MinY && y <= p.MaxY && p.Contains(x, y)) {
          expected = p.Zone;
          break;
        }
      }
      ASSERT_EQ(b.ZoneIndexAt(lat, lon), expected) << lat << ", " << lon;
      found += expected.has_value();
    }
  }
  EXPECT_GT(found, 1000);
}

/// The first polygon in file order whose box and rings hold the point (scaled units).
std::optional<std::int32_t> PlainZoneIndex(const std::vector<Polygon>& polygons, double x,
                                           double y) {
  for (const Polygon& p : polygons) {
    if (x >= p.MinX && x <= p.MaxX && y >= p.MinY && y <= p.MaxY && p.Contains(x, y)) {
      return p.Zone;
    }
  }
  return std::nullopt;
}

TEST(TimeZoneBoundaries, SubPartLinesAnswerLikeThePlainRingTest) {
  // At 6400 units a degree the lines of the 1/64° sub-parts fall on whole units: a staircase
  // along those lines, a diagonal through their corners, and twenty one-sub-part tiles of their
  // own zones crowded into one part, against a lattice of points on every sub-part line and
  // half-way between them.
  constexpr std::int32_t FineScale = 6400;
  constexpr double Sub = 1.0 / 64;
  std::vector<BoundaryShape> shapes;
  for (int i = 0; i < 20; ++i) {
    const double west = 10.5 + (i % 5) * Sub, south = 20.5 + (i / 5) * Sub;
    shapes.push_back({"T/Tile" + std::to_string(i), {Box(west, south, west + Sub, south + Sub)}});
  }
  Ring stairs{{10, 20}, {11, 20}};
  for (int k = 64; k > 0; k -= 3) {
    stairs.emplace_back(10 + k * Sub, 20 + (64 - k) * Sub + 3 * Sub);
    stairs.emplace_back(10 + (k - 3) * Sub, 20 + (64 - k) * Sub + 3 * Sub);
  }
  stairs.emplace_back(10, 20);
  shapes.push_back({"T/Stairs", {stairs}});
  shapes.push_back({"T/Diagonal", {{{10, 21}, {11, 20}, {11, 21}, {10, 21}}}});
  std::istringstream in(BoundaryWriter::Write("2099z", FineScale, shapes));
  const TimeZoneBoundaries b = TimeZoneBoundaries::Read(in);
  std::vector<Polygon> polygons;
  for (std::size_t i = 0; i < b.PolygonCount(); ++i) polygons.push_back(b.PolygonAt(i));
  std::map<std::optional<std::int32_t>, int> found;
  for (int row = -2; row <= 130; ++row) {
    for (int column = -2; column <= 130; ++column) {
      const double lat = 20 + row * Sub / 2, lon = 10 + column * Sub / 2;
      const auto expected = PlainZoneIndex(polygons, lon * FineScale, lat * FineScale);
      ASSERT_EQ(b.ZoneIndexAt(lat, lon), expected) << lat << ", " << lon;
      ++found[expected];
    }
  }
  // Every tile, the staircase, the diagonal and the gaps between them answer somewhere.
  EXPECT_EQ(found.size(), 23u);
}

TEST(TimeZoneBoundaries, LongSlantingEdgesAnswerLikeThePlainRingTest) {
  // Triangles whose edges slant across many degrees touch more parts than the work allowed per
  // polygon: their cells keep every part crossed, the parts get sub-parts all the same, and
  // answer like the plain ring test.
  std::vector<BoundaryShape> shapes;
  shapes.push_back({"L/Small", {test::world_map_detail::Blob(6, 6, 1, 6, 4, 0.2, 5)}});
  shapes.push_back({"L/Wide", {{{0, 0}, {16, 14}, {0, 15}, {0, 0}}}});
  shapes.push_back({"L/Under", {{{-2, -3}, {18, -2}, {18, 16}, {-2, -3}}}});
  const TimeZoneBoundaries b = ReadShapes(shapes);
  std::vector<Polygon> polygons;
  for (std::size_t i = 0; i < b.PolygonCount(); ++i) polygons.push_back(b.PolygonAt(i));
  std::mt19937 random(11);
  std::uniform_real_distribution<double> lat(-4, 17), lon(-3, 19), near(-0.02, 0.02);
  std::map<std::optional<std::int32_t>, int> found;
  for (int k = 0; k < 20000; ++k) {
    // Half the points within a sub-part or two of the long slanting edge.
    const double lo = lon(random);
    const double la = k % 2 == 0 ? lo * 14 / 16 + near(random) : lat(random);
    const auto expected = PlainZoneIndex(polygons, lo * Scale, la * Scale);
    ASSERT_EQ(b.ZoneIndexAt(la, lo), expected) << la << ", " << lo;
    ++found[expected];
  }
  EXPECT_EQ(found.size(), 4u);
}

std::string Gzip(const std::string& raw) {
  return GzipCompress(raw);
}

std::string Header(int version = 1) {
  std::string out = "AWTZ";
  out.push_back(static_cast<char>(version));
  detail::AppendString(out, "r");
  return out;
}

TEST(TimeZoneBoundaries, RejectsMalformedFilesWithTheirMessages) {
  using namespace std::string_literals;
  const std::string good = BoundaryWriter::Encode("r", Scale, Shapes());
  std::string badMagic = good;
  badMagic[3] = 'X';
  struct Case {
    const char* What;
    std::string Raw;
    const char* Message;
  };
  const Case cases[] = {
      {"bad magic", badMagic, "Not a time-zone boundary file (bad magic)."},
      {"version 2", Header(2), "Boundary format version 2 isn't supported (this reads 1)."},
      {"scale 0", Header() + "\x00\x00\x00"s, "Bad coordinate scale."},
      {"zone index equal to the count",
       Header() + "\x01\x03\x01"
                  "a\x01"
                  "b\x01"
                  "c\x02\x00\x00\x03"s,
       "Polygon 1 names zone 3 of 3."},
      {"string of 4097 bytes", "AWTZ\x01\x81\x20"s + std::string(4097, 'x'), "String too long."},
      {"varint of six bytes", Header() + "\x80\x80\x80\x80\x80\x01"s, "Varint too long."},
  };
  for (const Case& c : cases) {
    try {
      ReadFile(Gzip(c.Raw));
      ADD_FAILURE() << c.What << ": no failure";
    } catch (const InvalidDataError& e) {
      EXPECT_STREQ(e.what(), c.Message) << c.What;
    }
  }
  EXPECT_THROW(ReadFile(Gzip(Header() + "\x80\x80\x80\x80\x08"s)), ArithmeticOverflowError);
  EXPECT_THROW(ReadFile("plain text, not gzip"), InvalidDataError);
  EXPECT_THROW(ReadFile(""), EndOfDataError);
}

TEST(TimeZoneBoundaries, StringsUpTo4096BytesAndTrailingBytesAreFine) {
  std::string raw = "AWTZ\x01";
  detail::AppendString(raw, std::string(4096, 'x'));
  raw += std::string("\x01\x00\x00trailing", 11);
  const TimeZoneBoundaries b = ReadFile(Gzip(raw));
  EXPECT_EQ(b.Release().size(), 4096u);
  // Invalid UTF-8 in a name becomes U+FFFD.
  std::string bad = Header();
  bad += std::string(
      "\x01\x01\x02"
      "a\xff\x00",
      6);
  EXPECT_EQ(ReadFile(Gzip(bad)).Zones().at(0), "a\xEF\xBF\xBD");
}

TEST(TimeZoneBoundaries, FileCutShortAnywhereIsEndOfData) {
  const std::string good = BoundaryWriter::Encode("r", Scale, Shapes());
  for (std::size_t size = 0; size < good.size(); size += 3) {
    EXPECT_THROW(ReadFile(Gzip(good.substr(0, size))), EndOfDataError) << "cut at " << size;
  }
}

TEST(TimeZoneBoundaries, CapsStopHostileFiles) {
  using namespace std::string_literals;
  const std::string good = BoundaryWriter::Write("r", Scale, Shapes());
  EXPECT_NO_THROW(ReadFile(good));
  BoundaryLimits fewBytes;
  fewBytes.MaxBytes = 100;
  EXPECT_THROW(ReadFile(good, fewBytes), InvalidDataError);
  BoundaryLimits fewVertices;
  fewVertices.MaxVertices = 40;
  EXPECT_THROW(ReadFile(good, fewVertices), InvalidDataError);
  BoundaryLimits smallGrid;
  smallGrid.MaxGridEntries = 100;
  EXPECT_THROW(ReadFile(good, smallGrid), InvalidDataError);
  // Counts near 2^31 with no data behind them fail on the cap, or, with the cap lifted, at the
  // end of the data, never by reserving memory for them first.
  const std::string big = "\xff\xff\xff\xff\x07"s;
  BoundaryLimits unlimited;
  unlimited.MaxVertices = std::numeric_limits<std::uint64_t>::max();
  for (const std::string& prefix : {"\x01"s,                         // zones
                                    "\x01\x01\x00"s,                 // polygons
                                    "\x01\x01\x00\x01\x00"s,         // rings
                                    "\x01\x01\x00\x01\x00\x01"s}) {  // points
    const std::string file = Gzip(Header() + prefix + big);
    EXPECT_THROW(ReadFile(file), InvalidDataError);
    EXPECT_THROW(ReadFile(file, unlimited), EndOfDataError);
  }
}

TEST(TimeZoneBoundaries, LoadReadsAFileAndReportsAMissingOne) {
  aislewing::test::TempDir dir;
  const auto path = dir.Write("boundaries.bin", BoundaryWriter::Write("2099z", Scale, Shapes()));
  EXPECT_EQ(TimeZoneBoundaries::Load(path).ZoneAt(42, 12), "A/Square");
  EXPECT_THROW(TimeZoneBoundaries::Load(dir.Path() / "missing.bin"),
               std::filesystem::filesystem_error);
}

}  // namespace
}  // namespace aislewing::registry
