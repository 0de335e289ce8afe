#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/Log.hpp"
#include "flight/BridgeSettingsStore.hpp"
#include "ife/ApiResult.hpp"
#include "ife/PackageInstallResult.hpp"
#include "ife/PackageService.hpp"

namespace aislewing::ife {

/// Installs airline packages from a zip the bridge window uploads, and removes installed ones.
/// Each package of an upload is checked, unpacked into a job folder under the data folder's
/// "package-staging", test-loaded with the packages already present and only then moved into the
/// installed-packages folder; the package service then loads again.
///
/// Nothing under the job folder follows a link: folders and files are made and opened from their
/// parent's descriptor without following the last component, and the job folder is deleted the
/// same way. Zip entries are checked before anything is written, and inflated bytes are counted
/// while inflating, so what the zip's headers claim never decides how much is written.
///
/// Threading: Install and Remove may be called from any thread; a one-slot gate lets one of them
/// run at a time (a waiting caller can give up through its stop token). The package moves and the
/// reload that follows run under the package service's load lock.
class PackageInstaller {
 public:
  static constexpr std::uint64_t MaxUploadBytes = 50ull * 1024 * 1024;
  static constexpr std::uint64_t MaxEntries = 50000;
  static constexpr std::uint64_t MaxUnpackedBytes = 200ull * 1024 * 1024;
  /// The most folders an entry's name may nest its file in. Packages are a few folders deep;
  /// the limit keeps what an upload can make on disk (and what deleting it walks) small.
  static constexpr std::size_t MaxFolderDepth = 64;

  /// Seams for tests; empty in normal runs.
  struct Hooks {
    /// Called by an install that replaces a package, once the installed copy is moved aside and
    /// before the new copy is moved in: a test stops the process there.
    std::function<void()> BetweenReplaceMoves;
  };

  /// Both must outlive the installer. Made at start, before the packages are first loaded: it
  /// clears what stopped installs left in the staging folder (see RecoverStaging).
  PackageInstaller(PackageService& packages, flight::BridgeSettingsStore& settings,
                   Logger logger = Logger("Aislewing.Ife.PackageInstaller"), Hooks hooks = {});

  /// Installs the packages of the uploaded zip. Bad uploads, damaged zips and I/O errors give a
  /// result with Ok false. Throws std::system_error(operation_canceled) when `cancel` stops while
  /// waiting for the gate or copying the upload; other unexpected errors pass on as well, after
  /// the job folder has been deleted.
  PackageInstallResult Install(std::string_view upload, std::stop_token cancel);

  /// The refusal of an upload over MaxUploadBytes: "The file is larger than 50 MB.".
  static PackageInstallResult TooLarge();

  /// Removes the installed package whose folder is `path`, exactly as the package report lists
  /// it. Throws like Install when cancelled while waiting.
  ApiResult Remove(const std::optional<std::string>& path, std::stop_token cancel);

 private:
  /// One slot, shared by installs and removals.
  class Gate {
   public:
    /// The slot, held until this goes.
    class Held {
     public:
      explicit Held(Gate& gate) : gate_(gate) {}
      Held(const Held&) = delete;
      Held& operator=(const Held&) = delete;
      ~Held() { gate_.Leave(); }

     private:
      Gate& gate_;
    };

    /// Waits for the slot; throws std::system_error(operation_canceled) when `cancel` stops
    /// first.
    [[nodiscard]] Held Enter(std::stop_token cancel);

   private:
    void Leave();

   private:
    std::mutex mutex_;
    std::condition_variable_any free_;
    bool busy_ = false;
  };

  /// At start: finishes a replace that a stopped bridge left between its two moves, so that
  /// every package is whole (new, or else old), then deletes whatever else stopped installs left
  /// in the staging folder. Failures are logged.
  void RecoverStaging();
  /// The replace that the job `jobName` in the staging folder noted, when it stopped in it.
  void FinishReplace(int staging, const std::string& jobName);

  PackageInstallResult InstallLocked(std::string_view upload, const std::string& jobName,
                                     const std::stop_token& cancel);
  ApiResult RemoveLocked(const std::string& path);

  PackageService& packages_;
  flight::BridgeSettingsStore& settings_;
  Logger logger_;
  Hooks hooks_;
  Gate gate_;
};

}  // namespace aislewing::ife
