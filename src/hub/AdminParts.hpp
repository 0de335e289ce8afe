#pragma once

#include <optional>

#include "flight/AircraftProfile.hpp"
#include "hub/MockInfo.hpp"
#include "hub/PlaybackInfo.hpp"
#include "hub/ProfileInfoBody.hpp"
#include "hub/RecorderInfo.hpp"
#include "hub/ReplayInfo.hpp"
#include "sim/ISimSource.hpp"
#include "sim/SimTelemetry.hpp"
#include "sim/TraceRecorder.hpp"

namespace aislewing::hub {

/// The parts of the bridge window's state that describe the simulator source, the recorder and
/// the aircraft profile, each made from its owner at the moment of the call.
///
/// Threading: stateless; any thread. Each owner is read through its own thread-safe members (the
/// mock flight's step under the mock source's lock).
struct AdminParts {
  AdminParts() = delete;

  /// The speed controls of the mock or replay source; none for any other source or none.
  static std::optional<PlaybackInfo> Playback(const sim::ISimSource* source);
  /// The mock flight; none unless `source` is the mock source.
  static std::optional<MockInfo> Mock(const sim::ISimSource* source);
  /// The replay; none unless `source` is the replay source.
  static std::optional<ReplayInfo> Replay(const sim::ISimSource* source);
  /// The running recording; none without one.
  static std::optional<RecorderInfo> Recorder(const sim::TraceRecorder* recorder);
  /// The chosen profile with its variables and their readings in `sample` (none before the
  /// first sample); none without a profile. A reading that is not a finite number shows as
  /// unknown, so one odd simulator value cannot keep the whole state from being written.
  static std::optional<ProfileInfoBody> Profile(
      const std::optional<flight::AircraftProfile>& profile, const sim::SimTelemetry* sample);
};

}  // namespace aislewing::hub
