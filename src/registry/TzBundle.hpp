#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace aislewing::registry {

/// The compiled tz database file that TzDatabase reads, "AWTZDB" format version 1. Decompressed
/// layout, with varints and strings as in the boundary file:
///
///   magic "AWTZDB", format version byte 1, version text (string),
///   file count F (varint), F times: byte length (varint) and the bytes of a TZif file,
///   zone count Z (varint), Z times: identifier (string) and file index (varint, below F).
///
/// Identical files (the links of the tz database) are stored once.
struct TzBundle {
  TzBundle() = delete;

  static constexpr std::string_view Magic = "AWTZDB";
  static constexpr int FormatVersion = 1;
  /// Largest TZif file a bundle may hold.
  static constexpr std::size_t MaxFileBytes = 1 << 20;

  struct Zone {
    std::string Id;
    std::string Tzif;
  };

  /// What FromZoneinfo built, and the identifiers it left out with the reason.
  struct Built {
    std::string Bytes;
    std::string Version;
    std::size_t ZoneCount = 0;
    std::vector<std::string> Skipped;
  };

  static std::string Encode(std::string_view version, const std::vector<Zone>& zones);

  /// Builds a bundle from an installed zoneinfo folder (Debian's tzdata: /usr/share/zoneinfo).
  /// The version comes from the "# version" line of its tzdata.zi, the identifiers from that
  /// file's zone ("Z") and link ("L") lines; each is read from its compiled file in the folder.
  /// An identifier whose file is missing or isn't valid TZif is skipped and listed. Fails with
  /// std::runtime_error when tzdata.zi can't be read or names no version.
  static Built FromZoneinfo(const std::filesystem::path& folder);
};

}  // namespace aislewing::registry
