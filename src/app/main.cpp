/*
 * Starts the process: it adds a log sink, fills a platform bundle with this machine's
 * implementations, moves that into the process context and hands the context to the host program,
 * whose result is the exit code. The context is built before the bundle is complete, because two
 * of the bundle's members need its program folder.
 */
#include <memory>
#include <string>
#include <vector>

#include "common/Log.hpp"
#include "host/Program.hpp"
#include "platform/ConsoleMessageBox.hpp"
#include "platform/DlSimConnectLibrary.hpp"
#include "platform/HeadlessTrayIcon.hpp"
#include "platform/LinuxInstallerLauncher.hpp"
#include "platform/ProcPortTable.hpp"
#include "platform/WakeEvent.hpp"
#include "platform/XdgShell.hpp"

// The process: console logging, this machine's platform layer, then the bridge.
int main(int argc, char** argv) {
  using namespace aislewing;
  // Added first, so that the setup below already has a sink to log to.
  LogManager::Instance().AddSink(std::make_shared<StandardErrorSink>());

  host::Program::Platform desktop;
  desktop.MessageBox = std::make_shared<platform::ConsoleMessageBox>();
  desktop.Shell = std::make_shared<platform::XdgShell>();
  desktop.Ports = std::make_shared<platform::ProcPortTable>();
  desktop.Processes = std::make_shared<platform::ProcProcessList>();
  desktop.TrayIcon = platform::HeadlessTrayIcon::Factory();
  auto context = host::Program::ProcessContext(std::vector<std::string>(argv + 1, argv + argc), {});
  desktop.SimConnect = std::make_shared<platform::DlSimConnectLibrary>(
      platform::DlSimConnectLibrary::DefaultCandidates(context.ProgramFolder));
  // A factory, not a shared object: each call makes a new event.
  desktop.WakeEvents = [] { return std::make_shared<platform::WakeEvent>(); };
  desktop.Installer = std::make_shared<platform::LinuxInstallerLauncher>(
      context.ProgramFolder / platform::LinuxInstallerLauncher::RunnerName);

  context.Desktop = std::move(desktop);
  return host::Program::Main(std::move(context));
}
