/*
 * Handles the desktop side of the bridge's life: checking the data folder, choosing a port,
 * reporting a crash and asking before an update. ChoosePort is the centre: it takes the wanted
 * port, probes who holds it, and either returns a port, opens the window of a bridge that already
 * runs, or asks the user for another port and saves the answer. The crash path works apart from
 * any DesktopHost object, through two process-wide pointers that InstallCrashHook sets and
 * OnTerminate reads.
 */
#include "host/DesktopHost.hpp"

#include <cerrno>
#include <fstream>

#include "host/UpdateService.hpp"

namespace aislewing::host {
namespace {

// The crash hook's collaborators: std::terminate carries no context of its own.
std::atomic<FileLogger*> crashLog{nullptr};
std::atomic<IMessageBox*> crashMessageBox{nullptr};

// Runs as the terminate handler, which must not return, so it ends in abort whether or not the
// crash could be reported.
[[noreturn]] void OnTerminate() {
  auto* log = crashLog.load();
  auto* messageBox = crashMessageBox.load();
  if (log != nullptr && messageBox != nullptr) {
    DesktopHost::OnUnhandledException(std::current_exception(), *log, *messageBox);
  }
  std::abort();
}

}  // namespace

DesktopHost::DesktopHost(IMessageBox& messageBox, IShell& shell, IPortTable& ports,
                         std::shared_ptr<IHttpTransport> probeTransport, Logger log)
    : messageBox_(messageBox),
      shell_(shell),
      ports_(ports),
      probeTransport_(std::move(probeTransport)),
      log_(std::move(log)) {}

void DesktopHost::CheckDataFolder(const std::filesystem::path& folder) {
  try {
    std::filesystem::create_directories(folder);
    const auto check = folder / ".write-check";
    {
      // Opening for writing is the actual test. The inner block closes the stream before the file
      // is removed.
      std::ofstream out(check, std::ios::binary | std::ios::trunc);
      if (!out) {
        // The stream itself gives no reason, so errno supplies it, with EACCES when errno is 0.
        // Throwing the same type as the filesystem calls sends every failure through the one
        // handler below.
        throw std::filesystem::filesystem_error(
            "can't create the file", check,
            std::make_error_code(static_cast<std::errc>(errno ? errno : EACCES)));
      }
    }
    std::filesystem::remove(check);
  } catch (const std::filesystem::filesystem_error& error) {
    const std::string reason = error.code().message();
    throw DataFolderError("Aislewing can't write to its data folder (" + folder.string() +
                          "): " + reason);
  }
}

void DesktopHost::InstallCrashHook(FileLogger& log, IMessageBox& messageBox) {
  // Both pointers are stored before the handler is installed, so it finds them set. The log and
  // the message box must outlive every later crash, as only their addresses are kept.
  crashLog.store(&log);
  crashMessageBox.store(&messageBox);
  std::set_terminate(&OnTerminate);
}

void DesktopHost::OnUnhandledException(std::exception_ptr error, FileLogger& log,
                                       IMessageBox& messageBox) {
  std::string reason = "Unknown error";
  std::string fullText = "Unknown error";
  if (error) {
    try {
      // Rethrowing is the only way to look inside an exception_ptr. Something not derived from
      // std::exception keeps the "Unknown error" texts.
      std::rethrow_exception(error);
    } catch (const std::exception& exception) {
      reason = exception.what();
      fullText = DescribeException(exception);
    } catch (...) {
    }
  }
  const bool quitting = Quitting();
  // The log gets the full description and is written before the dialog, so the record doesn't wait
  // for the user.
  log.WriteLine(FileLogger::FormatTimestamp(log.LocalNow()) + " crit Aislewing stopped" +
                (quitting ? " while quitting" : "") + ": " + fullText);
  // While quitting, the error is only logged and no dialog appears.
  if (!quitting) {
    messageBox.Show("Aislewing stopped because of an error:\n\n" + reason,
                    MessageBoxFlags::ErrorIcon);
  }
}

// Returns the port to use, or none when this process should not start a bridge. The configured
// port wins over the saved one, and that over the default.
std::optional<std::int32_t> DesktopHost::ChoosePort(const Configuration& configuration,
                                                    flight::BridgeSettingsStore& store,
                                                    std::int32_t defaultPort, bool dialogs,
                                                    bool openWindow) {
  const auto configured = configuration.GetInt32("Port");
  std::int32_t port = defaultPort;
  if (configured) {
    port = *configured;
  } else if (const auto saved = store.Get()->Port) {
    port = *saved;
  }
  // A number outside 0 to 65535 counts as not busy and is returned unchanged.
  if (!IsPortBusy(port)) return port;
  if (openWindow && IsBridgeRunning(port)) {
    OpenBridgeWindow(port);
    return std::nullopt;
  }
  // A busy port is returned as it is when nobody can be asked, or when the configuration names it:
  // a configured port is never swapped for another.
  if (!dialogs || configured) return port;

  const std::string owner = PortOwner(port).value_or("another program");
  std::optional<std::int32_t> free;
  // The port is busy here and so within 0 to 65535, which keeps port + 1 from overflowing. From
  // 65530 the search tries 65531 to 65535 and stops.
  for (std::int32_t candidate = port + 1; candidate <= port + PortSearchWidth; ++candidate) {
    // Ports past the top of the range are never free.
    if (candidate > 65535) break;
    if (!IsPortBusy(candidate)) {
      free = candidate;
      break;
    }
  }
  const std::string p = std::to_string(port);
  if (!free) {
    messageBox_.Show("Port " + p + " is used by " + owner +
                         ", and so are the next 50 ports. Aislewing can't start.",
                     MessageBoxFlags::ErrorIcon);
    return std::nullopt;
  }
  const std::string f = std::to_string(*free);
  const int answer = messageBox_.Show(
      "Port " + p + " is used by " + owner + ".\n\n" + "Aislewing can use port " + f +
          " instead. Seats that joined before have to join again with the QR code in the bridge "
          "window.\n\n" +
          "Use port " + f + "?",
      MessageBoxFlags::YesNoWarning);
  if (answer != MessageBoxFlags::AnswerYes) return std::nullopt;
  const std::int32_t chosen = *free;
  // Changes a copy of the current settings, so the others keep their values. The next start
  // without a configured port begins from this one.
  store.Update([chosen](const flight::BridgeSettings& current) {
    auto next = current;
    next.Port = chosen;
    return next;
  });
  return chosen;
}

bool DesktopHost::IsPortBusy(std::int32_t port) {
  if (port < 0 || port > 65535) return false;
  return ports_.IsListening(static_cast<std::uint16_t>(port));
}

// Tells a running bridge from another program on the port: the health route must answer with
// success and its body must contain the "bridgeVersion" key. The timeout and the 64 KiB cap bound
// what an unrelated server can cost.
bool DesktopHost::IsBridgeRunning(std::int32_t port) {
  auto request = HttpRequest::Get("http://127.0.0.1:" + std::to_string(port) + "/api/health");
  request.Timeout = ProbeTimeout;
  request.MaxResponseBytes = 64 * 1024;
  const auto result = probeTransport_->Send(request, {});
  if (!result.Ok() || !result.Response().IsSuccess()) return false;
  return result.Response().Body.find("\"bridgeVersion\"") != std::string::npos;
}

std::optional<std::string> DesktopHost::PortOwner(std::int32_t port) {
  if (port < 0 || port > 65535) return std::nullopt;
  return ports_.OwnerName(static_cast<std::uint16_t>(port));
}

void DesktopHost::OpenBridgeWindow(std::int32_t port) {
  Open("http://localhost:" + std::to_string(port) + "/bridge");
}

void DesktopHost::Open(const std::string& target) {
  shell_.Open(target);
}

void DesktopHost::PromptInstall(UpdateService& updates) {
  const auto body = updates.Body();
  if (!body.Next) return;
  // Asks only when the install would interrupt something; otherwise it starts at once.
  if (const auto interrupts = updates.InterruptReasons()) {
    const int answer =
        messageBox_.Show("Install Aislewing " + *body.Next + " now?\n\n" + *interrupts +
                             " Seats go blank until Aislewing is back, then "
                             "reconnect by themselves.",
                         MessageBoxFlags::YesNoWarning);
    if (answer != MessageBoxFlags::AnswerYes) return;
  }
  // A returned text means the install did not go ahead, and the user is shown why.
  if (const auto problem = updates.InstallNow()) {
    messageBox_.Show("Aislewing " + *body.Next + " isn't installed:\n\n" + *problem,
                     MessageBoxFlags::WarningIcon);
  }
}

}  // namespace aislewing::host
