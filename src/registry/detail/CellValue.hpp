#pragma once

#include <cstddef>
#include <cstdint>

namespace aislewing::registry::detail {

/// What a cell of the one-degree grid gives every point inside it, in one word that lookups read
/// with acquire: a zone; no zone (no polygon touches the cell's inside); no zone with nothing in
/// reach of the probes either, so that open sea costs one look-up; the ring test over all the
/// cell's polygons; not built yet; or the cell's block of parts, named by its offset in the
/// blocks' arena.
class CellValue {
 public:
  /// Not built yet, until a lookup first lands in the cell.
  constexpr CellValue() = default;

  static constexpr CellValue OfZone(std::int32_t zone) { return CellValue(zone); }
  static constexpr CellValue NoZone() { return CellValue(NoZoneWord); }
  static constexpr CellValue NothingInReach() { return CellValue(NothingInReachWord); }
  static constexpr CellValue RingTest() { return CellValue(RingTestWord); }
  static constexpr CellValue Unbuilt() { return CellValue(); }
  /// Offsets stay far below 2^31 (the blocks' arena is reserved at a bounded size).
  static constexpr CellValue Parts(std::size_t blockOffset) {
    return CellValue(FirstBlockWord - static_cast<std::int32_t>(blockOffset));
  }

  /// One zone holds every point of the cell.
  constexpr bool IsZone() const { return word_ >= 0; }
  constexpr std::int32_t Zone() const { return word_; }
  /// No point of the cell is in a zone (with or without one in reach of the probes).
  constexpr bool HoldsNothing() const { return word_ == NoZoneWord || word_ == NothingInReachWord; }
  constexpr bool HasParts() const { return word_ <= FirstBlockWord; }
  /// Where the cell's block of parts sits in the blocks' arena, when it has parts.
  constexpr std::size_t BlockOffset() const {
    return static_cast<std::size_t>(FirstBlockWord - word_);
  }

  constexpr bool operator==(const CellValue&) const = default;

 private:
  // Zones are 0 and up; the rest are the words below, and a block's offset counted down from
  // FirstBlockWord.
  static constexpr std::int32_t NoZoneWord = -1;
  static constexpr std::int32_t RingTestWord = -2;
  static constexpr std::int32_t NothingInReachWord = -3;
  static constexpr std::int32_t UnbuiltWord = -4;
  static constexpr std::int32_t FirstBlockWord = -5;

  explicit constexpr CellValue(std::int32_t word) : word_(word) {}

  std::int32_t word_ = UnbuiltWord;
};

}  // namespace aislewing::registry::detail
