#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/Log.hpp"
#include "flight/BridgeSettings.hpp"

namespace aislewing::flight {

/// The one store of the bridge settings, kept in "settings.json" in the data folder, and the owner
/// of the data folder's path. The file is read at most once, at the first Get; later edits on disk
/// are not seen until the next start, and each save replaces the file whole.
///
/// Threading: every member may be called from any thread. `mutex_` serialises Get, Save and
/// Update, file access included, and guards `cached_`. The record handed out is immutable and
/// shared.
class BridgeSettingsStore {
 public:
  /// The value of an environment variable, or none when it is not set.
  using EnvironmentLookup = std::function<std::optional<std::string>(const std::string& name)>;
  /// Makes the new settings from the current ones.
  using Change = std::function<BridgeSettings(const BridgeSettings& current)>;

  static constexpr std::string_view SettingsFileName = "settings.json";
  /// A larger settings file is read as unreadable settings JSON.
  static constexpr std::size_t MaxSettingsFileBytes = 1024 * 1024;
  static constexpr std::string_view DefaultDataFolder = "bridge-data";

  /// The data folder as a full path: the configured `DataDir` value when it is set and not empty,
  /// with %NAME% environment variables expanded (unknown ones stay as written) and a relative
  /// result resolved against the current directory; otherwise "bridge-data" in `programDir`, the
  /// folder of the executable. Without a lookup the process environment is used.
  static std::filesystem::path DataDir(const std::optional<std::string>& configured,
                                       const std::filesystem::path& programDir,
                                       const EnvironmentLookup& environment = nullptr);
  /// A folder named by configuration: the configured value when it is set and not empty, with
  /// %NAME% environment variables expanded, as a full path; otherwise `fallback`, made full.
  static std::filesystem::path ConfiguredFolder(const std::optional<std::string>& configured,
                                                const std::filesystem::path& fallback,
                                                const EnvironmentLookup& environment = nullptr);

  /// The settings a file's text holds (a leading byte-order mark skipped, bad UTF-8 replaced);
  /// throws JsonError when it is not settings JSON. Null JSON gives none.
  static std::optional<BridgeSettings> Parse(std::string text);
  /// The file's text for `settings`: indented, strictly escaped, every key written.
  static std::string Format(const BridgeSettings& settings);

  /// Reads nothing yet.
  explicit BridgeSettingsStore(std::filesystem::path dataDir,
                               Logger logger = Logger("Aislewing.Flight.BridgeSettingsStore"));

  const std::filesystem::path& DataDir() const { return dataDir_; }
  std::filesystem::path SettingsPath() const { return dataDir_ / SettingsFileName; }

  /// The current settings, never null. The first call reads the file: no file gives all-absent
  /// settings; a file that is not settings JSON, is larger than MaxSettingsFileBytes or is not a
  /// regular file (a folder, a FIFO, a device) gives all-absent settings and a warning naming the
  /// file. An input/output error while reading is thrown (std::filesystem::filesystem_error) and
  /// nothing is cached, so the next call tries again and the file is never replaced by defaults.
  std::shared_ptr<const BridgeSettings> Get();

  /// Writes the settings to the file (creating the data folder when needed) and makes them the
  /// current settings. The file is replaced atomically, so a crash leaves the old or the new file,
  /// never a torn one. A failure is thrown and leaves the current settings as they were.
  void Save(const BridgeSettings& settings);

  /// Get, `change` and Save as one step under the store's lock, so that two writers never lose
  /// each other's change. `change` must not call back into the store. Returns the saved settings;
  /// Get's and Save's failures and those of `change` are thrown, and then nothing is saved.
  std::shared_ptr<const BridgeSettings> Update(const Change& change);

 private:
  std::shared_ptr<const BridgeSettings> GetLocked();
  void SaveLocked(const BridgeSettings& settings);
  /// The settings of the file; none when there is no file or it does not hold settings.
  std::optional<BridgeSettings> ReadFile() const;

  const std::filesystem::path dataDir_;
  const Logger logger_;

  std::mutex mutex_;
  std::shared_ptr<const BridgeSettings> cached_;  ///< guarded by mutex_
};

}  // namespace aislewing::flight
