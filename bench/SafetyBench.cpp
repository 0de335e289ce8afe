// The safety-video programme's 100 ms step with 1000 seat-back seats in 8 groups, each seat
// reporting once a second (100 reports between two ticks): Tick plus Body, side by side with the
// least a tick does, copying the hub's seat list once. Prints the ratio (goal: at most 3).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "BenchSupport.hpp"
#include "common/Clock.hpp"
#include "common/HttpClient.hpp"
#include "common/Log.hpp"
#include "flight/BridgeSettingsStore.hpp"
#include "flight/FlightService.hpp"
#include "flight/SimBriefClient.hpp"
#include "hub/ClientHub.hpp"
#include "hub/HubSafetySeats.hpp"
#include "ife/PackageService.hpp"
#include "ife/ResolutionService.hpp"
#include "ife/SafetyVideoService.hpp"
#include "sim/SimHub.hpp"

namespace aislewing::bench {

// Drives the real hub and safety service with in-memory seats, so the timings hold no network
// traffic from the seats. Building the shared fixture loads the packages, connects the seats,
// delivers their hellos and starts the video, in that order. Both benchmarks then deliver the same
// batch of reports in every iteration; one goes on to Tick and Body, the other to a copy of the
// seat list. The fixture and its report counter carry over from one benchmark to the next.
constexpr int Seats = 1000;
// A second holds ten steps of 100 ms, so 1000 / 10 = 100 seats report in each.
constexpr int ReportsPerTick = Seats / 10;

/// A seat whose messages the bench hands to the hub; it takes every message sent to it at once.
class BenchSocket final : public hub::WebSocket {
 public:
  void AsyncSend(std::shared_ptr<const std::string>, Done done) override { done(true); }
  void AsyncClose(std::uint16_t, std::string, Done done) override { done(true); }
  // Keeps the callback instead of calling it: the receive stays pending until Deliver or Abort
  // completes it.
  void AsyncReceive(std::size_t, ReceiveDone done) override { receive = std::move(done); }
  void Abort() override {
    // The member is emptied before the callback runs, because the callback may ask for the next
    // message at once; clearing it afterwards would lose that new receive.
    if (auto pending = std::exchange(receive, {})) pending(hub::Received{});
  }
  void Deliver(std::string text) {
    // With no receive pending the text is dropped silently, so the hub must be listening before a
    // seat speaks.
    if (auto pending = std::exchange(receive, {})) {
      pending(hub::Received{hub::ReceiveStatus::Message, std::move(text)});
    }
  }

  // Holds at most one pending receive and is empty when there is none.
  ReceiveDone receive;
};

// Answers "ok" to every check at once, so no video is looked at and the check adds next to nothing
// to the timings.
class NoCheck final : public ife::IVideoCheck {
 public:
  std::optional<ife::VideoCheck> Check(std::string_view, std::string_view,
                                       std::stop_token) override {
    return ife::VideoCheck{"ok", std::nullopt, std::nullopt, {}};
  }
};

// Members are constructed in the order they are declared, not in the order of the initialiser
// list, so whatever a service is given in the constructor must be declared above it, as check is
// above safety.
struct SafetyFixture {
  SafetyFixture()
      : folder(std::filesystem::temp_directory_path() / "aislewing-safety-bench"),
        transport(std::make_shared<CurlHttpTransport>()),
        simBrief(HttpClient(transport, "1.0.0"), "https://simbrief.invalid"),
        settings(folder / "data"),
        simHub(folder / "traces", SystemClock::Instance(), Logger("Bench.SimHub")),
        packages(PackageOptions(), settings),
        flight(simHub, simBrief, settings, {}, SystemClock::Instance()),
        hub(hub::ClientHub::Create(SystemClock::Instance())),
        seats(*hub),
        resolution(packages, flight, simHub, settings,
                   [](const registry::Resolution&) { return std::string(); }),
        safety(resolution, flight, simHub, seats, settings, check, SystemClock::Instance()) {
    packages.Load();
    const char* classes[] = {"First", "Business", "Premium Economy", "Economy"};
    const char* languages[] = {"en", "de"};
    // Class and language together repeat every 8 seats, which makes the groups equal at 125 seats
    // each. Seat 5, for example, is Business (5 % 4 = 1) and "de" (5 / 4 = 1, odd).
    for (int i = 0; i < Seats; ++i) {
      auto socket = std::make_shared<BenchSocket>();
      // Comes before the hello, since Deliver needs the receive that the hub posts.
      hub->RunSeatClient(socket, "bench", "bench", nullptr);
      socket->Deliver(R"({"v":1,"type":"hello","body":{"deviceId":"dev-)" + std::to_string(i) +
                      R"(","seat":")" + std::to_string(i) + R"(A","cabinClass":")" +
                      classes[i % 4] + R"(","language":")" + languages[(i / 4) % 2] + "\"}}");
      sockets.push_back(std::move(socket));
    }
    safety.StartVideo("bench");
  }
  // Runs before any member is destroyed, so the sim hub is disposed while the services built on it
  // still exist.
  ~SafetyFixture() { simHub.Dispose(); }

  // Static, because the initialiser list calls it while the fixture is still under construction.
  static ife::PackageService::Configuration PackageOptions() {
    ife::PackageService::Configuration options;
    options.BridgeVersion = "1.0.0";
    return options;
  }

  /// The reports that arrive between two ticks: each seat once a second.
  void Reports() {
    for (int i = 0; i < ReportsPerTick; ++i) {
      auto& socket = *sockets[next % Seats];
      // The mode flips after each full round of seats: reports 0 to 999 say "playing", 1000 to
      // 1999 "paused". Each seat thus reports a different mode from its last one.
      const char* mode = (next / Seats) % 2 == 0 ? "playing" : "paused";
      socket.Deliver(R"({"v":1,"type":"safety-status","body":{"run":1,"mode":")" +
                     std::string(mode) + R"(","videoId":"x","durationS":240}})");
      ++next;
    }
  }

  std::filesystem::path folder;
  std::shared_ptr<CurlHttpTransport> transport;
  // The .invalid top-level domain is reserved and never resolves, so this client cannot reach a
  // real service.
  flight::SimBriefClient simBrief;
  flight::BridgeSettingsStore settings;
  sim::SimHub simHub;
  ife::PackageService packages;
  flight::FlightService flight;
  std::shared_ptr<hub::ClientHub> hub;
  hub::HubSafetySeats seats;
  NoCheck check;
  ife::ResolutionService resolution;
  ife::SafetyVideoService safety;
  std::vector<std::shared_ptr<BenchSocket>> sockets;
  // Counts reports over the fixture's whole life; its remainder by Seats picks the seat and its
  // quotient the mode.
  long next = 0;
};

SafetyFixture& SharedSafety() {
  static SafetyFixture fixture;
  return fixture;
}

void TickAndBody(benchmark::State& state) {
  auto& fixture = SharedSafety();
  for (auto _ : state) {
    // Delivering the reports is inside the timed loop here and in CopySeatList, so both sides of
    // the ratio carry that cost.
    fixture.Reports();
    benchmark::DoNotOptimize(fixture.safety.Tick());
    benchmark::DoNotOptimize(fixture.safety.Body());
  }
}

void CopySeatList(benchmark::State& state) {
  auto& fixture = SharedSafety();
  for (auto _ : state) {
    fixture.Reports();
    benchmark::DoNotOptimize(fixture.hub->Entries());
  }
}

}  // namespace aislewing::bench

int main(int argc, char** argv) {
  using namespace aislewing::bench;
  // The first call of SharedSafety happens here, which keeps building the fixture out of the
  // benchmarks' times.
  std::printf("%d seat-back seats in %zu groups, %d reports between ticks\n", Seats,
              SharedSafety().safety.Body().Variants.size(), ReportsPerTick);
  for (auto* benchmark : {
           benchmark::RegisterBenchmark("safety/tick_and_body", TickAndBody),
           benchmark::RegisterBenchmark("safety/copy_seat_list", CopySeatList),
       }) {
    // Each benchmark runs five times and only the aggregates, such as mean and median, are
    // reported, which dampens the noise of a single run.
    benchmark->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);
  }
  benchmark::Initialize(&argc, argv);
  ResultReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("safety ratio (Tick + Body / copying the seat list): %.2f (goal: at most 3)\n",
              reporter.Ratio("safety/tick_and_body", "safety/copy_seat_list"));
  return 0;
}
