#pragma once

#include <optional>
#include <string>

#include "common/Event.hpp"
#include "sim/SimAircraft.hpp"
#include "sim/SimConnection.hpp"
#include "sim/SimSourceKind.hpp"
#include "sim/SimTelemetry.hpp"

namespace aislewing::sim {

/// The contract of every simulator source: a stream of samples plus the loaded aircraft.
///
/// Threading: every member may be called from any thread. A source raises TelemetryReceived on its
/// own thread, never while holding its own lock; handlers run on that thread and must not block
/// for long.
class ISimSource {
 public:
  virtual ~ISimSource() = default;

  /// Display name of the source.
  virtual std::string Name() const = 0;
  virtual SimSourceKind Kind() const = 0;
  /// The source's own connection state.
  virtual SimConnection Connection() const = 0;
  /// The loaded aircraft, when known.
  virtual std::optional<SimAircraft> Aircraft() const = 0;
  virtual Event<const SimTelemetry&>& TelemetryReceived() = 0;
  /// Starts the run loop; does nothing when it already runs or ran.
  virtual void Start() = 0;
  /// Stops the run loop and waits for it to end; the source is not restarted afterwards.
  virtual void Dispose() = 0;
};

}  // namespace aislewing::sim
