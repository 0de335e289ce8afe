#pragma once

#include <cstddef>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "registry/AirportInfo.hpp"
#include "registry/CatalogIssue.hpp"

namespace aislewing::registry {

struct Registries;

/// The airport list a package supplies as reference data "airports": one record per ICAO code.
///
/// The file is TAB-separated text, nothing quoted: ICAO (exactly 4 characters), IATA, name, city,
/// country, latitude, longitude, then ignored columns. A first line beginning "icao" + TAB is a
/// header. Lines that don't fit are skipped silently; a later line replaces an earlier one of the
/// same code.
///
/// Threading: immutable once built; Find may be called from any thread.
class AirportTable {
 public:
  AirportTable() = default;

  /// Builds the table from the file's lines.
  static AirportTable Parse(std::span<const std::string> lines);
  /// Reads the whole stream as text (a byte-order mark picks UTF-8, UTF-16 or UTF-32; UTF-8
  /// otherwise) and parses its lines, which end at CR, LF or CR LF.
  static AirportTable Read(std::istream& stream);
  /// Reads the file at `path`; a file that can't be opened or read fails with
  /// std::filesystem::filesystem_error.
  static AirportTable Load(const std::filesystem::path& path);
  /// The table of the registries' "airports" reference data, checking every airline's route
  /// network against it; none when there is no such data or it can't be read. Problems are
  /// appended to `issues`.
  static std::optional<AirportTable> Load(const Registries& registries,
                                          std::vector<CatalogIssue>& issues);

  /// The airport of a code, trimmed of white space and upper-cased (invariant) before the exact
  /// lookup; a code written in lower case in the file is never found.
  std::optional<AirportInfo> Find(std::string_view icao) const;
  std::size_t Count() const { return airports_.size(); }

  /// The file's bytes as UTF-8 text, decoded as its byte-order mark says.
  static std::string DecodeText(std::string_view bytes);
  /// Lines ending at CR, LF or CR LF, without their ends; a final line end adds no empty line.
  static std::vector<std::string> SplitLines(std::string_view text);

 private:
  std::unordered_map<std::string, AirportInfo> airports_;
};

}  // namespace aislewing::registry
