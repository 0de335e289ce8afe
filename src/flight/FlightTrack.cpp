/*
 * Add compares a sample with the previous one to detect a jump, and with the last stored point to
 * decide whether to store it. After its first unpaused sample the last segment holds at least one
 * point, which back().back() relies on. StartSegment, Thin and Clear keep pointCount_ equal to the
 * points held.
 */
#include "flight/FlightTrack.hpp"

#include <algorithm>
#include <cmath>

namespace aislewing::flight {

namespace {

constexpr double NewPointKm = 2;
constexpr double TurnPointKm = 0.1;
constexpr double TurnDeg = 10;

double RoundCoordinate(double value) {
  if (std::fabs(value) >= 1e16) return value;
  return std::nearbyint(value * 1e5) / 1e5;
}

}  // namespace

void FlightTrack::Add(const sim::SimTelemetry& sample) {
  if (sample.Paused) return;
  if (!lastPosition_) {
    lastPosition_ = sim::LatLon{sample.Lat, sample.Lon};
    lastTime_ = sample.SimTimeUtc;
    StartSegment(sample);
    return;
  }
  const double seconds = static_cast<double>(sample.SimTimeUtc.UtcTicks() - lastTime_.UtcTicks()) /
                         DateTimeOffset::TicksPerSecond;
  // The jump limit below is dt + 2 km: 10 s between samples allow 12 km, while a gap of an hour
  // still allows only 62 km.
  const double dt = std::clamp(seconds, 0.05, 60.0);
  const double km =
      sim::Geo::DistanceKm(lastPosition_->Lat, lastPosition_->Lon, sample.Lat, sample.Lon);
  const bool backwards = sample.SimTimeUtc < lastTime_;
  lastPosition_ = sim::LatLon{sample.Lat, sample.Lon};
  lastTime_ = sample.SimTimeUtc;
  // Faster than 1 km per simulator second (plus 2 km of slack) is a jump, not flight.
  if (backwards || km > dt + 2) {
    StartSegment(sample);
    return;
  }
  const auto& last = segments_.back().back();
  const double fromPointKm = sim::Geo::DistanceKm(last.Lat, last.Lon, sample.Lat, sample.Lon);
  // Wraps the difference into -180 to 180 before taking its size: from 350 to 10 degrees gives
  // -340 + 540 = 200, less 180, a turn of 20.
  const double turnDeg =
      std::fabs(std::fmod(std::fmod(sample.TrackTrue - lastTrackDeg_, 360.0) + 540, 360.0) - 180);
  if (fromPointKm >= NewPointKm || (fromPointKm >= TurnPointKm && turnDeg >= TurnDeg)) {
    segments_.back().push_back(sim::LatLon{sample.Lat, sample.Lon});
    // Updated only with a stored point, so a slow turn adds up across samples until it reaches 10
    // degrees.
    lastTrackDeg_ = sample.TrackTrue;
    if (++pointCount_ > MaxPoints) Thin();
  }
}

std::vector<FlightTrack::ExportSegment> FlightTrack::Export() const {
  std::vector<ExportSegment> result;
  for (const auto& segment : segments_) {
    if (segment.size() < 2) continue;
    ExportSegment points;
    points.reserve(segment.size());
    for (const auto& point : segment) {
      points.push_back({RoundCoordinate(point.Lon), RoundCoordinate(point.Lat)});
    }
    result.push_back(std::move(points));
  }
  return result;
}

void FlightTrack::Clear() {
  segments_.clear();
  pointCount_ = 0;
  lastPosition_.reset();
  lastTime_ = {};
}

void FlightTrack::StartSegment(const sim::SimTelemetry& sample) {
  // Export skips a lone point, so it is dropped here instead of piling up over repeated jumps.
  if (!segments_.empty() && segments_.back().size() < 2) {
    pointCount_ -= segments_.back().size();
    segments_.pop_back();
  }
  segments_.push_back({sim::LatLon{sample.Lat, sample.Lon}});
  lastTrackDeg_ = sample.TrackTrue;
  ++pointCount_;
}

void FlightTrack::Thin() {
  pointCount_ = 0;
  for (auto& segment : segments_) {
    std::vector<sim::LatLon> kept;
    kept.reserve(segment.size() / 2 + 2);
    for (std::size_t i = 0; i < segment.size(); i += 2) kept.push_back(segment[i]);
    // With an even size the loop misses the last point, which Add measures from: 6 points keep 0,
    // 2, 4 and 5.
    if (segment.size() % 2 == 0 && !segment.empty()) kept.push_back(segment.back());
    segment = std::move(kept);
    pointCount_ += segment.size();
  }
}

}  // namespace aislewing::flight
