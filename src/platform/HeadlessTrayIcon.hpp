#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/Log.hpp"
#include "host/ITrayIcon.hpp"

namespace aislewing::platform {

/// The notification-area icon of a machine without one: balloons and menu choices become log
/// lines, and SIGINT or SIGTERM runs the quit action, as choosing "Quit Aislewing" would.
///
/// Threading: every member may be called from any thread. The signals are watched on the
/// "Tray icon" thread; actions run on a thread of their own, never on that one, and their errors
/// are swallowed. mutex_ guards the install label.
class HeadlessTrayIcon final : public host::ITrayIcon {
 public:
  explicit HeadlessTrayIcon(host::TrayActions actions,
                            Logger log = Logger("Aislewing.Platform.TrayIcon"));
  /// Disposes and waits for a running action to finish.
  ~HeadlessTrayIcon() override;

  /// A factory for start-up.
  static host::TrayIconFactory Factory();

  void ShowBalloon(std::string_view title, std::string_view text) override;
  void SetInstallLabel(std::optional<std::string> label) override;
  std::optional<std::string> InstallLabel() const override;
  void Dispose() override;

  /// Chooses a menu command (1 open window, 2 open folder, 4 install, 3 quit) as a click would;
  /// the install command does nothing while no install label is shown.
  void RunCommand(int commandId);

 private:
  void RunAction(const std::function<void()>& action);

  host::TrayActions actions_;
  Logger log_;
  mutable std::mutex mutex_;
  std::optional<std::string> installLabel_;  ///< guarded by mutex_
  /// The action thread, the signal watch and its context, kept out of this header.
  struct Io;
  std::unique_ptr<Io> io_;
  std::once_flag disposed_;
  std::thread thread_;
};

}  // namespace aislewing::platform
