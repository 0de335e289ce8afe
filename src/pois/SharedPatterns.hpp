#pragma once

#include "common/Regex.hpp"

namespace aislewing::pois {

/// Text patterns used by both the place search here and the destination guide above it, compiled
/// once on first use and shared by every thread.
struct SharedPatterns {
  SharedPatterns() = delete;

  /// "^Q[0-9]+$": a knowledge-base item id.
  static const Regex& Item();
  /// "\s+": a run of white space (U+0009-U+000D, U+0085 and Unicode separators).
  static const Regex& Spaces();
  /// "^[A-Z0-9]{4}$": an airport's four-character ICAO code.
  static const Regex& Icao();
};

}  // namespace aislewing::pois
