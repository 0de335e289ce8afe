// The flight service at full speed: a whole recorded mock flight, Gdańsk to Amsterdam, stand to
// stand at ten samples per second (as traces are recorded), fed through the hub into
// FlightService with its plan set and time-zone data loaded (the machine's zoneinfo bundled, and
// boundaries for the zones along the route). Each run starts with a fresh source, as a replay
// does.
// Prints "flight time / processing time: x" after the table (goal: at least 2000).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "BenchSupport.hpp"
#include "common/Clock.hpp"
#include "common/HttpClient.hpp"
#include "common/Log.hpp"
#include "flight/BridgeSettingsStore.hpp"
#include "flight/FlightService.hpp"
#include "flight/SimBriefClient.hpp"
#include "registry/BoundaryWriter.hpp"
#include "registry/TimeZoneBoundaries.hpp"
#include "registry/TimeZoneData.hpp"
#include "registry/TzBundle.hpp"
#include "registry/TzDatabase.hpp"
#include "sim/FlightPlan.hpp"
#include "sim/ISimSource.hpp"
#include "sim/MockFlight.hpp"
#include "sim/MockScenario.hpp"
#include "sim/SimHub.hpp"

namespace aislewing::bench {

namespace fs = std::filesystem;
using sim::MockScenario;

constexpr double kFrameSeconds = 0.1;

/// The recorded flight: every frame from cold and dark to five minutes after parking.
struct Recording {
  std::vector<sim::SimTelemetry> Frames;
  double FlightSeconds = 0;
};

const Recording& Flight() {
  static const Recording recording = [] {
    Recording out;
    sim::MockFlight flight(MockScenario::BuiltIn(), kStartDay);
    double afterParked = 0;
    while (afterParked < 300) {
      flight.Advance(kFrameSeconds);
      out.Frames.push_back(flight.Telemetry(false, 1));
      if (flight.Step() == sim::MockStep::Parked) afterParked += kFrameSeconds;
    }
    const auto first = out.Frames.front().SimTimeUtc.UtcTicks();
    const auto last = out.Frames.back().SimTimeUtc.UtcTicks();
    out.FlightSeconds =
        static_cast<double>(last - first) / static_cast<double>(DateTimeOffset::TicksPerSecond);
    return out;
  }();
  return recording;
}

/// Zones along the route: the Netherlands, Germany, Poland, as plain boxes.
std::shared_ptr<const registry::TimeZoneData> TimeZones() {
  static const std::shared_ptr<const registry::TimeZoneData> data = [] {
    const auto box = [](const char* zone, double west, double east) {
      return registry::BoundaryShape{
          zone, {{{west, 47}, {east, 47}, {east, 56}, {west, 56}, {west, 47}}}};
    };
    std::istringstream boundaries(registry::BoundaryWriter::Write(
        "bench", 100000,
        {box("Europe/Amsterdam", 3, 7.2), box("Europe/Berlin", 7.2, 14.2),
         box("Europe/Warsaw", 14.2, 24.2)}));
    const auto built = registry::TzBundle::FromZoneinfo("/usr/share/zoneinfo");
    std::istringstream bundle(built.Bytes);
    return std::make_shared<const registry::TimeZoneData>(
        registry::TimeZoneBoundaries::Read(boundaries), registry::TzDatabase::Read(bundle));
  }();
  return data;
}

/// A replay-like source whose frames the benchmark hands to the hub itself, on its own thread.
class RecordedSource final : public sim::ISimSource {
 public:
  std::string Name() const override { return "Recorded mock flight"; }
  sim::SimSourceKind Kind() const override { return sim::SimSourceKind::Replay; }
  sim::SimConnection Connection() const override { return sim::SimConnection::Connected; }
  std::optional<sim::SimAircraft> Aircraft() const override {
    return MockScenario::BuiltIn()->Aircraft;
  }
  Event<const sim::SimTelemetry&>& TelemetryReceived() override { return telemetry_; }
  void Start() override {}
  void Dispose() override {}

  void Send(const sim::SimTelemetry& sample) { telemetry_.Raise(sample); }

 private:
  Event<const sim::SimTelemetry&> telemetry_;
};

/// No network: nothing in the benchmark imports a plan.
class NoTransport final : public IHttpTransport {
 public:
  HttpResult Send(const HttpRequest&, std::stop_token) override {
    return HttpError{HttpErrorKind::Network, "no network in the benchmark"};
  }
};

void WholeFlight(benchmark::State& state) {
  const auto& recording = Flight();
  const fs::path folder = fs::temp_directory_path() / "aislewing-flight-bench";
  flight::BridgeSettingsStore settings(folder / "data");
  sim::SimHub hub(folder / "traces", SystemClock::Instance(), Logger("Bench.SimHub"));
  const flight::SimBriefClient simBrief(HttpClient(std::make_shared<NoTransport>(), "0.0.0"));
  flight::FlightService service(hub, simBrief, settings,
                                flight::FlightService::PackageData{nullptr, &TimeZones, nullptr},
                                SystemClock::Instance());
  service.Start();
  const auto plan = sim::FlightPlan::FromMock(*MockScenario::BuiltIn(), kStartDay);

  for (auto _ : state) {
    state.PauseTiming();
    auto source = std::make_shared<RecordedSource>();
    hub.Switch([source] { return source; });
    service.SetPlan(plan, "Mock flight plan");
    state.ResumeTiming();
    for (const auto& frame : recording.Frames) source->Send(frame);
  }
  const auto snapshot = service.Snapshot();
  if (snapshot.Phase != flight::FlightPhase::Arrived) {
    state.SkipWithError("the flight did not arrive");
  } else if (!snapshot.Info || !snapshot.Info->PositionTimeZone) {
    state.SkipWithError("the flight had no position time zone");
  }
  hub.Dispose();
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(recording.Frames.size()));
}

}  // namespace aislewing::bench

int main(int argc, char** argv) {
  using namespace aislewing::bench;
  const auto& recording = Flight();
  std::printf("recorded flight: %zu frames, %.0f s of flight\n", recording.Frames.size(),
              recording.FlightSeconds);
  benchmark::RegisterBenchmark("flight/whole_mock_flight", WholeFlight)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::Initialize(&argc, argv);
  ResultReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double seconds = reporter.Seconds("flight/whole_mock_flight");
  if (seconds > 0) {
    std::printf("flight time / processing time: %.0f (goal: at least 2000)\n",
                recording.FlightSeconds / seconds);
  }
  benchmark::Shutdown();
  return 0;
}
