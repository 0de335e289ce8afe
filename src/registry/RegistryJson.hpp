#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/Json.hpp"

namespace aislewing::registry {

/// A package file couldn't be read: missing, not a regular file, unreadable or too large.
class FileReadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// How the catalog reads manifests and registry files: whole, capped, as lenient JSON.
///
/// Threading: stateless.
struct RegistryJson {
  RegistryJson() = delete;

  static constexpr std::size_t ManifestMaxBytes = std::size_t{1} << 20;
  static constexpr std::size_t RegistryFileMaxBytes = std::size_t{64} << 20;

  /// The whole file, at most `maxBytes`. Opened without blocking and checked to be a regular
  /// file on the open descriptor. Throws FileReadError.
  static std::string ReadFile(const std::filesystem::path& path, std::size_t maxBytes);

  /// The folder at `path` held open for ReadFileBelow; -1 when it can't be opened.
  static int OpenFolder(const std::filesystem::path& path);

  /// ReadFile of `relative` (a normalised relative path without "..") below the folder open as
  /// `folder`, in one lookup that the system keeps inside that folder. None when that lookup
  /// fails for any reason or leaves the folder, or the file isn't a regular file: the caller
  /// then checks and reads the path itself. Throws FileReadError as ReadFile does.
  static std::optional<std::string> ReadFileBelow(int folder, const std::string& relative,
                                                  std::size_t maxBytes);

  /// The JSON tree of a file's text: a UTF-8 byte-order mark dropped, invalid UTF-8 replaced by
  /// U+FFFD, comments and trailing commas allowed. Throws JsonError.
  static JsonValue Parse(std::string_view text);

  /// Makes every object in the tree hold each member name once: a repeated member counts once,
  /// with its last value, at the place of its first appearance (as typed reading sees it).
  static void CollapseRepeats(JsonValue& value);
};

}  // namespace aislewing::registry
