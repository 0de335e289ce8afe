#include "host/Program.hpp"

#include <csignal>
#include <filesystem>
#include <iostream>
#include <memory>
#include <system_error>

#include "common/BuildVersion.hpp"
#include "common/Clock.hpp"
#include "common/Log.hpp"
#include "flight/BridgeSettingsStore.hpp"
#include "host/Configuration.hpp"
#include "host/FileLogger.hpp"
#include "sim/MockScenario.hpp"
#include "sim/SimHub.hpp"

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

// The trace folder: the configured `TraceDir` with %NAME% references expanded and made absolute
// (the same rule as the data folder's), else "traces" beside the program.
std::filesystem::path TraceFolder(const Configuration& configuration,
                                  const std::filesystem::path& programFolder) {
  const auto configured = configuration.Get("TraceDir");
  if (!configured || configured->empty()) return programFolder / "traces";
  return flight::BridgeSettingsStore::DataDir(configured, programFolder);
}

void StartSource(const Configuration& configuration, sim::SimHub& hub) {
  const auto source = configuration.Get("StartSource").value_or("");
  if (source.empty() || source == "mock") {
    hub.UseMock();
  } else if (source == "msfs") {
    hub.UseMsfs([](const sim::SimAircraft&) { return std::vector<std::string>{}; },
                [](const sim::SimAircraft&) { return 0; });
  } else if (source != "none") {
    throw std::runtime_error("Unknown StartSource '" + source + "'. Use mock, msfs or none.");
  }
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

    auto& clock = SystemClock::Instance();
    flight::BridgeSettingsStore settings(
        flight::BridgeSettingsStore::DataDir(configuration.Get("DataDir"), programFolder));
    auto fileLogger = std::make_shared<FileLogger>(settings.DataDir(), clock);
    logs.AddSink(fileLogger);

    log.Info("Aislewing {Version} started; logging to {LogFile}", BuildVersion(),
             fileLogger->FilePath());

    sim::SimHub simHub(TraceFolder(configuration, programFolder), clock,
                       Logger("Aislewing.Sim.SimHub"));
    simHub.SetScenario(sim::MockScenario::ForRoute(configuration.Get("MockRoute")));
    StartSource(configuration, simHub);

    int signal = 0;
    sigwait(&stopSignals, &signal);
    log.Info("Stopping on {Signal}", signal == SIGINT ? "SIGINT" : "SIGTERM");
    simHub.Dispose();
    logs.RemoveSink(fileLogger);
    fileLogger->Dispose();
    return 0;
  } catch (const std::exception& error) {
    log.Critical(error, "Start-up failed");
    return 1;
  }
}

}  // namespace aislewing::host
