/*
 * Parses a compiled TZif file into parallel tables and answers which local-time type holds at an
 * instant. ByteCursor bounds every read, ReadHeader checks the counts, and Parse consumes the
 * sections strictly in file order, since each one starts where the last ended. The checks made
 * there are what let At and Interval index the tables without checking again.
 */
#include "registry/TzifZone.hpp"

#include <algorithm>
#include <limits>

#include "common/Gzip.hpp"
#include "registry/DataErrors.hpp"

namespace aislewing::registry {

namespace {

/// Big-endian reads over the file's bytes; running out fails as end of data.
struct ByteCursor {
  std::string_view Data;
  std::size_t Pos = 0;

  std::size_t Remaining() const { return Data.size() - Pos; }
  std::string_view Take(std::size_t n) {
    // Compares with what is left instead of adding n to Pos, a sum that could wrap for a huge n.
    if (n > Remaining()) throw EndOfDataError();
    const std::string_view bytes = Data.substr(Pos, n);
    Pos += n;
    return bytes;
  }
  std::uint64_t Unsigned(std::size_t n) {
    std::uint64_t value = 0;
    // Bytes 01 02 give 1 * 256 + 2 = 258. The cast keeps a byte of 0x80 or more from being
    // sign-extended over the higher bits.
    for (const char c : Take(n)) value = (value << 8) | static_cast<std::uint8_t>(c);
    return value;
  }
  std::uint8_t Byte() { return static_cast<std::uint8_t>(Take(1)[0]); }
};

struct Header {
  char Version = 0;
  std::uint64_t IsUtCount, IsStdCount, LeapCount, TimeCount, TypeCount, CharCount;

  /// Bytes of the data block that follows, with `timeSize`-byte transition times.
  std::uint64_t DataSize(std::uint64_t timeSize) const {
    // The counts are 32-bit values held in 64 bits, so the sum can't overflow. With 4-byte times,
    // 2 transitions, 1 type, 4 name bytes and nothing else, it is 8 + 2 + 6 + 4 = 20.
    return TimeCount * timeSize + TimeCount + TypeCount * 6 + CharCount +
           LeapCount * (timeSize + 4) + IsStdCount + IsUtCount;
  }
};

Header ReadHeader(ByteCursor& in) {
  if (in.Take(4) != "TZif") throw InvalidDataError("Not a TZif zone file (bad magic).");
  Header h;
  h.Version = static_cast<char>(in.Byte());
  in.Take(15);
  h.IsUtCount = in.Unsigned(4);
  h.IsStdCount = in.Unsigned(4);
  h.LeapCount = in.Unsigned(4);
  h.TimeCount = in.Unsigned(4);
  h.TypeCount = in.Unsigned(4);
  h.CharCount = in.Unsigned(4);
  // At least one type must exist because At falls back to type 0, and a transition names its type
  // in one byte, hence the limit of 256.
  if (h.TypeCount == 0 || h.TypeCount > 256 || h.CharCount == 0 ||
      (h.IsUtCount != 0 && h.IsUtCount != h.TypeCount) ||
      (h.IsStdCount != 0 && h.IsStdCount != h.TypeCount)) {
    throw InvalidDataError("Bad TZif header counts.");
  }
  return h;
}

}  // namespace

TzifZone TzifZone::Parse(std::string_view bytes) {
  ByteCursor in{bytes};
  Header header = ReadHeader(in);
  std::uint64_t timeSize = 4;
  if (header.Version != 0) {
    if (header.Version < '2') throw InvalidDataError("Bad TZif version.");
    // Version 2 and later repeat the data with 64-bit times after the version 1 block.
    const std::uint64_t skip = header.DataSize(4);
    if (skip > in.Remaining()) throw EndOfDataError();
    in.Take(skip);
    // The second header replaces the first, so the counts used from here on belong to the 64-bit
    // block.
    header = ReadHeader(in);
    timeSize = 8;
  }
  // Has to precede the reserve calls, or a short file claiming billions of transitions would get
  // memory for them.
  if (header.DataSize(timeSize) > in.Remaining()) throw EndOfDataError();

  TzifZone zone;
  zone.transitions_.reserve(header.TimeCount);
  for (std::uint64_t i = 0; i < header.TimeCount; ++i) {
    std::uint64_t raw = in.Unsigned(timeSize);
    // Sign-extends 32-bit times: 0xFFFFFFFF becomes -1, one second before 1970, instead of
    // 4294967295.
    if (timeSize == 4) raw = static_cast<std::uint64_t>(static_cast<std::int32_t>(raw));
    const auto time = static_cast<std::int64_t>(raw);
    // The binary search in At needs this order; equal times are refused too.
    if (!zone.transitions_.empty() && time <= zone.transitions_.back()) {
      throw InvalidDataError("TZif transitions aren't in ascending order.");
    }
    zone.transitions_.push_back(time);
  }
  zone.transitionTypes_.reserve(header.TimeCount);
  for (std::uint64_t i = 0; i < header.TimeCount; ++i) {
    const std::uint8_t type = in.Byte();
    if (type >= header.TypeCount) throw InvalidDataError("A TZif transition names a bad type.");
    zone.transitionTypes_.push_back(type);
  }
  std::vector<std::uint8_t> nameIndexes;
  for (std::uint64_t i = 0; i < header.TypeCount; ++i) {
    LocalTimeType type;
    const auto offset = static_cast<std::int32_t>(static_cast<std::uint32_t>(in.Unsigned(4)));
    // The one 32-bit value whose negation doesn't fit in 32 bits.
    if (offset == std::numeric_limits<std::int32_t>::min()) {
      throw InvalidDataError("Bad TZif offset.");
    }
    type.OffsetSeconds = offset;
    const std::uint8_t isDst = in.Byte();
    if (isDst > 1) throw InvalidDataError("Bad TZif daylight-saving flag.");
    type.IsDst = isDst == 1;
    nameIndexes.push_back(in.Byte());
    zone.types_.push_back(type);
  }
  zone.names_.assign(in.Take(header.CharCount));
  for (std::size_t i = 0; i < zone.types_.size(); ++i) {
    const std::size_t start = nameIndexes[i];
    // With names "LMT\0CET\0" and start 4, end is 7 and the length 3. A start past the text finds
    // nothing and is refused below.
    const std::size_t end = zone.names_.find('\0', start);
    if (start >= zone.names_.size() || end == std::string::npos) {
      throw InvalidDataError("Bad TZif abbreviation index.");
    }
    // Positions are stored rather than views, so they remain right when the zone is moved.
    zone.types_[i].NameStart = static_cast<std::uint32_t>(start);
    zone.types_[i].NameLength = static_cast<std::uint32_t>(end - start);
  }
  // Leap-second records and the standard/UT indicators don't change local time.
  in.Take(header.LeapCount * (timeSize + 4) + header.IsStdCount + header.IsUtCount);

  if (timeSize == 8) {
    if (in.Byte() != '\n') throw InvalidDataError("Bad TZif footer.");
    const std::string_view rest = in.Data.substr(in.Pos);
    const std::size_t newline = rest.find('\n');
    if (newline == std::string_view::npos) throw EndOfDataError();
    const std::string_view text = rest.substr(0, newline);
    // An empty footer leaves footer_ unset, and At then keeps the last transition's type for later
    // instants.
    if (!text.empty()) {
      zone.footer_ = PosixTzRule::Parse(text);
      if (!zone.footer_) throw InvalidDataError("Bad TZif footer rule.");
    }
  }
  return zone;
}

ZoneInterval TzifZone::At(std::int64_t unixSeconds) const {
  if (transitions_.empty()) return footer_ ? footer_->At(unixSeconds) : Interval(0);
  // Finds the first transition later than the instant, so the one before it is in force. With
  // transitions at 100 and 200, 99 gets type 0, 100 and 199 get the first transition's type, and
  // 200 goes to the footer if there is one.
  const auto after = std::upper_bound(transitions_.begin(), transitions_.end(), unixSeconds);
  if (after == transitions_.begin()) return Interval(0);
  if (after == transitions_.end() && footer_) return footer_->At(unixSeconds);
  return Interval(transitionTypes_[after - transitions_.begin() - 1]);
}

}  // namespace aislewing::registry
