#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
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

/// A registry file's envelope, read without building its entries.
struct RegistryEnvelope {
  /// The document is an object; nothing else below is filled when it isn't.
  bool IsObject = false;
  /// "schemaVersion", "dataVersion" and "registry" as the last of each in the file gives them;
  /// an array or object among them is kept empty, since only its kind matters.
  JsonObject Members;
  /// The last "entries" member is an array, of this many elements.
  bool HasEntries = false;
  std::size_t EntryCount = 0;
  /// How many "entries" members the object has; the last one counts.
  std::size_t EntriesMembers = 0;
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

  /// The envelope of a registry file's text, as Parse would read it, without keeping its
  /// entries: a file of millions of small entries never stands as one tree. `text` becomes its
  /// readable form (a byte-order mark dropped, invalid UTF-8 replaced), for ForEachEntry.
  /// Throws JsonError like Parse.
  static RegistryEnvelope ReadEnvelope(std::string& text);

  /// Calls `visit` with each element of the envelope's entries array and its position, one
  /// element tree at a time, each with its repeated members collapsed. `text` is what
  /// ReadEnvelope left.
  static void ForEachEntry(std::string_view text, const RegistryEnvelope& envelope,
                           const std::function<void(JsonValue&, std::size_t)>& visit);

  /// Makes every object in the tree hold each member name once: a repeated member counts once,
  /// with its last value, at the place of its first appearance (as typed reading sees it).
  static void CollapseRepeats(JsonValue& value);
};

}  // namespace aislewing::registry
