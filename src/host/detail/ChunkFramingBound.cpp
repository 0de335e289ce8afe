#include "host/detail/ChunkFramingBound.hpp"

namespace aislewing::host::detail {

bool ChunkFramingBound::Admits(std::string_view pending) {
  while (true) {
    const auto end = pending.find('\n', checked_);
    const std::size_t stop = end == std::string_view::npos ? pending.size() : end;
    // A line's length leaves out the CR before its LF.
    std::size_t length = stop - lineStart_;
    if (length > 0 && pending[stop - 1] == '\r') --length;
    if (length > maxLine_) return false;
    if (sizeLineEnded_ && stop - trailersStart_ > maxTrailers_) return false;
    if (end == std::string_view::npos) {
      checked_ = pending.size();
      return true;
    }
    // An empty line first is the end of the chunk data before (the parser keeps that CRLF with
    // the next line); the first line that is not empty is the chunk-size line, and a chunk-size
    // line held back after its end is the last one's.
    if (!sizeLineEnded_ && length > 0) {
      sizeLineEnded_ = true;
      trailersStart_ = end + 1;
    }
    lineStart_ = end + 1;
    checked_ = end + 1;
  }
}

void ChunkFramingBound::Restart() {
  checked_ = 0;
  lineStart_ = 0;
  sizeLineEnded_ = false;
  trailersStart_ = 0;
}

}  // namespace aislewing::host::detail
