#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pois/Poi.hpp"

namespace aislewing::pois {

/// Places indexed by id and by a grid of one-degree cells, immutable once built.
///
/// Threading: none needed; a built database may be read from any thread.
class PoiDatabase {
 public:
  /// The longitude span searched on each side never exceeds this many columns.
  static constexpr std::int64_t MaxColumns = 180;
  static constexpr double KmPerDegree = 111;

  /// Builds the indexes; of places sharing an id the later one is found by id, while each stays in
  /// its grid cell.
  explicit PoiDatabase(std::vector<Poi> pois);

  /// The cell of a position: column ⌊lon⌋ in the high 32 bits, row ⌊lat⌋ in the low, each
  /// converted to a 32-bit integer with saturation at both ends (NaN gives 0).
  static std::uint64_t CellKey(double lat, double lon);

  /// Calls `visit` with every place of every grid cell that can lie within `km` of the position
  /// (rows ascending, then columns ascending, each cell once, places in input order) until it
  /// returns false. Distances are not checked: callers measure them.
  template <typename Visit>
  void Near(double lat, double lon, double km, Visit&& visit) const {
    for (std::uint64_t key : CellsNear(lat, lon, km)) {
      auto found = grid_.find(key);
      if (found == grid_.end()) continue;
      for (std::uint32_t index : found->second) {
        if (!visit(pois_[index])) return;
      }
    }
  }
  /// The places Near visits, as a list.
  std::vector<const Poi*> Near(double lat, double lon, double km) const;
  /// The cells Near searches, in search order.
  static std::vector<std::uint64_t> CellsNear(double lat, double lon, double km);

  /// The place with that id (ordinal comparison), or nullptr.
  const Poi* Find(std::string_view id) const;
  const std::vector<Poi>& All() const { return pois_; }

 private:
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const {
      return std::hash<std::string_view>{}(text);
    }
  };

  std::vector<Poi> pois_;
  std::unordered_map<std::string, std::uint32_t, TextHash, std::equal_to<>> byId_;
  std::unordered_map<std::uint64_t, std::vector<std::uint32_t>> grid_;
};

}  // namespace aislewing::pois
