#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <vector>

#include "common/DateTimeOffset.hpp"
#include "sim/Geo.hpp"
#include "sim/SimTelemetry.hpp"

namespace aislewing::flight {

/// The flown track as a thin breadcrumb line for the moving map: segments of positions, a new
/// point only after 2 km or after a turn, a new segment when the position jumps, and every segment
/// halved once the track grows past 20,000 points.
///
/// Threading: not thread-safe; the flight service uses it under its own lock.
class FlightTrack {
 public:
  static constexpr std::size_t MaxPoints = 20000;

  /// [longitude, latitude] in degrees.
  using ExportPoint = std::array<double, 2>;
  using ExportSegment = std::vector<ExportPoint>;

  /// Extends the track with a sample; paused samples are ignored.
  void Add(const sim::SimTelemetry& sample);
  /// The segments of at least two points, oldest first, each coordinate rounded to 5 decimals
  /// (halves to even), longitude first.
  std::vector<ExportSegment> Export() const;
  void Clear();

  std::size_t PointCount() const { return pointCount_; }
  const std::vector<std::vector<sim::LatLon>>& Segments() const { return segments_; }

 private:
  void StartSegment(const sim::SimTelemetry& sample);
  void Thin();

  std::vector<std::vector<sim::LatLon>> segments_;
  std::size_t pointCount_ = 0;
  std::optional<sim::LatLon> lastPosition_;
  DateTimeOffset lastTime_;
  double lastTrackDeg_ = 0;
};

}  // namespace aislewing::flight
