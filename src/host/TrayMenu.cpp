/*
 * Builds the tray icon's menu entries as a fresh list; an install entry follows the first two when
 * a label is given.
 */
#include "host/ITrayIcon.hpp"

namespace aislewing::host {

std::vector<TrayMenuItem> TrayMenu(const std::optional<std::string>& installLabel) {
  std::vector<TrayMenuItem> items{{1, "Open bridge window", true}, {2, "Open data folder", false}};
  if (installLabel) items.push_back({4, *installLabel, false});
  items.push_back({0, "", false});
  items.push_back({3, "Quit Aislewing", false});
  return items;
}

}  // namespace aislewing::host
