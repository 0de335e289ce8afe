#pragma once

#include <optional>
#include <string>

namespace aislewing::sim {

/// Decides which reported aircraft file path belongs to the aircraft now loaded: after a title
/// change the previous aircraft's path (which the simulator keeps reporting until the new one has
/// loaded) is ignored until the simulator says an aircraft has loaded.
///
/// Threading: none of its own; its owner guards it.
struct AircraftFileTracker {
  /// The path accepted for the loaded aircraft.
  std::optional<std::string> Current;
  /// The previous aircraft's path, not to be accepted again yet.
  std::optional<std::string> Ignored;

  /// A new title: the current path becomes the ignored one.
  void Reset();
  /// Accepts a path that is not blank, not the current one and not the ignored one.
  bool Offer(const std::string& path);
};

}  // namespace aislewing::sim
