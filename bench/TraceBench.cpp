// Trace files, side by side in one run:
// - read: TraceFiles::Read of a 100 000-frame trace of the mock flight (inflate, split lines,
//   parse and bind every frame) against inflating the same file with zlib alone (goal: ratio at
//   most 3);
// - the mock flight model: samples computed per second (advance by one 50 ms tick, then build
//   the sample).
// Prints "read ratio (TraceFiles::Read / zlib inflate): x" and the samples per second.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "BenchSupport.hpp"
#include "sim/MockFlight.hpp"
#include "sim/MockScenario.hpp"
#include "sim/TraceFiles.hpp"
#include "sim/TraceRecorder.hpp"

namespace aislewing::bench {

namespace fs = std::filesystem;
using sim::MockFlight;
using sim::MockScenario;

constexpr int kFrames = 100'000;

/// A clock that the writer moves by hand, so that every sample becomes a frame.
class SteppedClock final : public Clock {
 public:
  DateTimeOffset UtcNow() const override { return DateTimeOffset::FromUnixMilliseconds(0); }
  Duration Monotonic() const override { return now_.load(); }
  bool SleepUntil(Duration, std::stop_token) override { return false; }
  void Advance(Duration span) { now_.store(now_.load() + span); }

 private:
  std::atomic<Duration> now_{Duration::zero()};
};

/// A source description for the trace header.
class MockDescription final : public sim::ISimSource {
 public:
  std::string Name() const override { return "Mock flight EPGD \u2192 EHAM"; }
  sim::SimSourceKind Kind() const override { return sim::SimSourceKind::Mock; }
  sim::SimConnection Connection() const override { return sim::SimConnection::Connected; }
  std::optional<sim::SimAircraft> Aircraft() const override {
    return MockScenario::BuiltIn()->Aircraft;
  }
  Event<const sim::SimTelemetry&>& TelemetryReceived() override { return event_; }
  void Start() override {}
  void Dispose() override {}

 private:
  Event<const sim::SimTelemetry&> event_;
};

fs::path WriteTrace(const fs::path& folder) {
  const fs::path path = folder / "bench.awbtrace.gz";
  SteppedClock clock;
  MockDescription source;
  MockFlight flight(MockScenario::BuiltIn(), kStartDay);
  sim::TraceRecorder recorder(path, source, clock);
  for (int i = 0; i < kFrames; ++i) {
    // A tenth of a second of flight per frame: the whole flight, stand to stand.
    flight.Advance(0.1);
    recorder.Append(flight.Telemetry(false, 1));
    clock.Advance(std::chrono::milliseconds(100));
  }
  recorder.Dispose();
  if (recorder.Frames() != kFrames) {
    std::fprintf(stderr, "wrote %lld frames\n", static_cast<long long>(recorder.Frames()));
    std::exit(1);
  }
  return path;
}

fs::path& TracePath() {
  static fs::path path;
  return path;
}

void ReadOurs(benchmark::State& state) {
  for (auto _ : state) {
    auto trace = sim::TraceFiles::Read(TracePath());
    benchmark::DoNotOptimize(trace.second.data());
    if (trace.second.size() != kFrames) state.SkipWithError("frames lost");
  }
  state.SetItemsProcessed(state.iterations() * kFrames);
}

void InflateZlib(benchmark::State& state) {
  std::vector<char> buffer(64 * 1024);
  for (auto _ : state) {
    gzFile file = gzopen(TracePath().c_str(), "rb");
    std::size_t total = 0;
    int read = 0;
    while ((read = gzread(file, buffer.data(), static_cast<unsigned>(buffer.size()))) > 0) {
      total += static_cast<std::size_t>(read);
    }
    gzclose(file);
    benchmark::DoNotOptimize(total);
  }
  state.SetItemsProcessed(state.iterations() * kFrames);
}

void MockSamples(benchmark::State& state) {
  MockFlight flight(MockScenario::BuiltIn(), kStartDay);
  for (auto _ : state) {
    flight.Advance(0.05);
    auto sample = flight.Telemetry(false, 1);
    benchmark::DoNotOptimize(&sample);
    if (flight.Step() == sim::MockStep::Parked) flight.Reset();
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace aislewing::bench

int main(int argc, char** argv) {
  using namespace aislewing::bench;
  char folderTemplate[] = "/tmp/aislewing-trace-bench-XXXXXX";
  if (mkdtemp(folderTemplate) == nullptr) return 1;
  const fs::path folder = folderTemplate;
  TracePath() = WriteTrace(folder);
  std::printf("trace: %d frames, %ju bytes compressed\n", kFrames,
              static_cast<std::uintmax_t>(fs::file_size(TracePath())));

  const int repetitions = 5;
  for (auto* benchmark : {
           benchmark::RegisterBenchmark("read/ours", ReadOurs),
           benchmark::RegisterBenchmark("read/zlib", InflateZlib),
           benchmark::RegisterBenchmark("mock/samples", MockSamples),
       }) {
    benchmark->Repetitions(repetitions)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  ResultReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("read ratio (TraceFiles::Read / zlib inflate): %.2f (goal <= 3)\n",
              reporter.Ratio("read/ours", "read/zlib"));
  std::printf("mock flight samples per second: %.0f\n", reporter.Rate("mock/samples"));
  benchmark::Shutdown();
  fs::remove_all(folder);
  return 0;
}
