#include "host/Program.hpp"

#include <csignal>
#include <filesystem>
#include <iostream>
#include <memory>
#include <system_error>

#include "common/BuildVersion.hpp"
#include "common/Clock.hpp"
#include "common/Log.hpp"
#include "host/Configuration.hpp"
#include "host/FileLogger.hpp"

namespace aislewing::host {
namespace {

std::filesystem::path ProgramFolder() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::current_path() : exe.parent_path();
}

// Blocks the stop signals in every thread started after this call, so that only the main
// thread's sigwait receives them and no service thread is interrupted.
sigset_t BlockStopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  return signals;
}

}  // namespace

int Program::Main(const std::vector<std::string>& args) {
  const sigset_t stopSignals = BlockStopSignals();
  auto& logs = LogManager::Instance();
  logs.AddSink(std::make_shared<StandardErrorSink>());
  Logger log("Aislewing.Bridge");
  try {
    const auto programFolder = ProgramFolder();
    const Configuration configuration(args, Configuration::ProcessEnvironment(), programFolder);

    const auto dataDir = programFolder / "bridge-data";
    auto fileLogger = std::make_shared<FileLogger>(dataDir, SystemClock::Instance());
    logs.AddSink(fileLogger);

    log.Info("Aislewing {Version} started; logging to {LogFile}", BuildVersion(),
             fileLogger->FilePath());

    int signal = 0;
    sigwait(&stopSignals, &signal);
    log.Info("Stopping on {Signal}", signal == SIGINT ? "SIGINT" : "SIGTERM");
    logs.RemoveSink(fileLogger);
    fileLogger->Dispose();
    return 0;
  } catch (const std::exception& error) {
    log.Critical(error, "Start-up failed");
    return 1;
  }
}

}  // namespace aislewing::host
