#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/Event.hpp"
#include "flight/BridgeSettings.hpp"
#include "flight/BridgeSettingsStore.hpp"

namespace aislewing::ife {

/// How long a boot sequence the seats show when they start, and the bridge window's skip of the
/// boot on every seat at once. The seats receive both as the state body's boot part, which the
/// state builder makes from Length and SkipCount (the wire record lives with the hub's records).
///
/// Threading: every member may be called from any thread. The skip counter is atomic; the boot
/// length is read from the settings store each time. Changed is raised on the skipping thread,
/// under no lock.
class BootService {
 public:
  /// The boot lengths a user may choose, compared exactly (case-sensitive, no trimming).
  static constexpr std::array<std::string_view, 3> Lengths{"off", "short", "long"};
  static constexpr std::string_view DefaultLength = "short";

  /// The store must outlive the service.
  explicit BootService(flight::BridgeSettingsStore& settings) : settings_(settings) {}

  /// The settings' boot length when it is one of Lengths, else "short".
  static std::string LengthFor(const flight::BridgeSettings& settings);
  /// Whether `length` is one of Lengths exactly.
  static bool IsLength(std::string_view length);

  /// LengthFor the current settings. Throws what the store throws (an unreadable settings file).
  std::string Length() const;
  /// Skips since start.
  std::int32_t SkipCount() const { return skip_.load(); }
  /// Counts one more skip and raises Changed, so the next state carries the new count.
  void Skip();

  /// Raised after each skip.
  Event<>& Changed() { return changed_; }

 private:
  flight::BridgeSettingsStore& settings_;
  std::atomic<std::int32_t> skip_{0};
  Event<> changed_;
};

}  // namespace aislewing::ife
