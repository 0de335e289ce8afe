#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/Clock.hpp"
#include "common/Event.hpp"
#include "common/HttpClient.hpp"
#include "common/Log.hpp"
#include "host/IUpdateConditions.hpp"
#include "host/PendingInstall.hpp"
#include "host/UpdatePayload.hpp"
#include "host/UpdateVerifier.hpp"
#include "hub/UpdateBody.hpp"

namespace aislewing::host {

/// Keeps the bridge up to date without disturbing a flight: checks the channel's signed update
/// file every 6 hours (1 hour after a problem), remembers a newer version as the offer and the
/// state the bridge window shows, downloads the offer's installer (resuming, stall-limited,
/// paused during a flight) and begins its installation at the next start or on request.
///
/// Threading: every member may be called from any thread. One lock guards the state; the
/// conditions are asked while it is held; events are raised after it is released. The loop and
/// install-now requests run on threads the service owns, joined by Stop (and the destructor);
/// one download runs at a time (the download gate, with its own mutex).
class UpdateService {
 public:
  /// The update file's size cap, whatever length the answer declares.
  static constexpr std::size_t MaxUpdateFileBytes = 64 * 1024;
  static constexpr auto CheckInterval = std::chrono::hours(6);
  static constexpr auto RetryInterval = std::chrono::hours(1);
  static constexpr auto LoopInterval = std::chrono::seconds(15);
  /// The update server that publishes the channels' files.
  static constexpr std::string_view UpdateHost = "updates.aislewing.app";
  /// A download read that delivers nothing for this long stalls the download.
  static constexpr std::chrono::milliseconds DefaultStallLimit = std::chrono::seconds(60);
  /// Progress events and the flight test come at most this often during a download.
  static constexpr auto ProgressInterval = std::chrono::seconds(1);
  static constexpr auto InstallAtStartWait = std::chrono::seconds(15);
  /// After a download that ended without a verified installer (failed, damaged, stalled or
  /// stopped early) the loop waits this long before the next one, doubling with each further
  /// such end up to MaxDownloadRetry; a verified download or another offer starts afresh.
  static constexpr auto FirstDownloadRetry = std::chrono::minutes(1);
  static constexpr auto MaxDownloadRetry = std::chrono::hours(4);

  struct Options {
    /// Updates:Channel; none or empty turns updates off.
    std::optional<std::string> Channel;
    /// Updates:Url; none or empty means the update server's file of the channel.
    std::optional<std::string> Url;
    /// The running bridge's version text.
    std::string BridgeVersion;
    /// The data folder; updates live in its folder "updates".
    std::filesystem::path DataDir;
    /// Public keys (base64 DER) whose signatures are trusted.
    std::vector<std::string> TrustedKeys;
    /// Carries installer downloads (no overall time-out); none for libcurl.
    std::shared_ptr<IHttpTransport> DownloadTransport;
    std::chrono::milliseconds StallLimit = DefaultStallLimit;
  };

  /// Throws std::invalid_argument when Updates:Url is set but is not an absolute address.
  UpdateService(Options options, const HttpClient& checkClient, IUpdateConditions& conditions,
                Clock& clock, Logger log = Logger("Aislewing.Host.UpdateService"));
  ~UpdateService();
  UpdateService(const UpdateService&) = delete;
  UpdateService& operator=(const UpdateService&) = delete;

  /// Both a channel and an update address are known.
  [[nodiscard]] bool Enabled() const { return channel_.has_value() && updateUrl_.has_value(); }
  [[nodiscard]] const std::optional<std::string>& UpdateUrl() const { return updateUrl_; }
  [[nodiscard]] UpdateVersion CurrentVersion() const { return currentVersion_; }
  [[nodiscard]] const std::filesystem::path& UpdatesDir() const { return updatesDir_; }

  /// Loads the saved offer and starts the loop (nothing when updates are off). `quit` asks the
  /// host to stop; the loop ends when `stopping` is signalled or Stop is called.
  void Start(std::optional<std::int32_t> updateResult, std::function<void()> quit,
             std::stop_token stopping);
  /// Ends the loop and waits for it.
  void Stop();

  [[nodiscard]] hub::UpdateBody Body() const;
  /// Fetches and checks the update file; the problem text, or none. A check stopped by `stop`
  /// changes nothing and gives none.
  std::optional<std::string> Check(std::stop_token stop);
  /// Clears the notice of a completed update.
  void Dismiss();

  /// Downloads the offer's installer into the updates folder, resuming a partial file; problems
  /// become the state's problem text. Returns when done, paused for a flight, or stopped.
  void Download(std::stop_token stop);
  /// At start, with a verified installer: begins the installation once the simulator says no
  /// flight is loaded (waiting up to 15 s for an answer). True when the installation began.
  bool InstallAtStart(std::stop_token stop);
  /// Downloads (ignoring the flight) and begins the installation; the problem text, or none.
  std::optional<std::string> InstallNow();
  /// Runs InstallNow on a thread the service owns and returns at once; nothing when one runs.
  void StartInstallNow();
  /// Checks the installer, writes the install record and asks the host to stop. True when the
  /// installation began (or had already begun).
  bool BeginInstall(const UpdatePayload& payload);
  /// The installer to start once the host has stopped; set when an installation began.
  [[nodiscard]] std::optional<host::PendingInstall> PendingInstall() const;

  /// "Aislewing-<version>-x64.msi" in the updates folder.
  [[nodiscard]] std::filesystem::path InstallerPath(const UpdatePayload& payload) const;
  /// The file's length equals `size` and its SHA-256 equals `sha256` (either case); false on
  /// any read error.
  static bool VerifyInstaller(const std::filesystem::path& path, std::int64_t size,
                              std::string_view sha256);
  static bool VerifyInstaller(const std::filesystem::path& path, const UpdatePayload& payload);
  /// Deletes every "Aislewing-*.msi*" file of the updates folder except `keep`'s installer and
  /// its ".part" file.
  void RemoveStaleInstallers(const UpdatePayload* keep) const;
  /// "Install update " + the offered version while there is an offer and no installation began.
  [[nodiscard]] std::optional<std::string> InstallLabel() const;
  /// What installing now would interrupt, or none.
  [[nodiscard]] std::optional<std::string> InterruptReasons() const;

  /// Turns the install record left by the previous run into the notice of a completed update,
  /// or into the reason it did not take effect; the record is deleted either way.
  void CheckInstallResult(std::optional<std::int32_t> exitCode);
  /// The wording of an installation that did not take effect.
  static std::string InstallResultText(std::optional<std::int32_t> exitCode);

  static bool MayDownload(const IUpdateConditions& conditions);
  static std::optional<bool> MayInstallAtStart(const IUpdateConditions& conditions);
  static std::optional<std::string> InterruptReasons(const IUpdateConditions& conditions);

  /// Raised after the state changed.
  Event<> Changed;
  /// Raised with the version text when a downloaded installer has been verified.
  Event<std::string> DownloadReady;

 private:
  std::string SetProblem(std::string text);
  /// Sets `problem`, followed by when the loop downloads again, and backs off further.
  void DownloadFailed(const std::string& problem);
  void ClearOffer();
  void LoadSavedUpdate();
  void Loop(std::stop_token stop);
  void DownloadOffer(const UpdatePayload& payload, const std::stop_token& given,
                     const std::stop_source& own, std::stop_token stop);
  bool AcquireDownloadGate(const std::stop_token& stop);
  void ReleaseDownloadGate();
  static void TryDelete(const std::filesystem::path& path);

  Logger log_;
  std::optional<std::string> channel_;
  std::optional<std::string> updateUrl_;
  UpdateVersion currentVersion_;
  std::filesystem::path updatesDir_;
  UpdateVerifier verifier_;
  const HttpClient& checkClient_;
  HttpClient downloadClient_;
  std::chrono::milliseconds stallLimit_;
  IUpdateConditions& conditions_;
  Clock& clock_;

  mutable std::recursive_mutex mutex_;
  std::optional<UpdatePayload> offer_;
  bool ready_ = false;
  bool installing_ = false;
  bool installRequested_ = false;
  bool installFailed_ = false;
  std::optional<std::int64_t> downloadedBytes_;
  /// Downloads of the offer in a row that ended without a verified installer.
  int failedDownloads_ = 0;
  /// The loop starts no download before this (monotonic) time.
  std::optional<Clock::Duration> downloadRetryAt_;
  std::optional<DateTimeOffset> checked_;
  std::optional<std::string> problem_;
  std::optional<std::string> notInstalled_;
  std::optional<hub::UpdateDone> updated_;
  std::function<void()> quit_;
  std::optional<std::stop_source> downloadCancel_;
  std::optional<host::PendingInstall> pendingInstall_;

  std::mutex gateMutex_;
  std::condition_variable_any gateFree_;
  bool gateBusy_ = false;  ///< guarded by gateMutex_

  /// Stopped by Stop or the host's stopping signal; install-now downloads end with it.
  std::stop_source stopping_;
  std::unique_ptr<std::stop_callback<std::function<void()>>> stoppingLink_;
  std::jthread loop_;
  std::mutex installNowMutex_;
  std::atomic<bool> installNowRunning_ = false;
  std::jthread installNow_;  ///< guarded by installNowMutex_
};

}  // namespace aislewing::host
