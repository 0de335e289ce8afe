#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "flight/FlightTrack.hpp"
#include "sim/Geo.hpp"

namespace aislewing::flight {
namespace {

const DateTimeOffset Epoch = DateTimeOffset::FromParts(2024, 6, 1, 10, 0, 0);

/// Flies along the equator (a great circle, so distances add up exactly) eastwards.
class Flight {
 public:
  sim::SimTelemetry Sample() const {
    sim::SimTelemetry sample;
    sample.SimTimeUtc = DateTimeOffset{
        Epoch.Ticks + static_cast<std::int64_t>(std::llround(t * DateTimeOffset::TicksPerSecond)),
        0};
    sample.Lat = lat;
    sample.Lon = lon;
    sample.TrackTrue = trackDeg;
    return sample;
  }
  /// Moves `km` along the current track over `seconds` and adds the sample.
  void Fly(double km, double seconds = 10) {
    const auto to = sim::Geo::Destination(lat, lon, trackDeg, km);
    lat = to.Lat;
    lon = to.Lon;
    t += seconds;
    track.Add(Sample());
  }

  FlightTrack track;
  double t = 0;
  double lat = 0;
  double lon = 0;
  double trackDeg = 90;
};

TEST(FlightTrack, OnePointSegmentIsNotExported) {
  Flight f;
  f.track.Add(f.Sample());
  EXPECT_EQ(f.track.PointCount(), 1u);
  EXPECT_TRUE(f.track.Export().empty());
  f.Fly(2.5);
  ASSERT_EQ(f.track.Export().size(), 1u);
  EXPECT_EQ(f.track.Export()[0].size(), 2u);
}

TEST(FlightTrack, StraightFlightAddsAPointEveryTwoKilometres) {
  Flight f;
  f.track.Add(f.Sample());
  for (int i = 0; i < 20; ++i) f.Fly(0.6);
  // Points at 0, 2.4, 4.8, 7.2, 9.6 and 12 km.
  EXPECT_EQ(f.track.PointCount(), 6u);
  const auto& points = f.track.Segments().at(0);
  EXPECT_NEAR(sim::Geo::DistanceKm(0, 0, points[1].Lat, points[1].Lon), 2.4, 1e-6);
}

TEST(FlightTrack, TurnOfTenDegreesAfterAHundredMetresAddsAPoint) {
  struct Case {
    double TurnDeg;
    double Km;
    std::size_t Points;
  };
  const std::vector<Case> cases{
      {10, 0.15, 3}, {9, 0.15, 2}, {-10, 0.15, 3}, {350, 0.15, 3}, {45, 0.05, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.TurnDeg << " deg after " << c.Km << " km");
    Flight f;
    f.track.Add(f.Sample());
    f.Fly(2.5);
    f.trackDeg = 90 + c.TurnDeg;
    f.Fly(c.Km, 1);
    EXPECT_EQ(f.track.PointCount(), c.Points);
  }
}

TEST(FlightTrack, JumpsAndBackwardTimeStartNewSegments) {
  Flight f;
  f.track.Add(f.Sample());
  f.Fly(5, 1);  // 5 km in 1 s: the lone first point is dropped
  EXPECT_EQ(f.track.Segments().size(), 1u);
  EXPECT_EQ(f.track.PointCount(), 1u);

  f.Fly(2.5);
  f.Fly(2.5);
  f.Fly(0.5, -20);  // earlier simulator time
  ASSERT_EQ(f.track.Segments().size(), 2u);
  EXPECT_EQ(f.track.Segments()[0].size(), 3u);
  EXPECT_EQ(f.track.Segments()[1].size(), 1u);
  EXPECT_EQ(f.track.PointCount(), 4u);
  EXPECT_EQ(f.track.Export().size(), 1u);

  // 2 km more than a kilometre per second is still flight over a minute-long gap.
  f.Fly(61.5, 60);
  EXPECT_EQ(f.track.Segments().size(), 2u);
  EXPECT_EQ(f.track.PointCount(), 5u);
}

TEST(FlightTrack, PausedSamplesAreIgnored) {
  Flight f;
  f.track.Add(f.Sample());
  auto paused = f.Sample();
  paused.Paused = true;
  paused.Lon = 10;  // far away: would be a jump
  f.track.Add(paused);
  f.Fly(2.5);
  EXPECT_EQ(f.track.Segments().size(), 1u);
  EXPECT_EQ(f.track.PointCount(), 2u);
}

TEST(FlightTrack, ThinningHalvesEverySegmentAndKeepsTheShape) {
  Flight f;
  f.track.Add(f.Sample());
  // A gently weaving flight of 1001 points, a jump, then the rest up to 20,001 points.
  std::vector<std::vector<sim::LatLon>> flown(1);
  flown[0].push_back({f.lat, f.lon});
  auto weave = [&](std::size_t points) {
    while (flown.back().size() < points) {
      f.trackDeg = 90 + 5 * std::sin(f.t / 2000);
      f.Fly(2.4);
      flown.back().push_back({f.lat, f.lon});
    }
  };
  weave(1001);
  f.Fly(100);
  flown.push_back({{f.lat, f.lon}});
  weave(18999);
  EXPECT_EQ(f.track.PointCount(), 20000u);
  f.Fly(2.4);
  flown.back().push_back({f.lat, f.lon});

  ASSERT_EQ(f.track.Segments().size(), 2u);
  EXPECT_EQ(f.track.Segments()[0].size(), 501u);   // ceil(1001 / 2)
  EXPECT_EQ(f.track.Segments()[1].size(), 9501u);  // 19000 / 2 and the last point
  EXPECT_EQ(f.track.PointCount(), 10002u);
  for (std::size_t s = 0; s < 2; ++s) {
    const auto& kept = f.track.Segments()[s];
    const auto& all = flown[s];
    EXPECT_EQ(kept.back(), all.back());
    for (std::size_t i = 0; i + 1 < all.size(); ++i) {
      if (i % 2 == 0) {
        EXPECT_EQ(kept[i / 2], all[i]);
        continue;
      }
      // A dropped point lies close to the line between its kept neighbours.
      const auto& a = all[i - 1];
      const auto& b = all[i + 1];
      const double crossKm =
          std::fabs(std::sin((sim::Geo::BearingDeg(a.Lat, a.Lon, all[i].Lat, all[i].Lon) -
                              sim::Geo::BearingDeg(a.Lat, a.Lon, b.Lat, b.Lon)) *
                             std::numbers::pi / 180)) *
          sim::Geo::DistanceKm(a.Lat, a.Lon, all[i].Lat, all[i].Lon);
      ASSERT_LT(crossKm, 0.05) << "point " << i;
    }
  }
}

TEST(FlightTrack, ExportGivesLongitudeFirstRoundedToFiveDecimals) {
  FlightTrack track;
  sim::SimTelemetry sample;
  sample.Lat = 51.4700001;
  sample.Lon = -0.4543249;
  track.Add(sample);
  sample.SimTimeUtc =
      DateTimeOffset{sample.SimTimeUtc.Ticks + 60 * DateTimeOffset::TicksPerSecond, 0};
  sample.Lat = 51.5;
  sample.Lon = -0.4123456;
  track.Add(sample);
  const std::vector<FlightTrack::ExportSegment> expected{{{-0.45432, 51.47}, {-0.41235, 51.5}}};
  EXPECT_EQ(track.Export(), expected);

  track.Clear();
  EXPECT_EQ(track.PointCount(), 0u);
  EXPECT_TRUE(track.Export().empty());
  track.Add(sample);  // a fresh start, not measured from before the clear
  EXPECT_EQ(track.Segments().size(), 1u);
}

}  // namespace
}  // namespace aislewing::flight
