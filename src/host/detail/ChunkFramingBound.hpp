#pragma once

#include <cstddef>
#include <string_view>

namespace aislewing::host::detail {

/// Bounds what the parser of a chunked body holds back while it waits for a line's end: the
/// chunk-size line with its extensions, then, after the last chunk's line, each trailer field and
/// the trailers in all. The parser takes a chunk-size line only once it has ended, and the
/// trailers only all together, and the body limit counts chunk data alone, so without these
/// bounds a client could have any amount held.
///
/// Fed the bytes the parser has not taken after each read, it looks at each byte once.
class ChunkFramingBound {
 public:
  ChunkFramingBound(std::size_t maxLineBytes, std::size_t maxTrailerBytes)
      : maxLine_(maxLineBytes), maxTrailers_(maxTrailerBytes) {}

  /// Whether `pending`, the bytes from where the parser stopped, keeps within the bounds. Between
  /// two calls `pending` may only grow at its end: after the parser took bytes, Restart first.
  bool Admits(std::string_view pending);
  /// The parser took bytes (or a new body begins): the bytes held back start afresh.
  void Restart();

 private:
  const std::size_t maxLine_;
  const std::size_t maxTrailers_;
  std::size_t checked_ = 0;        ///< bytes of `pending` looked at
  std::size_t lineStart_ = 0;      ///< where the line not yet ended begins
  bool sizeLineEnded_ = false;     ///< the last chunk's line has ended: the trailers follow
  std::size_t trailersStart_ = 0;  ///< where the trailers begin, once sizeLineEnded_
};

}  // namespace aislewing::host::detail
