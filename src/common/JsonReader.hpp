#pragma once

#include <cstdint>
#include <string_view>

#include "common/Json.hpp"

namespace aislewing {

enum class JsonReadMode : std::uint8_t {
  /// The wire and the bridge's own files: standard JSON only.
  Strict,
  /// Registry and package files: comments skipped and trailing commas allowed.
  Lenient,
};

/// Reads UTF-8 JSON text into a JsonValue tree that keeps each number's text. A document is one
/// value followed by nothing but white space, nested at most 64 levels, with valid UTF-8 in its
/// strings.
///
/// Threading: stateless; any number of threads may read at once.
class JsonReader {
 public:
  static constexpr int MaxDepth = 64;

  /// Throws JsonError, whose message tells what is wrong and at which byte offset.
  static JsonValue Parse(std::string_view text, JsonReadMode mode = JsonReadMode::Strict);
};

}  // namespace aislewing
