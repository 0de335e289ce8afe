// Twenty package uploads of 50 MB at once, each naming a foreign host, against the real server,
// pipeline and install route. Goal: resident memory grows by less than 20 MB over the run, and
// every upload is refused before any of its body is sent. Each client sends the head, waits for
// the answer before sending a byte of the body, then pushes the whole 50 MB anyway, so that a
// server holding bodies would show it in its memory. Prints the growth, the answers and how many
// were refused before their body.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.hpp"
#include "api/PackageRoutes.hpp"
#include "api/RouteTable.hpp"
#include "api/WaitingWork.hpp"
#include "flight/BridgeSettingsStore.hpp"
#include "host/AdminNetworkGuard.hpp"
#include "host/HttpServer.hpp"
#include "host/RequestPipeline.hpp"
#include "ife/PackageInstaller.hpp"
#include "ife/PackageService.hpp"

namespace aislewing::bench {

namespace fs = std::filesystem;

constexpr int Uploads = 20;
constexpr std::size_t UploadBytes = 50 * 1024 * 1024;
constexpr double GoalGrowthMb = 20;

/// Resident memory of this process in bytes.
std::size_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  std::size_t resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

/// What one upload saw.
struct UploadOutcome {
  int Status = 0;
  bool RefusedBeforeBody = false;
  std::size_t BodyBytesSent = 0;
};

int ConnectLoopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    throw std::runtime_error("can't connect to the server");
  }
  return fd;
}

/// Reads what is there within `waitMs`; false when nothing came or the connection ended.
bool ReadAvailable(int fd, std::string& into, int waitMs) {
  pollfd wait{fd, POLLIN, 0};
  if (::poll(&wait, 1, waitMs) <= 0) return false;
  char chunk[4096];
  const auto got = ::recv(fd, chunk, sizeof chunk, 0);
  if (got <= 0) return false;
  into.append(chunk, static_cast<std::size_t>(got));
  return true;
}

UploadOutcome ForeignUpload(std::uint16_t port, const std::string& piece) {
  UploadOutcome outcome;
  const int fd = ConnectLoopback(port);
  const std::string head =
      "POST /api/admin/packages/install HTTP/1.1\r\nHost: attacker.example:7328\r\n"
      "Content-Type: application/zip\r\nContent-Length: " +
      std::to_string(UploadBytes) + "\r\n\r\n";
  if (::send(fd, head.data(), head.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(head.size())) {
    ::close(fd);
    return outcome;
  }
  // The answer must come while the body is still unsent.
  std::string answer;
  outcome.RefusedBeforeBody = ReadAvailable(fd, answer, 5000);
  while (outcome.BodyBytesSent < UploadBytes) {
    const auto size = std::min(piece.size(), UploadBytes - outcome.BodyBytesSent);
    const auto sent = ::send(fd, piece.data(), size, MSG_NOSIGNAL);
    if (sent <= 0) break;
    outcome.BodyBytesSent += static_cast<std::size_t>(sent);
  }
  while (ReadAvailable(fd, answer, 3000)) {
  }
  if (answer.size() > 12 && answer.starts_with("HTTP/1.1 ")) {
    outcome.Status = std::atoi(answer.c_str() + 9);
  }
  ::close(fd);
  return outcome;
}

/// The figures of the last run, printed after the table.
struct Figures {
  double GrowthMb = 0;
  int RefusedBeforeBody = 0;
  int Answered403 = 0;
  double BodyMbSent = 0;
};
Figures LastRun;

void ForeignUploads(benchmark::State& state) {
  std::string pattern = (fs::temp_directory_path() / "aislewing-guard-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  const fs::path root = pattern;
  fs::create_directories(root / "shipped");
  {
    ife::PackageService::Configuration options;
    options.ShippedPackages = (root / "shipped").string();
    options.BridgeVersion = "1.0.0";
    flight::BridgeSettingsStore settings{root / "data"};
    ife::PackageService packages{options, settings};
    ife::PackageInstaller installer{packages, settings};
    api::WaitingWork waiting;
    api::RouteTable routes;
    auto admin = routes.MapAdminGroup("/api/admin");
    api::PackageRoutes::MapInstaller(admin, installer, waiting);
    host::HttpServerOptions serverOptions;
    serverOptions.Urls = "http://127.0.0.1:0";
    host::HttpServer server(
        std::make_shared<host::RequestPipeline>(
            routes, host::AdminNetworkGuard(host::AdminNetworkGuard::LocalMachineName()),
            std::nullopt, std::nullopt),
        serverOptions);
    server.Start();
    const auto port = server.BoundEndpoints().at(0).Port;
    const std::string piece(64 * 1024, 'P');

    for (auto _ : state) {
      const std::size_t before = ResidentBytes();
      std::atomic<std::size_t> peak = before;
      std::atomic<bool> done = false;
      std::thread sampler([&] {
        while (!done) {
          const std::size_t now = ResidentBytes();
          std::size_t seen = peak;
          while (now > seen && !peak.compare_exchange_weak(seen, now)) {
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
      });
      std::vector<UploadOutcome> outcomes(Uploads);
      std::vector<std::thread> clients;
      for (int i = 0; i < Uploads; ++i) {
        clients.emplace_back([&, i] { outcomes[i] = ForeignUpload(port, piece); });
      }
      for (auto& client : clients) client.join();
      done = true;
      sampler.join();

      Figures figures;
      figures.GrowthMb = static_cast<double>(peak - before) / (1024.0 * 1024.0);
      for (const auto& outcome : outcomes) {
        figures.RefusedBeforeBody += outcome.RefusedBeforeBody ? 1 : 0;
        figures.Answered403 += outcome.Status == 403 ? 1 : 0;
        figures.BodyMbSent += static_cast<double>(outcome.BodyBytesSent) / (1024.0 * 1024.0);
      }
      LastRun = figures;
      state.counters["growth_MB"] = figures.GrowthMb;
      state.counters["refused_before_body"] = figures.RefusedBeforeBody;
      state.counters["answered_403"] = figures.Answered403;
    }
    server.Stop();
  }
  std::error_code ignored;
  fs::remove_all(root, ignored);
}
BENCHMARK(ForeignUploads)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace aislewing::bench

int main(int argc, char** argv) {
  using namespace aislewing::bench;
  benchmark::Initialize(&argc, argv);
  ResultReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::printf(
      "%d parallel uploads of 50 MB from a foreign host: resident growth %.1f MB (goal < %.0f MB, "
      "%.2f of it); %d of %d refused before their body, %d answered 403; %.0f MB of body pushed "
      "after the answer\n",
      Uploads, LastRun.GrowthMb, GoalGrowthMb, LastRun.GrowthMb / GoalGrowthMb,
      LastRun.RefusedBeforeBody, Uploads, LastRun.Answered403, LastRun.BodyMbSent);
  return 0;
}
