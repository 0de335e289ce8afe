#include "host/detail/ChunkFramingBound.hpp"

#include <algorithm>
#include <limits>

#include "common/Text.hpp"

namespace aislewing::host::detail {

bool ChunkFramingBound::Admits(std::string_view arrived) {
  std::size_t at = 0;
  while (at < arrived.size() && stage_ != Stage::Done && stage_ != Stage::Broken) {
    if (stage_ == Stage::Data) {
      const auto skipped =
          static_cast<std::size_t>(std::min<std::uint64_t>(data_, arrived.size() - at));
      at += skipped;
      data_ -= skipped;
      if (data_ == 0) {
        stage_ = Stage::SizeLine;
        afterData_ = true;
      }
      continue;
    }
    const char c = arrived[at++];
    // A line ends with CR LF, as the parser takes it (a bare LF is part of the line), and its
    // length leaves out that CR.
    if (c == '\n' && cr_) {
      EndLine();
      continue;
    }
    if (cr_) ++line_;
    cr_ = c == '\r';
    if (stage_ == Stage::SizeLine && !sizeDone_) {
      const int digit = Text::HexValue(c);
      if (digit < 0) {
        sizeDone_ = true;
      } else if (size_ > (std::numeric_limits<std::uint64_t>::max() >> 4)) {
        sizeValid_ = false;
        sizeDone_ = true;
      } else {
        size_ = size_ << 4 | static_cast<std::uint64_t>(digit);
        sizeValid_ = line_ == 0 || sizeValid_;
      }
    }
    if (!cr_) ++line_;
    if (line_ > maxLine_) return false;
    if (stage_ == Stage::Trailers && trailers_ + line_ > maxTrailers_) return false;
  }
  return true;
}

void ChunkFramingBound::EndLine() {
  const std::size_t length = line_;
  const bool sized = sizeValid_;
  const std::uint64_t size = size_;
  line_ = 0;
  cr_ = false;
  sizeDone_ = false;
  sizeValid_ = false;
  size_ = 0;
  if (stage_ == Stage::Trailers) {
    // An empty line ends the trailers, and the body; a field counts with its line end.
    if (length == 0) stage_ = Stage::Done;
    trailers_ += length + 2;
    return;
  }
  // The line end after a chunk's data comes before the next size line.
  if (afterData_ && length == 0) {
    afterData_ = false;
    return;
  }
  afterData_ = false;
  if (!sized) {
    // Not a size the parser takes: it refuses the line, so nothing after it is framing.
    stage_ = Stage::Broken;
  } else if (size == 0) {
    stage_ = Stage::Trailers;
  } else {
    stage_ = Stage::Data;
    data_ = size;
  }
}

void ChunkFramingBound::Restart() {
  stage_ = Stage::SizeLine;
  line_ = 0;
  cr_ = false;
  afterData_ = false;
  sizeDone_ = false;
  sizeValid_ = false;
  size_ = 0;
  data_ = 0;
  trailers_ = 0;
}

}  // namespace aislewing::host::detail
