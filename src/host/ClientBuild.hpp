#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace aislewing::host {

/// Which build of the web client the bridge serves: the module script path of the client's
/// "index.html" (under "/assets/"), so that a seat reloads once the client was rebuilt.
///
/// Threading: every member may be called from any thread; mutex_ guards the root and the cache,
/// so two callers never read "index.html" at the same time.
class ClientBuild {
 public:
  /// A larger "index.html" gives no build identifier.
  static constexpr std::size_t MaxIndexBytes = 4 * 1024 * 1024;

  /// Stores the client root (none: no client) and forgets the cached build.
  void SetRoot(std::optional<std::filesystem::path> root);
  /// The build identifier of the client being served; none without a root, without a module
  /// script or when "index.html" cannot be read. One file-time query per call; the file is read
  /// again only when its last-write time changed. I/O errors never throw.
  std::optional<std::string> Current();

  /// The path of the first `<script … type="module" … src="…">` tag (names compared ignoring
  /// case) when it starts with "/assets/" and is at least 8 characters long; none otherwise.
  static std::optional<std::string> ParseModuleScript(std::string_view html);

 private:
  std::mutex mutex_;
  std::optional<std::filesystem::path> root_;                  ///< guarded by mutex_
  std::optional<std::filesystem::file_time_type> cachedTime_;  ///< guarded by mutex_
  std::optional<std::string> cachedBuild_;                     ///< guarded by mutex_
};

}  // namespace aislewing::host
