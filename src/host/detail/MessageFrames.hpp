#pragma once

// The websocket frames of one outgoing text message.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace aislewing::host::detail {

/// The websocket frames of one outgoing text message, as the server writes them: unmasked, cut
/// into fragments of FragmentBytes (a text frame, then continuation frames, the last one final).
/// Only the headers are held; the payload stays in the message.
class MessageFrames {
 public:
  static constexpr std::size_t FragmentBytes = 4096;
  static constexpr std::size_t MaxHeaderBytes = 10;

  explicit MessageFrames(std::string_view message) : message_(message) {}

  /// Frames the message takes (one for an empty message).
  std::size_t Count() const {
    return message_.empty() ? 1 : (message_.size() + FragmentBytes - 1) / FragmentBytes;
  }
  /// Bytes on the wire, headers included.
  std::size_t WireBytes() const {
    std::size_t total = message_.size();
    for (std::size_t i = 0; i < Count(); ++i) total += HeaderSize(PayloadOf(i).size());
    return total;
  }
  /// Frame i's payload.
  std::string_view PayloadOf(std::size_t i) const {
    return message_.substr(i * FragmentBytes, FragmentBytes);
  }
  /// Writes frame i's header to `out` (MaxHeaderBytes at least); returns its size.
  std::size_t Header(std::size_t i, std::uint8_t* out) const {
    const std::size_t size = PayloadOf(i).size();
    const bool last = i + 1 == Count();
    out[0] = static_cast<std::uint8_t>((last ? 0x80 : 0x00) | (i == 0 ? 0x01 : 0x00));
    if (size < 126) {
      out[1] = static_cast<std::uint8_t>(size);
      return 2;
    }
    if (size <= 0xFFFF) {
      out[1] = 126;
      out[2] = static_cast<std::uint8_t>(size >> 8);
      out[3] = static_cast<std::uint8_t>(size);
      return 4;
    }
    out[1] = 127;
    for (int k = 0; k < 8; ++k) {
      out[2 + k] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(size) >> (56 - 8 * k));
    }
    return 10;
  }

  /// Size of a whole frame (header and payload) from its first bytes, as far as `available`
  /// bytes tell; 0 when they are too few to say.
  static std::size_t FrameSize(const std::uint8_t* bytes, std::size_t available) {
    if (available < 2) return 0;
    const std::size_t mask = (bytes[1] & 0x80) != 0 ? 4 : 0;
    const std::size_t code = bytes[1] & 0x7F;
    if (code < 126) return 2 + mask + code;
    const std::size_t lengthBytes = code == 126 ? 2 : 8;
    if (available < 2 + lengthBytes) return 0;
    std::uint64_t length = 0;
    for (std::size_t k = 0; k < lengthBytes; ++k) length = (length << 8) | bytes[2 + k];
    return 2 + lengthBytes + mask + static_cast<std::size_t>(length);
  }

 private:
  static std::size_t HeaderSize(std::size_t size) {
    return size < 126 ? 2 : size <= 0xFFFF ? 4 : 10;
  }

  std::string_view message_;
};

}  // namespace aislewing::host::detail
