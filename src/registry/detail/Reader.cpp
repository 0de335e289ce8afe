/*
 * Decodes varints, counts and strings from a window of bytes between pos_ and end_. When the
 * window is empty, Refill replaces it with the next chunk from the fill callback, or throws if
 * there is none. A reader over memory has no callback, so its window is the whole input and
 * running out ends the data at once.
 */
#include "registry/detail/Reader.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "common/Text.hpp"
#include "registry/DataErrors.hpp"

namespace aislewing::registry::detail {

Reader::Reader(Fill fill, std::uint64_t maxBytes, std::size_t bufferBytes)
    : fill_(std::move(fill)), maxBytes_(maxBytes), buffer_(bufferBytes) {}

Reader::Reader(std::string_view data)
    : maxBytes_(data.size()),
      taken_(data.size()),
      pos_(data.data()),
      end_(data.data() + data.size()) {}

void Reader::Refill() {
  if (!fill_) throw EndOfDataError();
  const std::size_t got = fill_(buffer_.data(), buffer_.size());
  if (got == 0) throw EndOfDataError();
  taken_ += got;
  // Checked before the window moves, so no byte of the chunk that crosses the limit is handed out;
  // exactly maxBytes_ bytes still pass.
  if (taken_ > maxBytes_) {
    throw InvalidDataError(fmt::format("The data inflates past {} bytes.", maxBytes_));
  }
  pos_ = buffer_.data();
  end_ = pos_ + got;
}

// Goes through ReadByte, so a varint may straddle two chunks: 0x96 0x01 gives 22 + (1 << 7) = 150.
std::uint32_t Reader::ReadVarintSlow() {
  std::uint32_t value = 0;
  for (int i = 0; i < 5; ++i) {
    const std::uint8_t byte = ReadByte();
    value |= static_cast<std::uint32_t>(byte & 0x7F) << (7 * i);
    if ((byte & 0x80) == 0) return value;
  }
  TooLong();
}

std::uint32_t Reader::TooLong() {
  throw InvalidDataError("Varint too long.");
}

std::int32_t Reader::ReadCount() {
  const std::uint32_t value = ReadVarint();
  if (value > 0x7FFFFFFFu) throw ArithmeticOverflowError();
  return static_cast<std::int32_t>(value);
}

void Reader::ReadBytes(std::size_t size, std::string& out) {
  while (size > 0) {
    if (pos_ == end_) Refill();
    const std::size_t n = std::min(size, static_cast<std::size_t>(end_ - pos_));
    out.append(pos_, n);
    pos_ += n;
    size -= n;
  }
}

std::string Reader::ReadString() {
  const std::int32_t length = ReadCount();
  if (static_cast<std::size_t>(length) > MaxStringBytes) throw InvalidDataError("String too long.");
  std::string bytes;
  ReadBytes(static_cast<std::size_t>(length), bytes);
  if (Text::IsValidUtf8(bytes)) return bytes;
  return Text::SanitizeUtf8(bytes);
}

}  // namespace aislewing::registry::detail
