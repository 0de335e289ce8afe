#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace aislewing::host {

/// The four things the notification-area icon can do.
struct TrayActions {
  std::function<void()> OpenWindow;
  std::function<void()> OpenFolder;
  std::function<void()> Quit;
  std::function<void()> Install;
};

/// One entry of the icon's menu.
struct TrayMenuItem {
  /// 1 open window, 2 open folder, 4 install, 3 quit; 0 for the separator.
  int CommandId = 0;
  std::string Label;
  bool IsDefault = false;

  friend bool operator==(const TrayMenuItem&, const TrayMenuItem&) = default;
};

/// The menu in its order: "Open bridge window" (default), "Open data folder", the install label
/// when there is one, a separator, "Quit Aislewing".
std::vector<TrayMenuItem> TrayMenu(const std::optional<std::string>& installLabel);

/// The bridge's desktop face: a notification-area icon with a menu and balloon notices. The
/// platform layer gives the implementation; actions run off the icon's own thread.
///
/// Threading: every member may be called from any thread.
class ITrayIcon {
 public:
  static constexpr std::size_t MaxBalloonTitle = 63;  ///< UTF-16 code units
  static constexpr std::size_t MaxBalloonText = 255;  ///< UTF-16 code units

  virtual ~ITrayIcon() = default;
  /// An information balloon; longer titles and texts are cut.
  virtual void ShowBalloon(std::string_view title, std::string_view text) = 0;
  /// The install item's label; none hides the item.
  virtual void SetInstallLabel(std::optional<std::string> label) = 0;
  virtual std::optional<std::string> InstallLabel() const = 0;
  /// Removes the icon; does not wait. Safe to call twice.
  virtual void Dispose() = 0;
};

/// Starts an icon with its actions (waiting at most 5 s for it to appear).
using TrayIconFactory = std::function<std::unique_ptr<ITrayIcon>(TrayActions actions)>;

}  // namespace aislewing::host
