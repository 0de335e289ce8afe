#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/DateTimeOffset.hpp"
#include "common/WireRecord.hpp"
#include "hub/UpdateDone.hpp"

namespace aislewing::hub {

/// The self-update as the bridge window sees it: the answer of every update route.
struct UpdateBody {
  /// "off", "installing", "current", "ready", "downloading" or "available".
  std::string State;
  /// The running version, major.minor.build.
  std::string Version;
  /// The offered version.
  std::optional<std::string> Next;
  std::optional<std::vector<std::optional<std::string>>> Notes;
  /// The offered installer's size in bytes.
  std::optional<std::int64_t> Size;
  /// Bytes of the installer on disk while a download runs.
  std::optional<std::int64_t> Downloaded;
  /// The download is held back because a flight is under way.
  bool Waiting = false;
  std::optional<DateTimeOffset> Checked;
  std::optional<std::string> Problem;
  std::optional<std::string> NotInstalled;
  /// What installing now would interrupt.
  std::optional<std::string> Interrupts;
  std::optional<UpdateDone> Updated;
};
AISLEWING_WIRE_RECORD(UpdateBody, State, Version, Next, Notes, Size, Downloaded, Waiting, Checked,
                      Problem, NotInstalled, Interrupts, Updated)

}  // namespace aislewing::hub
