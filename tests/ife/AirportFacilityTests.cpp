/*
 * Feeds hand-packed facility records to AirportFacility and checks the airport layout that comes
 * out. ItemBytes packs the fields, the record helpers fix their order and widths,
 * Facility::Collected gathers the items, and Build turns them into taxiway rings, centre lines,
 * stands and runways. Build needs an airport record among them, and a path finds its ends through
 * the index of a point or parking item. Runway and stand names, and the JSON form of a layout, are
 * checked on their own without packed records.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "common/JsonBind.hpp"
#include "ife/AirportFacility.hpp"

namespace aislewing::ife {
namespace {

using Facility = AirportFacility;

/// One facility item of `type` whose bytes are the given values, each written with its own width.
class ItemBytes {
 public:
  template <typename T>
  ItemBytes& Add(T value) {
    // Copies the value's raw bytes with no padding between fields, so the C++ type of the argument
    // decides the layout: 54.0 takes eight bytes, 90.0f four. A literal of the wrong type would
    // shift each field after it.
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&value);
    bytes_.insert(bytes_.end(), bytes, bytes + sizeof value);
    return *this;
  }
  sim::FacilityItem Item(sim::FacilityDataType type, std::uint32_t index) const {
    return {1000, type, index, 1, std::make_shared<const std::vector<std::uint8_t>>(bytes_)};
  }

 private:
  std::vector<std::uint8_t> bytes_;
};

// Six doubles and five 32-bit integers, 68 bytes. A tower at 0, 0 means that the airport has none,
// as the truncated-record test expects.
sim::FacilityItem AirportItem(double towerLat = 54.38, double towerLon = 18.47) {
  return ItemBytes{}
      .Add(54.0)
      .Add(18.0)
      .Add(150.0)
      .Add(towerLat)
      .Add(towerLon)
      .Add(160.0)
      .Add<std::int32_t>(1)
      .Add<std::int32_t>(2)
      .Add<std::int32_t>(1)
      .Add<std::int32_t>(1)
      .Add<std::int32_t>(0)
      .Item(sim::FacilityDataType::Airport, 0);
}

sim::FacilityItem Point(std::uint32_t index, float x, float z) {
  return ItemBytes{}.Add<std::int32_t>(1).Add(x).Add(z).Item(sim::FacilityDataType::TaxiPoint,
                                                             index);
}

sim::FacilityItem Path(std::uint32_t index, std::int32_t type, float width, std::int32_t start,
                       std::int32_t end) {
  return ItemBytes{}
      .Add(type)
      .Add(width)
      .Add(start)
      .Add(end)
      .Add<std::uint32_t>(0)
      .Item(sim::FacilityDataType::TaxiPath, index);
}

sim::FacilityItem Parking(std::uint32_t index, std::int32_t type, float radius) {
  return ItemBytes{}
      .Add(type)
      .Add<std::int32_t>(12)
      .Add<std::int32_t>(0)
      .Add<std::uint32_t>(5)
      .Add(90.0f)
      .Add(radius)
      .Add(100.0f)
      .Add(-50.0f)
      .Item(sim::FacilityDataType::TaxiParking, index);
}

TEST(AirportFacility, NamesRunwaysAndStands) {
  struct RunwayCase {
    std::int32_t Primary, PrimaryDesignator, Secondary, SecondaryDesignator;
    const char* Name;
  };
  // Number 9 is padded to "09", and a secondary number of 0 leaves out the slash. Numbers 37 and
  // 44 become compass letters, and 37 with 41 gives "N" alone.
  for (const auto& c : {RunwayCase{9, 1, 27, 2, "09L/27R"}, RunwayCase{36, 3, 0, 0, "36C"},
                        RunwayCase{4, 4, 22, 5, "04/22A"}, RunwayCase{37, 0, 41, 0, "N"},
                        RunwayCase{44, 6, 0, 0, "NWB"}}) {
    Facility::Runway runway;
    runway.PrimaryNumber = c.Primary;
    runway.PrimaryDesignator = c.PrimaryDesignator;
    runway.SecondaryNumber = c.Secondary;
    runway.SecondaryDesignator = c.SecondaryDesignator;
    EXPECT_EQ(runway.Name(), c.Name);
  }
  struct StandCase {
    std::int32_t Name;
    std::uint32_t Number;
    std::int32_t Suffix;
    const char* Expected;
  };
  // Letters count from 12, so 12 is A, 13 is B and 37 (12 + 25) is Z. A suffix of 0 adds nothing.
  for (const auto& c : {StandCase{12, 5, 0, "A5"}, StandCase{4, 12, 0, "E 12"},
                        StandCase{1, 7, 13, "7B"}, StandCase{37, 1, 37, "Z1Z"}}) {
    Facility::TaxiParking parking;
    parking.Name = c.Name;
    parking.Number = c.Number;
    parking.Suffix = c.Suffix;
    EXPECT_EQ(parking.StandName(), c.Expected);
  }
  EXPECT_EQ(Facility::StandKind(5), "cargo");
  EXPECT_EQ(Facility::StandKind(15), "gate");
  EXPECT_EQ(Facility::StandKind(12), "ramp");
}

TEST(AirportFacility, BuildsTaxiwaysJointsAndStandsByTheirRules) {
  struct Case {
    const char* What;
    std::vector<sim::FacilityItem> Items;
    std::size_t Taxiways, CentreLines, Stands;
    std::vector<std::size_t> RingSizes;
  };
  // RingSizes counts points with the first repeated at the end: a strip is 4 + 1, a joint 10 + 1,
  // the parking disc 16 + 1. In the type 3 case end 0 means parking 0, not taxi point 0; read as a
  // point it would coincide with the start and give the 9-point ring of the case above.
  const std::vector<Case> cases = {
      {"type 1: strip, centre line, two joints", {Path(0, 1, 20, 0, 1)}, 3, 1, 0, {5, 11, 11}},
      {"type 2: joints only", {Path(0, 2, 20, 0, 1)}, 2, 0, 0, {11, 11}},
      {"type 4: strip without centre line", {Path(0, 4, 20, 0, 1)}, 3, 0, 0, {5, 11, 11}},
      {"type 5: nothing", {Path(0, 5, 20, 0, 1)}, 0, 0, 0, {}},
      {"width 0: nothing", {Path(0, 1, 0, 0, 1)}, 0, 0, 0, {}},
      {"missing end point: nothing", {Path(0, 1, 20, 0, 9)}, 0, 0, 0, {}},
      {"start and end together: a disc", {Path(0, 4, 20, 0, 0)}, 2, 0, 0, {9, 11}},
      {"type 3 to a parking: joint at the start only",
       {Parking(0, 8, 0), Path(0, 3, 20, 0, 0)}, 2, 0, 1, {5, 11}},
      {"parking type 12: disc, no stand", {Parking(0, 12, 25)}, 1, 0, 0, {17}},
  };
  for (const auto& c : cases) {
    Facility::Collected records;
    records.Add(AirportItem());
    records.Add(Point(0, 0, 0));
    records.Add(Point(1, 100, 0));
    for (const auto& item : c.Items) records.Add(item);
    const auto layout = Facility::Build("EPGD", records, DateTimeOffset{});
    ASSERT_TRUE(layout) << c.What;
    EXPECT_EQ(layout->Taxiways.size(), c.Taxiways) << c.What;
    EXPECT_EQ(layout->CentreLines.size(), c.CentreLines) << c.What;
    EXPECT_EQ(layout->Stands.size(), c.Stands) << c.What;
    // Stops at the shorter list, since a wrong Taxiways count above only records a failure and the
    // test runs on.
    for (std::size_t i = 0; i < c.RingSizes.size() && i < layout->Taxiways.size(); ++i) {
      EXPECT_EQ(layout->Taxiways[i].size(), c.RingSizes[i]) << c.What << " ring " << i;
      EXPECT_EQ(layout->Taxiways[i].front(), layout->Taxiways[i].back()) << c.What;
    }
  }
}

TEST(AirportFacility, RunwayGeometryTowerAndTruncatedRecords) {
  Facility::Collected records;
  records.Add(Path(0, 1, 20, 0, 1));  // paths without an airport record build nothing
  EXPECT_EQ(Facility::Build("EPGD", records, DateTimeOffset{}), std::nullopt);

  records.Add(AirportItem(0, 0));
  // These 44 bytes end with the primary number, yet the runway is kept and named "09": the fields
  // past the cut add neither a letter nor a second number.
  records.Add(ItemBytes{}
                  .Add(54.0)
                  .Add(18.0)
                  .Add(150.0)
                  .Add(90.0f)
                  .Add(2000.0f)
                  .Add(45.0f)
                  .Add<std::int32_t>(0)
                  .Add<std::int32_t>(9)
                  .Item(sim::FacilityDataType::Runway, 0));  // cut off after the primary number
  const auto layout = Facility::Build("EPGD", records, DateTimeOffset{});
  ASSERT_TRUE(layout);
  EXPECT_EQ(layout->Tower, std::nullopt);
  ASSERT_EQ(layout->Runways.size(), 1u);
  const RunwayBody& runway = layout->Runways[0];
  EXPECT_EQ(runway.Name, "09");
  ASSERT_EQ(runway.CentreLine.size(), 2u);
  EXPECT_LT(runway.CentreLine[0].Lon, runway.CentreLine[1].Lon);  // along the heading, east
  EXPECT_NEAR(runway.CentreLine[0].Lat, 54.0, 1e-12);
  EXPECT_EQ(runway.Outline.size(), 5u);
  // The outline's first corner lies left of the first end (north, when heading east).
  EXPECT_NEAR(runway.Outline[0].Lat - 54.0, 22.5 / Facility::MetresPerDegree, 1e-9);
}

TEST(AirportLayoutBody, GoldenBytes) {
  AirportLayoutBody body;
  body.Icao = "EPGD";
  body.Lat = 54.5;
  body.Lon = 18.25;
  body.AltM = -1.5;
  body.Stands = {StandBody{"A5", "gate", 54.25, 18.5, 90, 20}};
  body.Runways = {RunwayBody{"09", 45, 2000, 90, {{1, 2}, {3, 4}}, {{1, 2}, {3, 4}}}};
  // The last argument counts 100-nanosecond ticks: 1,230,000 of them are 0.123 s, written as .123
  // below.
  body.ReadAt = DateTimeOffset::FromParts(2024, 6, 1, 12, 0, 0, 1'230'000);
  EXPECT_EQ(ToJson(body),
            R"({"icao":"EPGD","lat":54.5,"lon":18.25,"altM":-1.5,"tower":null,"runways":[)"
            R"({"name":"09","widthM":45,"lengthM":2000,"headingTrue":90,"outline":[[1,2],[3,4]],)"
            R"("centreLine":[[1,2],[3,4]]}],"taxiways":[],"centreLines":[],"stands":[)"
            R"({"name":"A5","kind":"gate","lat":54.25,"lon":18.5,"headingTrue":90,"radiusM":20}],)"
            R"("readAt":"2024-06-01T12:00:00.123+00:00"})");
  EXPECT_EQ(FromJson<AirportLayoutBody>(ToJson(body)), body);
  // JSON has no form for NaN, so writing must throw rather than put out invalid text.
  body.Lat = NAN;
  EXPECT_THROW(ToJson(body), JsonWriteError);
}

}  // namespace
}  // namespace aislewing::ife
