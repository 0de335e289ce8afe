#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "host/IInstallerLauncher.hpp"

namespace aislewing::host {

/// The installer copy or the installer itself no longer matches the signed update file.
class InstallerChangedError : public std::runtime_error {
 public:
  InstallerChangedError()
      : std::runtime_error(
            "The downloaded update was changed or damaged. Aislewing downloads it again.") {}
};

/// The installer to start once the bridge's server has stopped.
///
/// The downloaded file stays in the updates folder, where it could be swapped between the check
/// at the start of the installation and the launch. So Start copies it into a fresh folder only
/// this user can enter, checks the copy's length and SHA-256 against the signed update file, and
/// launches the copy; the next start removes such folders.
///
/// Threading: a value; Start runs once, on the thread that stops the bridge.
struct PendingInstall {
  /// Prefix of the per-installation folders in the updates folder.
  static constexpr std::string_view CopyFolderPrefix = "install-";

  /// The downloaded installer in the updates folder.
  std::filesystem::path Installer;
  /// "install.log" in the updates folder.
  std::filesystem::path Log;
  /// Length and SHA-256 (hexadecimal) the signed update file gives.
  std::int64_t Size = 0;
  std::string Sha256;

  /// The command-line key the restarted bridge reads the installer's exit code from.
  static constexpr std::string_view UpdateResultKey = "UpdateResult";

  /// Copies and checks the installer, then hands the launcher the argument vector: the copy,
  /// the log, `bridge`, the folder the bridge starts again in (`startFolder`, the folder of
  /// `bridge` when empty), then `bridgeArgs` without any earlier exit code (RestartArguments).
  /// Throws std::logic_error "The bridge's path is unknown." without a path,
  /// InstallerChangedError when the copy does not match (the installer is deleted so that it is
  /// downloaded again), and std::system_error when copying or launching fails.
  void Start(IInstallerLauncher& launcher, const std::optional<std::filesystem::path>& bridge,
             const std::vector<std::string>& bridgeArgs,
             const std::filesystem::path& startFolder) const;

  /// The bridge's command-line arguments without its UpdateResult setting in any of the forms
  /// the configuration reads ("--UpdateResult 3", "/updateresult=3", "UpdateResult=3"), so that
  /// the exit code the runner appends is the only one, and a restart without one carries none.
  static std::vector<std::string> RestartArguments(const std::vector<std::string>& args);

  /// Deletes the per-installation folders an earlier installation left in `updatesDir`.
  static void RemoveLeftoverCopies(const std::filesystem::path& updatesDir);

  friend bool operator==(const PendingInstall&, const PendingInstall&) = default;
};

}  // namespace aislewing::host
