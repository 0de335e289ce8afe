/*
 * Holds places in one vector and indexes them by id and by one-degree grid cell. Both indexes are
 * filled in the constructor and store positions in that vector, so its order must not change
 * afterwards. CellsNear turns a radius into cell keys, packed by the same KeyOf as the grid's own.
 */
#include "pois/PoiDatabase.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numbers>

#include "pois/detail/Saturate.hpp"

namespace aislewing::pois {
namespace {

// Column in the high half, row in the low. The cast to 32 bits keeps a negative row's sign bits
// out of the column: row -1, column 2 gives 0x00000002FFFFFFFF.
std::uint64_t KeyOf(std::int64_t row, std::int64_t column) {
  return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(column)) << 32) |
         static_cast<std::uint32_t>(row);
}

}  // namespace

PoiDatabase::PoiDatabase(std::vector<Poi> pois) : pois_(std::move(pois)) {
  byId_.reserve(pois_.size());
  for (std::uint32_t i = 0; i < pois_.size(); ++i) {
    // For a repeated id the last place wins here, while the grid lists each of them.
    byId_.insert_or_assign(pois_[i].Id, i);
    grid_[CellKey(pois_[i].Lat, pois_[i].Lon)].push_back(i);
  }
}

std::uint64_t PoiDatabase::CellKey(double lat, double lon) {
  return KeyOf(detail::SaturateToInt32(std::floor(lat)), detail::SaturateToInt32(std::floor(lon)));
}

std::vector<std::uint64_t> PoiDatabase::CellsNear(double lat, double lon, double km) {
  const std::int64_t centreRow = detail::SaturateToInt32(std::floor(lat));
  const std::int64_t centreColumn = detail::SaturateToInt32(std::floor(lon));
  const std::int64_t rows = detail::SaturateToInt32(std::ceil(km / KmPerDegree));
  // Degrees of longitude shrink with the cosine, so at latitude 60 the same distance spans twice
  // the columns. The floor of 0.05 keeps the divisor above zero at the poles.
  const double cosine = std::max(0.05, std::cos(lat * std::numbers::pi / 180));
  const std::int64_t columns = std::clamp<std::int64_t>(
      detail::SaturateToInt32(std::ceil(km / (cosine * KmPerDegree))), 0, MaxColumns);
  std::vector<std::uint64_t> cells;
  const std::int64_t firstRow = std::max<std::int64_t>(-90, centreRow - rows);
  const std::int64_t lastRow = std::min<std::int64_t>(89, centreRow + rows);
  // Columns wrap round the date line; only a search wider than the globe meets a column twice,
  // and then only within one row.
  const bool wide = 2 * columns + 1 > 360;
  for (std::int64_t row = firstRow; row <= lastRow; ++row) {
    std::array<bool, 360> seen{};
    for (std::int64_t c = centreColumn - columns; c <= centreColumn + columns; ++c) {
      // Wraps into -180 to 179: 180 becomes -180 and -181 becomes 179. The inner + 360 is needed
      // because % keeps a negative sign.
      const std::int64_t column = ((c + 180) % 360 + 360) % 360 - 180;
      if (wide) {
        auto& visited = seen[static_cast<std::size_t>(column + 180)];
        if (visited) continue;
        visited = true;
      }
      cells.push_back(KeyOf(row, column));
    }
  }
  return cells;
}

std::vector<const Poi*> PoiDatabase::Near(double lat, double lon, double km) const {
  std::vector<const Poi*> found;
  Near(lat, lon, km, [&](const Poi& poi) {
    found.push_back(&poi);
    return true;
  });
  return found;
}

const Poi* PoiDatabase::Find(std::string_view id) const {
  auto found = byId_.find(id);
  return found == byId_.end() ? nullptr : &pois_[found->second];
}

}  // namespace aislewing::pois
