#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "common/HttpClient.hpp"
#include "common/Log.hpp"
#include "flight/BridgeSettingsStore.hpp"
#include "host/Configuration.hpp"
#include "host/FileLogger.hpp"
#include "host/IMessageBox.hpp"
#include "host/IPortTable.hpp"
#include "host/IShell.hpp"

namespace aislewing::host {

class UpdateService;

/// The data folder cannot be written; ends start-up.
class DataFolderError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// The bridge's process-level duties on the desktop: the last-chance error handler, the data
/// folder check, the choice of the listening port (with the prompts that name the program holding
/// a busy port), opening the bridge window or a folder, and the probe for a bridge already
/// serving a port.
///
/// Threading: ChoosePort runs on the start-up thread; the other members may be called from any
/// thread. Quitting is one process-wide flag.
class DesktopHost {
 public:
  static constexpr std::uint16_t PortSearchWidth = 50;
  static constexpr auto ProbeTimeout = std::chrono::seconds(2);

  /// The collaborators must outlive this object. `probeTransport` sends the health probe.
  DesktopHost(IMessageBox& messageBox, IShell& shell, IPortTable& ports,
              std::shared_ptr<IHttpTransport> probeTransport,
              Logger log = Logger("Aislewing.Host.DesktopHost"));

  /// Set when the host begins to stop; the crash handler then shows no message box. The flag
  /// is the process's, not a host's: what runs hosts one after another in one process (the test
  /// programs) sets it back to false before the next.
  static void SetQuitting(bool quitting = true) { quitting_.store(quitting); }
  static bool Quitting() { return quitting_.load(); }

  /// Makes the folder (with its parents) and writes and deletes ".write-check" in it; throws
  /// DataFolderError "Aislewing can't write to its data folder (<folder>): <reason>".
  static void CheckDataFolder(const std::filesystem::path& folder);

  /// Routes uncaught errors (std::terminate) to OnUnhandledException with this log and message
  /// box; both must live until the process ends.
  static void InstallCrashHook(FileLogger& log, IMessageBox& messageBox);
  /// Writes "<local time> crit Aislewing stopped[ while quitting]: <error>" and, unless quitting,
  /// shows "Aislewing stopped because of an error:\n\n<reason>".
  static void OnUnhandledException(std::exception_ptr error, FileLogger& log,
                                   IMessageBox& messageBox);

  /// The port to serve, or none to end start-up quietly. The wanted port is the configuration's
  /// `Port`, else the saved settings' port, else `defaultPort`. A busy port held by a running
  /// bridge opens that bridge's window when `openWindow`; with `dialogs` and no `Port` key, the
  /// user may take the first free port of the next 50 (saved to the settings).
  std::optional<std::int32_t> ChoosePort(const Configuration& configuration,
                                         flight::BridgeSettingsStore& store,
                                         std::int32_t defaultPort, bool dialogs, bool openWindow);

  bool IsPortBusy(std::int32_t port);
  /// A bridge answers the health probe on the port within 2 s.
  bool IsBridgeRunning(std::int32_t port);
  std::optional<std::string> PortOwner(std::int32_t port);
  /// Opens "http://localhost:<port>/bridge" in the default browser.
  void OpenBridgeWindow(std::int32_t port);
  /// Hands a URL or folder to the desktop; a failure is thrown.
  void Open(const std::string& target);
  /// Asks before installing the offered update when it would interrupt seats or a flight plan,
  /// then installs it now; a problem is shown. Blocks while the box is open and the install
  /// request runs.
  void PromptInstall(UpdateService& updates);

 private:
  static inline std::atomic<bool> quitting_{false};

  IMessageBox& messageBox_;
  IShell& shell_;
  IPortTable& ports_;
  std::shared_ptr<IHttpTransport> probeTransport_;
  Logger log_;
};

}  // namespace aislewing::host
