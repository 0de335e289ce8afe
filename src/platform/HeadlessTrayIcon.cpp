/*
 * Turns process signals and tray commands into actions run on a one-thread pool. The constructor
 * arms a signal wait and starts a thread that runs the io_context; a signal or RunCommand hands
 * its action to RunAction, which posts it and returns. Dispose stops and joins the watching
 * thread, and the destructor also waits for the pool. Because actions run on the pool, one of them
 * may call Dispose without joining its own thread.
 */
#include "platform/HeadlessTrayIcon.hpp"

#include <pthread.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/thread_pool.hpp>
#include <csignal>

#include "common/Text.hpp"

namespace aislewing::platform {

struct HeadlessTrayIcon::Io {
  boost::asio::thread_pool ActionPool{1};
  boost::asio::io_context Context;
  boost::asio::signal_set Signals{Context, SIGINT, SIGTERM};
};

HeadlessTrayIcon::HeadlessTrayIcon(host::TrayActions actions, Logger log)
    : actions_(std::move(actions)), log_(std::move(log)), io_(std::make_unique<Io>()) {
  // The wait is armed once: the first signal ends it, while later ones are still caught by the set
  // and do nothing until Dispose clears it.
  io_->Signals.async_wait([this](const boost::system::error_code& error, int signal) {
    if (error) return;
    log_.Info("Quit requested by signal {Signal}", signal);
    RunAction(actions_.Quit);
  });
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "Tray icon");
    io_->Context.run();
  });
  log_.Info("No notification area here: the bridge runs headless; SIGINT or SIGTERM quits it");
}

HeadlessTrayIcon::~HeadlessTrayIcon() {
  Dispose();
  io_->ActionPool.join();
}

host::TrayIconFactory HeadlessTrayIcon::Factory() {
  return [](host::TrayActions actions) -> std::unique_ptr<host::ITrayIcon> {
    return std::make_unique<HeadlessTrayIcon>(std::move(actions));
  };
}

void HeadlessTrayIcon::ShowBalloon(std::string_view title, std::string_view text) {
  log_.Info("Balloon: {Title}: {Text}", Text::TruncateUtf16(title, MaxBalloonTitle),
            Text::TruncateUtf16(text, MaxBalloonText));
}

void HeadlessTrayIcon::SetInstallLabel(std::optional<std::string> label) {
  std::lock_guard lock(mutex_);
  installLabel_ = std::move(label);
}

std::optional<std::string> HeadlessTrayIcon::InstallLabel() const {
  std::lock_guard lock(mutex_);
  return installLabel_;
}

void HeadlessTrayIcon::Dispose() {
  std::call_once(disposed_, [this] {
    io_->Context.stop();
    // The join comes before Signals is touched, because a signal_set must not be used by two
    // threads at once.
    if (thread_.joinable()) thread_.join();
    // From here on the signals take their default action again: a second Ctrl+C while the bridge
    // stops ends it at once.
    boost::system::error_code ignored;
    io_->Signals.cancel(ignored);
    io_->Signals.clear(ignored);
  });
}

void HeadlessTrayIcon::RunCommand(int commandId) {
  for (const auto& item : host::TrayMenu(InstallLabel())) {
    // Ids are matched against the menu as it stands now, so a command whose item is absent is
    // ignored, and 0 never runs anything.
    if (item.CommandId != commandId || commandId == 0) continue;
    log_.Info("Tray menu: {Label}", item.Label);
    switch (commandId) {
      case 1:
        return RunAction(actions_.OpenWindow);
      case 2:
        return RunAction(actions_.OpenFolder);
      case 3:
        return RunAction(actions_.Quit);
      case 4:
        return RunAction(actions_.Install);
      default:
        return;
    }
  }
}

void HeadlessTrayIcon::RunAction(const std::function<void()>& action) {
  if (!action) return;
  // The task holds its own copy of the action but only a pointer to this object, which stays valid
  // because the destructor joins the pool before the members go.
  boost::asio::post(io_->ActionPool, [action, this] {
    try {
      action();
    } catch (const std::exception& error) {
      log_.Debug(error, "A tray action failed");
    } catch (...) {
    }
  });
}

}  // namespace aislewing::platform
