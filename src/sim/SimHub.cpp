#include "sim/SimHub.hpp"

#include <fmt/format.h>

#include <exception>
#include <stdexcept>
#include <system_error>

#include "sim/MockSimSource.hpp"
#include "sim/TraceFiles.hpp"
#include "sim/TraceReplaySource.hpp"

namespace aislewing::sim {

namespace {

// More recordings started within one second than anyone could ask for; past this the name
// search gives up rather than looping on a folder that refuses every name.
constexpr int kMaxRecordingsPerSecond = 10'000;

}  // namespace

SimHub::SimHub(std::filesystem::path traceDir, Clock& clock, Logger logger,
               MsfsSourceFactory msfsFactory)
    : clock_(clock),
      logger_(std::move(logger)),
      traceDir_(std::filesystem::absolute(traceDir)),
      msfsFactory_(std::move(msfsFactory)),
      scenario_(MockScenario::BuiltIn()) {}

SimHub::~SimHub() {
  Dispose();
  // A source started after disposal must still stop before the hub its handler points at goes.
  if (auto source = current_.Load()) source->Dispose();
}

void SimHub::UseMock(std::shared_ptr<const MockScenario> scenario) {
  if (!scenario) scenario = Scenario();
  const std::int32_t startDay =
      scenario->Date
          ? *scenario->Date
          : static_cast<std::int32_t>(clock_.UtcNow().UtcTicks() / DateTimeOffset::TicksPerDay);
  Switch([this, scenario, startDay]() -> std::shared_ptr<ISimSource> {
    return std::make_shared<MockSimSource>(scenario, startDay, clock_, logger_);
  });
}

void SimHub::UseMsfs(WatchedLVarsFunction watchedLVars, DoorCountFunction doorCount) {
  Switch([this, watchedLVars = std::move(watchedLVars),
          doorCount = std::move(doorCount)]() -> std::shared_ptr<ISimSource> {
    if (!msfsFactory_) throw std::runtime_error("The MSFS source isn't available in this build.");
    return msfsFactory_(watchedLVars, doorCount, logger_);
  });
}

void SimHub::UseReplay(std::string fileName) {
  // The trace is read before the switch lock is taken, so a slow or hostile file never holds up
  // other switches or the request threads waiting for them. The recording stops first, so the
  // trace being recorded can be replayed; a failed read still ends the old source (below).
  StopRecording();
  std::shared_ptr<ISimSource> loaded;
  std::exception_ptr failure;
  try {
    loaded = std::make_shared<TraceReplaySource>(TraceFiles::Resolve(traceDir_, fileName), clock_,
                                                 logger_);
  } catch (...) {
    failure = std::current_exception();
  }
  Switch([loaded = std::move(loaded), failure]() -> std::shared_ptr<ISimSource> {
    if (failure) std::rethrow_exception(failure);
    return loaded;
  });
}

void SimHub::Switch(SourceFactory factory) {
  std::exception_ptr failure;
  {
    std::lock_guard switchLock(switchMutex_);
    try {
      // A recording never spans two sources.
      StopRecording();
      if (auto old = current_.Load()) {
        old->TelemetryReceived().Unsubscribe(subscription_);
        current_.Store(nullptr);
        old->Dispose();
      }
      {
        std::lock_guard stateLock(stateMutex_);
        latest_.reset();
      }
      if (factory) {
        auto source = factory();
        subscription_ = source->TelemetryReceived().Subscribe(
            [this](const SimTelemetry& sample) { OnSample(sample); });
        current_.Store(source);
        source->Start();
        logger_.Info("Sim source: {Name}", source->Name());
      }
    } catch (...) {
      failure = std::current_exception();
    }
  }
  // Raised after a failed switch as well, so that nobody keeps showing a source that is gone.
  changed_.Raise();
  if (failure) std::rethrow_exception(failure);
}

void SimHub::OnSample(const SimTelemetry& sample) {
  auto latest = std::make_shared<const SimTelemetry>(sample);
  const DateTimeOffset now = clock_.UtcNow();
  {
    std::lock_guard lock(stateMutex_);
    latest_ = std::move(latest);
    lastSampleTime_ = now;
  }
  if (auto recorder = recorder_.Load()) recorder->Append(sample);
  telemetryReceived_.Raise(sample);
}

std::shared_ptr<const SimTelemetry> SimHub::Latest() const {
  std::lock_guard lock(stateMutex_);
  return latest_;
}

SimConnection SimHub::Connection() const {
  const auto source = current_.Load();
  if (!source) return SimConnection::Disconnected;
  const SimConnection own = source->Connection();
  if (own != SimConnection::Connected) return own;
  const std::int64_t nowTicks = clock_.UtcNow().UtcTicks();
  std::lock_guard lock(stateMutex_);
  if (!latest_) return SimConnection::Connecting;
  if (nowTicks - lastSampleTime_.UtcTicks() > StaleAfterTicks) return SimConnection::Stale;
  return SimConnection::Connected;
}

std::string SimHub::StartRecording() {
  const auto source = current_.Load();
  if (!source) throw std::runtime_error("No sim source to record");
  StopRecording();

  const auto local = clock_.UtcNow().ToLocalTime().ToParts();
  const std::string stem =
      fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}-{}", local.Year, local.Month, local.Day,
                  local.Hour, local.Minute, local.Second, ToLowerName(source->Kind()));
  // Two recordings started within the same second get "-2", "-3", ... rather than one
  // replacing the other.
  for (int attempt = 1; attempt <= kMaxRecordingsPerSecond; ++attempt) {
    const std::string name = attempt == 1
                                 ? stem + std::string(TraceFiles::Extension)
                                 : fmt::format("{}-{}{}", stem, attempt, TraceFiles::Extension);
    const std::filesystem::path path = traceDir_ / name;
    std::shared_ptr<TraceRecorder> recorder;
    try {
      recorder = std::make_shared<TraceRecorder>(path, *source, clock_);
    } catch (const std::filesystem::filesystem_error& error) {
      if (error.code() == std::errc::file_exists) continue;
      throw;
    }
    // A recording started at the same moment by another request ends here rather than running
    // on unseen.
    if (auto previous = recorder_.Exchange(recorder)) {
      previous->Dispose();
      logger_.Info("Recorded {Frames} frames to {Path}", previous->Frames(), previous->Path());
    }
    logger_.Info("Recording to {Path}", path);
    return name;
  }
  throw std::filesystem::filesystem_error("No free trace file name", traceDir_ / stem,
                                          std::make_error_code(std::errc::file_exists));
}

void SimHub::StopRecording() {
  if (auto recorder = recorder_.Exchange(nullptr)) {
    recorder->Dispose();
    logger_.Info("Recorded {Frames} frames to {Path}", recorder->Frames(), recorder->Path());
  }
}

void SimHub::Dispose() {
  if (disposed_.exchange(true)) return;
  StopRecording();
  if (auto source = current_.Load()) source->Dispose();
}

}  // namespace aislewing::sim
