#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace aislewing::host::detail {

/// Bounds the framing of a chunked body as its bytes arrive: each chunk-size line with its
/// extensions, then, after the last chunk's line, each trailer field and the trailers in all. The
/// parser takes a chunk-size line only once it has ended, and the trailers only all together, and
/// the body limit counts chunk data alone, so without these bounds a client could have any amount
/// held; and since the parser takes whatever ended lines a read brought in one go, the bounds are
/// kept here, on the bytes in the order they come, so that the answer is the same however they
/// arrive.
///
/// It follows the chunks as the parser does (a size line, that many bytes of data, the data's
/// line end, the next size line …), looking at each framing byte once and skipping the data. A
/// size that is not a number it can follow (the parser refuses such a line) breaks the framing
/// and ends its watch.
class ChunkFramingBound {
 public:
  ChunkFramingBound(std::size_t maxLineBytes, std::size_t maxTrailerBytes)
      : maxLine_(maxLineBytes), maxTrailers_(maxTrailerBytes) {}

  /// Whether the body's framing, `arrived` being its next bytes, keeps within the bounds so far.
  /// Bytes after the body's end (a next request) are not looked at.
  bool Admits(std::string_view arrived);
  /// A new body begins.
  void Restart();
  /// Whether the bytes so far reach the body's end: the last chunk and its trailers.
  bool ReachedEnd() const { return stage_ == Stage::Done; }
  /// Whether the bytes so far hold a size line the parser refuses: nothing after it is framing.
  bool Broken() const { return stage_ == Stage::Broken; }

 private:
  enum class Stage : std::uint8_t {
    SizeLine,  ///< a chunk-size line (or the line end after a chunk's data)
    Data,      ///< a chunk's data
    Trailers,  ///< the trailer fields after the last chunk's line
    Done,      ///< past the body's end
    Broken,    ///< past a size line that is not a size: not followed further
  };

  /// A line of the stage ended: goes on to what follows it.
  void EndLine();

  const std::size_t maxLine_;
  const std::size_t maxTrailers_;
  Stage stage_ = Stage::SizeLine;
  std::size_t line_ = 0;      ///< bytes of the line not yet ended, a last CR left out
  bool cr_ = false;           ///< the line's last byte so far is a CR
  bool afterData_ = false;    ///< the line is the one after a chunk's data
  bool sizeDone_ = false;     ///< the line's size digits have ended
  bool sizeValid_ = false;    ///< the line began with a hexadecimal size that fits
  std::uint64_t size_ = 0;    ///< the size read so far
  std::uint64_t data_ = 0;    ///< chunk data still to come
  std::size_t trailers_ = 0;  ///< bytes of the trailer fields ended so far, with their line ends
};

}  // namespace aislewing::host::detail
