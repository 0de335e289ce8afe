#pragma once

#include <iosfwd>
#include <utility>
#include <vector>

#include "common/JsonBind.hpp"
#include "flight/FlightTrack.hpp"

namespace aislewing::contract {

/// The flown track as the state body carries it: segments of [longitude, latitude] points,
/// exactly as FlightTrack::Export gives them, written as arrays of arrays of two numbers.
struct TrackExport {
  std::vector<flight::FlightTrack::ExportSegment> Segments;

  friend bool operator==(const TrackExport&, const TrackExport&) = default;
};

inline void WriteJson(JsonWriter& writer, const TrackExport& track) {
  writer.StartArray();
  for (const auto& segment : track.Segments) {
    writer.StartArray();
    for (const auto& point : segment) {
      writer.StartArray();
      writer.Double(point[0]);
      writer.Double(point[1]);
      writer.EndArray();
    }
    writer.EndArray();
  }
  writer.EndArray();
}

/// The bridge never reads a track; reading one gives the points of two numbers it holds.
inline void ReadJson(const JsonValue& json, TrackExport& track) {
  std::vector<std::vector<std::vector<double>>> segments;
  ReadJsonValue(json, segments);
  track.Segments.clear();
  for (const auto& segment : segments) {
    auto& out = track.Segments.emplace_back();
    for (const auto& point : segment) {
      if (point.size() == 2) out.push_back({point[0], point[1]});
    }
  }
}

inline std::ostream& operator<<(std::ostream& os, const TrackExport&) {
  return os << "List";
}

}  // namespace aislewing::contract
