#pragma once

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "registry/TzifZone.hpp"

namespace aislewing::registry {

/// A compiled tz database: the zones of a tz bundle (see TzBundle) by identifier, with the
/// database's version text. Each instance is independent; zones are parsed once, when read.
///
/// Threading: immutable once read; Find and the zones may be used from any thread at once.
class TzDatabase {
 public:
  /// Cap on the bundle bytes taken from a stream.
  static constexpr std::uint64_t DefaultMaxBytes = 64ull << 20;

  /// Reads a bundle; a corrupt one fails with InvalidDataError (EndOfDataError,
  /// ArithmeticOverflowError).
  static TzDatabase Read(std::istream& stream, std::uint64_t maxBytes = DefaultMaxBytes);
  /// Reads the bundle file at `path`; a file that can't be opened fails with
  /// std::filesystem::filesystem_error.
  static TzDatabase Load(const std::filesystem::path& path);

  /// The tz database release, such as "2025b".
  const std::string& Version() const { return version_; }
  /// The zone of an identifier (exact case), or null when the database doesn't have it.
  const TzifZone* Find(std::string_view id) const;
  /// Every identifier, sorted.
  std::vector<std::string> Ids() const;

 private:
  struct IdHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view id) const { return std::hash<std::string_view>{}(id); }
  };

  TzDatabase() = default;

  std::string version_;
  std::vector<std::unique_ptr<const TzifZone>> zones_;
  std::unordered_map<std::string, const TzifZone*, IdHash, std::equal_to<>> ids_;
};

}  // namespace aislewing::registry
