#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace aislewing::registry::detail {

/// Sequential reader of the decompressed bytes of a reference-data file: bytes, LEB128 varints and
/// length-prefixed UTF-8 strings. Reads through its own buffer, filled on demand by `fill`, and
/// stops with an "invalid data" failure once more than `maxBytes` bytes have been taken in, so a
/// small hostile file can't make us inflate without end.
class Reader {
 public:
  /// Fills up to `size` bytes at `data`; returns 0 at the end of the data.
  using Fill = std::function<std::size_t(char* data, std::size_t size)>;

  static constexpr std::size_t MaxStringBytes = 4096;

  Reader(Fill fill, std::uint64_t maxBytes, std::size_t bufferBytes = 64 * 1024);
  /// Reads from memory; `data` must outlive the reader.
  explicit Reader(std::string_view data);

  std::uint8_t ReadByte() {
    if (pos_ == end_) Refill();
    return static_cast<std::uint8_t>(*pos_++);
  }
  /// Unsigned LEB128 of at most five bytes into 32 bits (bits beyond 32 are dropped).
  std::uint32_t ReadVarint() {
    // With five bytes at hand no refill can be needed: the loop runs on the buffer alone.
    if (end_ - pos_ < 5) return ReadVarintSlow();
    std::uint32_t value = 0;
    for (int i = 0; i < 5; ++i) {
      const auto byte = static_cast<std::uint8_t>(*pos_++);
      value |= static_cast<std::uint32_t>(byte & 0x7F) << (7 * i);
      if ((byte & 0x80) == 0) return value;
    }
    return TooLong();
  }
  /// A varint used as a count, length, scale or index: must be below 2^31.
  std::int32_t ReadCount();
  /// A varint byte length (at most 4096) and that many bytes of UTF-8; invalid sequences become
  /// U+FFFD.
  std::string ReadString();
  /// Exactly `size` raw bytes, appended to `out` piece by piece (no reservation from `size`).
  void ReadBytes(std::size_t size, std::string& out);

  /// Bytes taken in so far.
  std::uint64_t Consumed() const { return taken_ - static_cast<std::uint64_t>(end_ - pos_); }

 private:
  void Refill();
  std::uint32_t ReadVarintSlow();
  [[noreturn]] static std::uint32_t TooLong();

  Fill fill_;
  std::uint64_t maxBytes_ = 0;
  std::uint64_t taken_ = 0;
  std::vector<char> buffer_;
  const char* pos_ = nullptr;
  const char* end_ = nullptr;
};

/// Zigzag decoding in unsigned arithmetic: 0, 1, 2, 3, 4 become 0, -1, 1, -2, 2.
inline std::int32_t ZigzagDecode(std::uint32_t value) {
  return static_cast<std::int32_t>((value >> 1) ^ (0u - (value & 1u)));
}
/// Zigzag encoding, the inverse of ZigzagDecode.
inline std::uint32_t ZigzagEncode(std::int32_t value) {
  const auto u = static_cast<std::uint32_t>(value);
  return (u << 1) ^ (0u - (u >> 31));
}
inline void AppendVarint(std::string& out, std::uint32_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7F) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}
inline void AppendString(std::string& out, std::string_view text) {
  AppendVarint(out, static_cast<std::uint32_t>(text.size()));
  out.append(text);
}

/// A double converted to a 32-bit integer with saturation: NaN becomes 0, values beyond the range
/// become its nearest end.
inline std::int32_t SaturateToInt32(double value) {
  if (value != value) return 0;
  if (value >= 2147483647.0) return 2147483647;
  if (value <= -2147483648.0) return -2147483647 - 1;
  return static_cast<std::int32_t>(value);
}

}  // namespace aislewing::registry::detail
