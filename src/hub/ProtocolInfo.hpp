#pragma once

#include <cstdint>
#include <string>

namespace aislewing::hub {

/// Process-wide protocol values, fixed at first use.
///
/// Threading: both may be called from any thread; the values never change once set.
struct ProtocolInfo {
  ProtocolInfo() = delete;

  static constexpr std::int32_t MaxStartVersion = 1'073'741'823;  // 2^30 - 1

  /// The bridge's version: major, minor and build of the project version, joined by ".".
  static const std::string& BridgeVersion();
  /// The first value of every versioned content state's counter: drawn once per process,
  /// uniformly from [1, MaxStartVersion].
  static std::int32_t StartVersion();

  /// The first three dot-separated fields of a version text ("2.3.4.5" gives "2.3.4"); "0.0.0"
  /// when the text has no version number.
  static std::string FormatVersion(std::string_view version);
};

}  // namespace aislewing::hub
