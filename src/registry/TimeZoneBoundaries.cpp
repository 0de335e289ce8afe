#include "registry/TimeZoneBoundaries.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <fstream>
#include <istream>
#include <numbers>
#include <string_view>

#include "common/Gzip.hpp"
#include "registry/DataErrors.hpp"
#include "registry/detail/BoundaryPolygons.hpp"
#include "registry/detail/BoundaryScratch.hpp"
#include "registry/detail/CellIndex.hpp"
#include "registry/detail/Reader.hpp"

namespace aislewing::registry {

namespace {

constexpr std::size_t ReserveCap = 4096;

/// Counts items against the vertex cap of the limits.
class Budget {
 public:
  explicit Budget(std::uint64_t max) : max_(max) {}
  void Take(std::uint64_t count) {
    if (count > max_ - used_) {
      throw InvalidDataError(fmt::format(
          "The boundary file holds more than {} zones, polygons, rings and points.", max_));
    }
    used_ += count;
  }

 private:
  std::uint64_t max_;
  std::uint64_t used_ = 0;
};

/// How far the probes around a point reach, in degrees, with a margin well above rounding.
constexpr double ProbeReach = 0.0061;

}  // namespace

TimeZoneBoundaries::TimeZoneBoundaries(std::string release, std::int32_t scale,
                                       std::vector<std::string> zones,
                                       std::vector<Polygon> polygons, const BoundaryLimits& limits)
    : release_(std::move(release)),
      scale_(scale),
      zones_(std::move(zones)),
      polygons_(std::make_unique<detail::BoundaryPolygons>()) {
  if (scale_ < 1) throw InvalidDataError("Bad coordinate scale.");
  for (std::size_t i = 0; i < polygons.size(); ++i) {
    const std::int32_t zone = polygons[i].Zone;
    if (zone < 0 || static_cast<std::size_t>(zone) >= zones_.size()) {
      throw InvalidDataError(
          fmt::format("Polygon {} names zone {} of {}.", i, zone, zones_.size()));
    }
  }
  std::size_t stored = 0;
  for (const Polygon& polygon : polygons) {
    polygons_->AddPolygon(polygon.Zone);
    for (const auto& ring : polygon.Rings) {
      const std::size_t n = ring.size() / 2;
      detail::BoundaryPolygons::CheckRoom(stored, n);
      polygons_->AddRing(n);
      if (n == 0) continue;
      stored += n + 1;
      for (std::size_t k = 0; k < n; ++k) polygons_->AddPoint(ring[2 * k], ring[2 * k + 1]);
      polygons_->EndRing();
    }
  }
  BuildIndex(limits);
}

TimeZoneBoundaries::TimeZoneBoundaries(TimeZoneBoundaries&&) noexcept = default;
TimeZoneBoundaries& TimeZoneBoundaries::operator=(TimeZoneBoundaries&&) noexcept = default;
TimeZoneBoundaries::~TimeZoneBoundaries() = default;

std::size_t TimeZoneBoundaries::PolygonCount() const {
  return polygons_->Count();
}

Polygon TimeZoneBoundaries::PolygonAt(std::size_t index) const {
  return polygons_->PolygonAt(index);
}

std::size_t TimeZoneBoundaries::VertexCount() const {
  return polygons_->VertexCount();
}

std::size_t TimeZoneBoundaries::MemoryBytes() const {
  std::size_t bytes = sizeof(*this) + release_.capacity();
  for (const std::string& zone : zones_) bytes += sizeof(zone) + zone.capacity();
  return bytes + polygons_->MemoryBytes() + cells_->MemoryBytes();
}

void TimeZoneBoundaries::BuildIndex(const BoundaryLimits& limits) {
  polygons_->Close();
  cells_ = std::make_unique<detail::CellIndex>(*polygons_, scale_, limits.MaxGridEntries);
  // Room for what lookups build: cells' parts are laid out from polygons' bands, so both or
  // neither. Without it every cell keeps the ring test over its polygons, over every edge.
  const std::uint64_t words = polygons_->BandWords() + cells_->BlockWords();
  const bool room =
      words <= limits.MaxReservedBytes / sizeof(std::uint32_t) && polygons_->ReserveBands();
  if (room && !cells_->ReserveBlocks()) polygons_->ReleaseBands();
  polygons_->Pack();
}

TimeZoneBoundaries TimeZoneBoundaries::Load(const std::filesystem::path& path,
                                            const BoundaryLimits& limits) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    throw std::filesystem::filesystem_error("Can't open the time-zone boundary file", path,
                                            std::error_code(errno, std::generic_category()));
  }
  return Read(file, limits);
}

TimeZoneBoundaries TimeZoneBoundaries::Read(std::istream& stream, const BoundaryLimits& limits) {
  // A first pass checks the file and counts its points, keeping the bytes it inflates, so that
  // the second reads them from memory and the store is allocated once at its exact size, every
  // page of it written once: growing and copying it costs more than a second pass in memory.
  // The second pass reads the same bytes the first took in, so it ends as the first did.
  // The kept bytes sit in blocks on large pages: growing one buffer would copy them and fault
  // in every small page of each copy.
  // Blocks double from 64 KiB up to 16 MiB, so that small files stay small.
  constexpr std::size_t FirstInflatedBlock = std::size_t{64} << 10;
  constexpr std::size_t LargestInflatedBlock = std::size_t{16} << 20;
  std::vector<detail::ScratchVector<char>> inflated;
  StoreCounts counts;
  {
    GzipReader gzip(stream);
    detail::Reader checking(
        [&](char* data, std::size_t size) {
          const std::size_t got = gzip.Read(data, size);
          for (std::size_t copied = 0; copied < got;) {
            if (inflated.empty() || inflated.back().size() == inflated.back().capacity()) {
              const std::size_t bytes =
                  inflated.empty() ? FirstInflatedBlock
                                   : std::min(2 * inflated.back().capacity(), LargestInflatedBlock);
              detail::ScratchVector<char>& fresh = inflated.emplace_back();
              fresh.reserve(bytes);
              detail::AdviseHugePages(fresh.data(), fresh.capacity());
            }
            detail::ScratchVector<char>& block = inflated.back();
            const std::size_t n = std::min(got - copied, block.capacity() - block.size());
            block.insert(block.end(), data + copied, data + copied + n);
            copied += n;
          }
          return got;
        },
        limits.MaxBytes);
    counts = Parse(checking, limits, nullptr);
  }
  // Every table filled while reading is allocated once at its size: one grown by doubling
  // would leave the blocks it outgrew behind, free but still held by the process.
  TimeZoneBoundaries b;
  b.polygons_ = std::make_unique<detail::BoundaryPolygons>();
  b.polygons_->Reserve(counts.Points, counts.Rings, counts.Polygons);
  {
    std::size_t block = 0, offset = 0;
    detail::Reader reader(
        [&](char* data, std::size_t size) -> std::size_t {
          if (block == inflated.size()) return 0;
          const detail::ScratchVector<char>& from = inflated[block];
          const std::size_t n = std::min(size, from.size() - offset);
          std::copy_n(from.data() + offset, n, data);
          offset += n;
          if (offset == from.size()) {
            ++block;
            offset = 0;
          }
          return n;
        },
        limits.MaxBytes);
    Parse(reader, limits, &b);
  }
  inflated = {};
  b.BuildIndex(limits);
  return b;
}

TimeZoneBoundaries::StoreCounts TimeZoneBoundaries::Parse(detail::Reader& reader,
                                                          const BoundaryLimits& limits,
                                                          TimeZoneBoundaries* into) {
  std::array<char, 4> magic{};
  for (char& c : magic) c = static_cast<char>(reader.ReadByte());
  if (std::string_view(magic.data(), magic.size()) != "AWTZ") {
    throw InvalidDataError("Not a time-zone boundary file (bad magic).");
  }
  const int version = reader.ReadByte();
  if (version != FormatVersion) {
    throw InvalidDataError(fmt::format(
        "Boundary format version {} isn't supported (this reads {}).", version, FormatVersion));
  }
  std::string release = reader.ReadString();
  const std::int32_t scale = reader.ReadCount();
  if (scale < 1) throw InvalidDataError("Bad coordinate scale.");

  Budget budget(limits.MaxVertices);
  const std::int32_t zoneCount = reader.ReadCount();
  budget.Take(static_cast<std::uint64_t>(zoneCount));
  if (into != nullptr) {
    into->release_ = std::move(release);
    into->scale_ = scale;
    into->zones_.reserve(std::min<std::size_t>(zoneCount, ReserveCap));
  }
  for (std::int32_t i = 0; i < zoneCount; ++i) {
    std::string zone = reader.ReadString();
    if (into != nullptr) into->zones_.push_back(std::move(zone));
  }

  // Points go straight into the compact store as they are read: no per-ring containers. Every
  // store step tests `into` itself, so that the compiler can make the first pass a copy of this
  // that only counts.
  std::size_t stored = 0;
  std::size_t rings = 0;
  const std::int32_t polygonCount = reader.ReadCount();
  budget.Take(static_cast<std::uint64_t>(polygonCount));
  for (std::int32_t i = 0; i < polygonCount; ++i) {
    const std::int32_t zone = reader.ReadCount();
    if (zone >= zoneCount) {
      throw InvalidDataError(fmt::format("Polygon {} names zone {} of {}.", i, zone, zoneCount));
    }
    const std::int32_t ringCount = reader.ReadCount();
    budget.Take(static_cast<std::uint64_t>(ringCount));
    if (into != nullptr) into->polygons_->AddPolygon(zone);
    for (std::int32_t r = 0; r < ringCount; ++r) {
      const std::int32_t pointCount = reader.ReadCount();
      budget.Take(static_cast<std::uint64_t>(pointCount));
      if (into != nullptr) into->polygons_->AddRing(static_cast<std::size_t>(pointCount));
      if (pointCount == 0) continue;
      // The ring's closing copy of its last point.
      ++stored;
      // Running coordinates wrap in 32 bits, as the writer's deltas do.
      std::uint32_t x = 0;
      std::uint32_t y = 0;
      for (std::int32_t k = 0; k < pointCount; ++k) {
        // Checked as points arrive, so a count with no data behind it ends at the data's end.
        detail::BoundaryPolygons::CheckRoom(stored, 0);
        x += static_cast<std::uint32_t>(detail::ZigzagDecode(reader.ReadVarint()));
        y += static_cast<std::uint32_t>(detail::ZigzagDecode(reader.ReadVarint()));
        ++stored;
        if (into != nullptr) {
          into->polygons_->AddPoint(static_cast<std::int32_t>(x), static_cast<std::int32_t>(y));
        }
      }
      if (into != nullptr) into->polygons_->EndRing();
    }
    rings += static_cast<std::size_t>(ringCount);
  }
  return {stored, rings, static_cast<std::size_t>(polygonCount)};
}

std::vector<std::int32_t> TimeZoneBoundaries::Cell(int cell) const {
  std::vector<std::int32_t> polygons;
  if (cell < 0 || cell >= detail::CellIndex::CellCount) return polygons;
  for (const std::uint32_t i : cells_->Entries(cell)) {
    polygons.push_back(static_cast<std::int32_t>(i));
  }
  return polygons;
}

double TimeZoneBoundaries::NormalizeLongitude(double longitudeDeg) {
  // The common case without fmod, to the same bit: for t in [0, 360) the inner fmod is t itself,
  // and t + 360 lies in [360, 720], where fmod by 360 is one exact subtraction.
  const double t = longitudeDeg + 180;
  if (t >= 0 && t < 360) {
    const double u = t + 360;
    return (u < 720 ? u - 360 : 0.0) - 180;
  }
  return std::fmod(std::fmod(longitudeDeg + 180, 360) + 360, 360) - 180;
}

int TimeZoneBoundaries::CellOf(double latitudeDeg, double longitudeDeg) {
  const int column = detail::FloorToIndex(longitudeDeg + 180, GridColumns - 1);
  const int row = detail::FloorToIndex(latitudeDeg + 90, GridRows - 1);
  return row * GridColumns + column;
}

std::optional<std::int32_t> TimeZoneBoundaries::ZoneIndexAt(double latitudeDeg,
                                                            double longitudeDeg) const {
  return cells_->ZoneIndexAt(latitudeDeg, longitudeDeg, CellOf(latitudeDeg, longitudeDeg));
}

std::optional<std::int32_t> TimeZoneBoundaries::ProbedZoneIndexAt(double latitudeDeg,
                                                                  double longitudeDeg) const {
  // A coordinate that is not a number names no place, nor does an infinite one: an infinite
  // latitude is no pole, and an infinite longitude would normalise to NaN, which the cell and
  // part arithmetic below must never see.
  if (!std::isfinite(latitudeDeg) || !std::isfinite(longitudeDeg)) return std::nullopt;
  const double lat = std::clamp(latitudeDeg, -90.0, 90.0);
  const double lon = NormalizeLongitude(longitudeDeg);
  const int cell = CellOf(lat, lon);
  // Most of the globe is open sea, which a table small enough to stay in the cache settles.
  if (cells_->OpenSea(lat, lon, cell)) return std::nullopt;
  if (auto zone = cells_->ZoneIndexAt(lat, lon, cell)) return zone;
  if (!cells_->AnyZoneWithin(lat, lon, ProbeReach)) return std::nullopt;
  // A point in a sliver gap or just off a coastline: look around it, north, south, east, west,
  // then the diagonals, first close by and then twice as far.
  static constexpr std::array<std::array<int, 2>, 8> Steps{
      {{1, 0}, {-1, 0}, {0, 1}, {0, -1}, {1, 1}, {1, -1}, {-1, 1}, {-1, -1}}};
  for (const double d : {0.003, 0.006}) {
    for (const auto& [latSteps, lonSteps] : Steps) {
      const double probeLat = std::clamp(lat + latSteps * d, -90.0, 90.0);
      const double probeLon = NormalizeLongitude(lon + lonSteps * d);
      if (auto zone = cells_->ZoneIndexAt(probeLat, probeLon, CellOf(probeLat, probeLon))) {
        return zone;
      }
    }
  }
  return std::nullopt;
}

std::optional<std::string> TimeZoneBoundaries::ZoneAt(double latitudeDeg,
                                                      double longitudeDeg) const {
  if (auto zone = ProbedZoneIndexAt(latitudeDeg, longitudeDeg)) return zones_[*zone];
  return std::nullopt;
}

void TimeZoneBoundaries::ZonesNear(
    double latitudeDeg, double longitudeDeg, double radiusKm,
    const std::function<bool(const std::string& zone)>& visit) const {
  std::vector<const std::string*> seen;
  const auto offer = [&](double lat, double lon) {
    const auto zone = ProbedZoneIndexAt(lat, lon);
    if (!zone) return true;
    const std::string& name = zones_[*zone];
    for (const std::string* s : seen) {
      if (*s == name) return true;
    }
    seen.push_back(&name);
    return visit(name);
  };
  if (!offer(latitudeDeg, longitudeDeg)) return;
  constexpr double KmPerDegree = 111.2;
  constexpr double Radians = std::numbers::pi / 180;
  const double lonKmPerDegree = std::max(0.05, std::cos(latitudeDeg * Radians)) * KmPerDegree;
  for (int ring = 1; ring <= 4; ++ring) {
    const double distanceKm = ring * radiusKm * 0.25;
    for (int bearingDeg = 0; bearingDeg < 360; bearingDeg += 30) {
      const double probeLat =
          latitudeDeg + std::cos(bearingDeg * Radians) * distanceKm / KmPerDegree;
      const double probeLon =
          longitudeDeg + std::sin(bearingDeg * Radians) * distanceKm / lonKmPerDegree;
      if (!offer(probeLat, probeLon)) return;
    }
  }
}

}  // namespace aislewing::registry
