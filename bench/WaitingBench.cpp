// A whole bridge on loopback with requests that wait on outside services in flight at once: 64
// photo requests on photos that never settle, 6 update checks against a silent update server and
// 4 safety checks against an unreachable video site. Measures GET /api/health (p99), a new seat's
// websocket first message and a manual departure's "Safety video started", side by side with the
// same bridge idle. Goals: health p99 < 20 ms, first message < 100 ms, video started within 1 s.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.hpp"
#include "common/HttpClient.hpp"
#include "common/Log.hpp"
#include "flight/FlightService.hpp"
#include "host/Program.hpp"
#include "pois/WikimediaPoiSource.hpp"
#include "sim/FlightPlan.hpp"
#include "support/LoopbackClient.hpp"
#include "support/PackageWriter.hpp"
#include "support/TempDir.hpp"

namespace aislewing::bench {

using namespace std::chrono_literals;
using BenchClock = std::chrono::steady_clock;

constexpr int PhotoRequests = 64;
constexpr int UpdateChecks = 6;
constexpr int SafetyChecks = 4;
constexpr int Places = 16;
constexpr std::string_view UpdateUrl = "https://updates.example/stable.json";

/// The outside world: the knowledge base answers a row of castles along the mock route; the
/// media repository, the video site and the update server never answer (until the request is
/// stopped); everything else fails at once.
class SilentWorld final : public IHttpTransport {
 public:
  HttpResult Send(const HttpRequest& request, std::stop_token stop) override {
    if (request.Url == pois::WikimediaPoiSource::DefaultEndpoint) return Answer(200, Castles());
    if (request.Url == "https://commons.wikimedia.org/w/api.php" ||
        request.Url.starts_with("https://www.youtube.com/oembed") || request.Url == UpdateUrl) {
      std::mutex mutex;
      std::condition_variable_any never;
      std::unique_lock lock(mutex);
      never.wait(lock, stop, [] { return false; });
      return HttpResult(HttpError{HttpErrorKind::Cancelled, "stopped"});
    }
    return HttpResult(HttpError{HttpErrorKind::Network, "unreachable"});
  }

 private:
  static HttpResult Answer(int status, std::string body) {
    HttpResponse response;
    response.Status = status;
    response.Body = std::move(body);
    return HttpResult(std::move(response));
  }

  static std::string Castles() {
    std::string rows;
    for (int i = 0; i < Places; ++i) {
      const double lon = 6.0 + 11.0 * i / Places;
      const double lat = 52.4 + (lon - 4.76) * (54.38 - 52.31) / (18.47 - 4.76);
      const std::string id = "Q" + std::to_string(100 + i);
      if (!rows.empty()) rows += ",";
      rows +=
          R"j({"item":{"type":"uri","value":"http://www.wikidata.org/entity/)j" + id +
          R"j("},"cls":{"value":"http://www.wikidata.org/entity/Q23413"},"sl":{"value":"40"},)j" +
          R"j("c":{"value":"Point()j" + std::to_string(lon) + " " + std::to_string(lat) +
          R"j()"},"names":{"value":"en=Castle )j" + id +
          R"j("},"images":{"value":"1=http://commons.wikimedia.org/wiki/Special:FilePath/)j" +
          "Castle%20" + id + R"j(.jpg"},"titles":{"value":"en=Castle )j" + id + R"j("}})j";
    }
    return R"({"head":{"vars":[]},"results":{"bindings":[)" + rows + "]}}";
  }
};

/// Counts the safety programme's starts in the log.
class StartWatch final : public LogSink {
 public:
  void Write(const LogEntry& entry) override {
    if (entry.Message.find("Safety video started") == std::string::npos) return;
    {
      std::lock_guard lock(mutex_);
      ++starts_;
    }
    changed_.notify_all();
  }
  int Starts() {
    std::lock_guard lock(mutex_);
    return starts_;
  }
  /// Waits until more than `seen` starts were logged; the time it took, or none within 10 s.
  std::optional<BenchClock::duration> WaitBeyond(int seen, BenchClock::time_point from) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, 10s, [&] { return starts_ > seen; })) return std::nullopt;
    return BenchClock::now() - from;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int starts_ = 0;
};

class NoBox final : public host::IMessageBox {
 public:
  int Show(std::string_view, int) override { return host::MessageBoxFlags::AnswerNo; }
};
class NoShell final : public host::IShell {
 public:
  void Open(const std::string&) override {}
};
class FreePorts final : public host::IPortTable {
 public:
  bool IsListening(std::uint16_t) override { return false; }
  std::optional<std::string> OwnerName(std::uint16_t) override { return std::nullopt; }
};
class NoProcesses final : public host::IProcessList {
 public:
  std::vector<host::ProcessInfo> List() override { return {}; }
};

/// The bridge, the clients that keep the waiting requests in flight, and the measurements.
struct Bridge {
  Bridge() {
    LogManager::Instance().SetMinimumLevel(LogLevel::Information);
    LogManager::Instance().AddSink(watch);
    const auto shipped = folder.Path() / "shipped";
    test::PackageWriter("core", "core")
        .Registry("systems.json", "systems", R"([{"id":"generic","name":"Generic"}])")
        .WriteFolder(shipped / "core");
    test::PackageWriter("air.one", "airline")
        .Registry("airlines.json", "airlines", R"([{"icao":"ONE","name":"One"}])")
        .Registry("videos.json", "safetyVideos",
                  R"([{"id":"v-one","airline":"ONE","language":"en","provider":"youtube",
                       "videoId":"safe1","embeddable":true,"durationSeconds":240}])")
        .WriteFolder(shipped / "air.one");
    host::Program::Context context;
    context.Args = {"--DataDir",
                    (folder.Path() / "data").string(),
                    "--urls",
                    "http://127.0.0.1:0",
                    "--ShippedPackages",
                    shipped.string(),
                    "--Updates:Channel",
                    "stable",
                    "--Updates:Url",
                    std::string(UpdateUrl)};
    context.ProgramFolder = folder.Path() / "program";
    context.WorkingFolder = folder.Path() / "work";
    context.Desktop.MessageBox = std::make_shared<NoBox>();
    context.Desktop.Shell = std::make_shared<NoShell>();
    context.Desktop.Ports = std::make_shared<FreePorts>();
    context.Desktop.Processes = std::make_shared<NoProcesses>();
    context.HttpTransport = std::make_shared<SilentWorld>();
    program.emplace(std::move(context));
    if (!program->Start()) throw std::runtime_error("the bridge did not start");
    port = program->Endpoints().at(0).Port;
    sim::FlightPlan plan;
    plan.Source = "simbrief";
    plan.OfpId = "1";
    plan.AirlineIcao = "ONE";
    plan.Origin.Icao = "EPGD";
    plan.Origin.Lat = 54.3776;
    plan.Origin.Lon = 18.4662;
    plan.Destination.Icao = "EHAM";
    plan.Destination.Lat = 52.3086;
    plan.Destination.Lon = 4.7639;
    program->Flight().SetPlan(plan, "Plan");
    // The corridor's places, for the photo requests.
    const auto until = BenchClock::now() + 20s;
    while (ids.empty() && BenchClock::now() < until) {
      const auto corridor = test::HttpGet(port, "/api/pois/corridor").Body;
      for (std::size_t at = corridor.find(R"("id":"Q)"); at != std::string::npos;
           at = corridor.find(R"("id":"Q)", at + 1)) {
        const auto end = corridor.find('"', at + 6);
        ids.push_back(corridor.substr(at + 6, end - at - 6));
      }
      if (ids.empty()) std::this_thread::sleep_for(50ms);
    }
    if (ids.empty()) throw std::runtime_error("the corridor has no places");
  }

  ~Bridge() {
    StopLoad();
    program.reset();
    LogManager::Instance().RemoveSink(watch);
  }

  /// Keeps every waiting request in flight: each client asks again as soon as it is answered.
  void StartLoad() {
    const auto loop = [this](std::string method, std::string target, std::atomic<int>& inFlight) {
      clients.emplace_back([this, method, target, &inFlight](std::stop_token stop) {
        while (!stop.stop_requested()) {
          ++inFlight;
          try {
            test::HttpExchange(port, method, target, {}, "");
          } catch (const std::exception&) {
          }
          --inFlight;
        }
      });
    };
    for (int i = 0; i < PhotoRequests; ++i) {
      loop("GET", "/api/photos/" + ids[static_cast<std::size_t>(i) % ids.size()], photos);
    }
    for (int i = 0; i < UpdateChecks; ++i) loop("POST", "/api/admin/update/check", updates);
    for (int i = 0; i < SafetyChecks; ++i) loop("POST", "/api/admin/safety/check", checks);
    // Until the waiting requests have reached the bridge.
    std::this_thread::sleep_for(1s);
  }

  /// The clients' requests end with the bridge; their threads are left to end with it.
  void StopLoad() {
    for (auto& client : clients) client.request_stop();
    program.reset();
    clients.clear();
  }

  test::TempDir folder;
  std::shared_ptr<StartWatch> watch = std::make_shared<StartWatch>();
  std::optional<host::Program> program;
  std::uint16_t port = 0;
  std::vector<std::string> ids;
  std::vector<std::jthread> clients;
  /// Requests sent and not yet answered, by kind.
  std::atomic<int> photos{0};
  std::atomic<int> updates{0};
  std::atomic<int> checks{0};
};

double Ms(BenchClock::duration span) {
  return std::chrono::duration<double, std::milli>(span).count();
}

double Percentile(std::vector<double> samples, double fraction) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  const auto index = static_cast<std::size_t>(fraction * static_cast<double>(samples.size() - 1));
  return samples[index];
}

struct Figures {
  double HealthP50Ms = 0;
  double HealthP99Ms = 0;
  double FirstMessageMaxMs = 0;
  double VideoStartedMs = -1;
};

/// 300 health requests, 20 new seats and one manual departure on the bridge as it stands.
Figures Measure(Bridge& bridge) {
  Figures figures;
  std::vector<double> health;
  for (int i = 0; i < 300; ++i) {
    const auto start = BenchClock::now();
    const auto answer = test::HttpGet(bridge.port, "/api/health");
    health.push_back(Ms(BenchClock::now() - start));
    if (answer.Status != 200) throw std::runtime_error("health failed");
  }
  figures.HealthP50Ms = Percentile(health, 0.5);
  figures.HealthP99Ms = Percentile(health, 0.99);
  for (int i = 0; i < 20; ++i) {
    const auto start = BenchClock::now();
    test::LoopbackWebSocket seat(bridge.port, "/ws");
    if (!seat.Receive(10000ms)) throw std::runtime_error("no first message");
    figures.FirstMessageMaxMs = std::max(figures.FirstMessageMaxMs, Ms(BenchClock::now() - start));
  }
  const int seen = bridge.watch->Starts();
  // The window's departure is refused until the flight has its first sample.
  const auto until = BenchClock::now() + 10s;
  while (BenchClock::now() < until) {
    const auto start = BenchClock::now();
    if (test::HttpExchange(bridge.port, "POST", "/api/admin/flight/departure", {}, "").Status ==
        200) {
      if (const auto took = bridge.watch->WaitBeyond(seen, start)) {
        figures.VideoStartedMs = Ms(*took);
      }
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  return figures;
}

void Report(benchmark::State& state, const Figures& figures) {
  state.counters["health_p50_ms"] = figures.HealthP50Ms;
  state.counters["health_p99_ms"] = figures.HealthP99Ms;
  state.counters["first_message_max_ms"] = figures.FirstMessageMaxMs;
  state.counters["video_started_ms"] = figures.VideoStartedMs;
}

Figures idleFigures;
Figures loadedFigures;

void Idle(benchmark::State& state) {
  for (auto _ : state) {
    Bridge bridge;
    idleFigures = Measure(bridge);
  }
  Report(state, idleFigures);
}

void Loaded(benchmark::State& state) {
  for (auto _ : state) {
    Bridge bridge;
    bridge.StartLoad();
    std::printf("in flight: %d photos, %d update checks, %d safety checks\n", bridge.photos.load(),
                bridge.updates.load(), bridge.checks.load());
    loadedFigures = Measure(bridge);
    std::printf("in flight after: %d photos, %d update checks, %d safety checks\n",
                bridge.photos.load(), bridge.updates.load(), bridge.checks.load());
    bridge.StopLoad();
  }
  Report(state, loadedFigures);
}

}  // namespace aislewing::bench

int main(int argc, char** argv) {
  using namespace aislewing::bench;
  for (auto* benchmark : {
           benchmark::RegisterBenchmark("waiting/idle_bridge", Idle),
           benchmark::RegisterBenchmark("waiting/loaded_bridge", Loaded),
       }) {
    benchmark->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  ResultReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf(
      "with %d photo waits, %d update checks and %d safety checks in flight (idle in brackets):\n"
      "  /api/health p99 %.2f ms [%.2f] (goal: < 20 ms)\n"
      "  new seat's first message, worst of 20: %.2f ms [%.2f] (goal: < 100 ms)\n"
      "  manual departure to \"Safety video started\": %.2f ms [%.2f] (goal: < 1000 ms)\n",
      PhotoRequests, UpdateChecks, SafetyChecks, loadedFigures.HealthP99Ms, idleFigures.HealthP99Ms,
      loadedFigures.FirstMessageMaxMs, idleFigures.FirstMessageMaxMs, loadedFigures.VideoStartedMs,
      idleFigures.VideoStartedMs);
  return 0;
}
