// Start-up of the real bridge program with a full content set: 200 generated packages (the catalog
// bench's set) plus a data package carrying a time-zone boundary file and a tz database, all in
// the data folder's installed packages. Each run starts the program on a free loopback port,
// times the log line "... listening on port ..." and the "Time zones: ..." line from the start of
// the process, lets it stand idle, reads its resident size (VmRSS) from /proc, and stops it.
// Nothing is trimmed from outside: the figure is what the bridge itself holds. The bridge runs
// without a simulator source, so it asks no outside service.
//
//   aislewing_startup_bench [--runs 5] [--idle 5] [--levels 11] [--bridge <program>]
//                           [--keep <folder>]
//
// AISLEWING_BOUNDARIES names a boundary file to use (the real boundaries, converted by
// tools/geo-tz-boundaries.sh); without it the boundary file is the generated world map of the zone
// lookup's tests at --levels halvings of every border (11: about as dense as the real borders).
// The tz database is built from the machine's tzdata. --keep writes the data folder there once
// and reuses it on later runs. Goals (2 cores): "listening" within 0.6 s
// and an idle resident size of at most 120 MB with the real boundaries. Pin it as the goals are
// set: taskset -c 0,1 aislewing_startup_bench (the bridge inherits the affinity).

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "CatalogBenchData.hpp"
#include "LoopbackBridge.hpp"
#include "registry/BoundaryTestShapes.hpp"
#include "registry/BoundaryWriter.hpp"
#include "registry/TzBundle.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct StartupOptions {
  int Runs = 5;
  int IdleSeconds = 5;
  int Levels = 11;
  fs::path Bridge = AISLEWING_BRIDGE_PROGRAM;
  std::optional<fs::path> Keep;
};

StartupOptions ReadStartupOptions(int argc, char** argv) {
  StartupOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) throw std::runtime_error("missing value after " + arg);
    const std::string value = argv[++i];
    if (arg == "--runs") {
      options.Runs = std::max(1, std::stoi(value));
    } else if (arg == "--idle") {
      options.IdleSeconds = std::max(0, std::stoi(value));
    } else if (arg == "--levels") {
      options.Levels = std::clamp(std::stoi(value), 1, 12);
    } else if (arg == "--bridge") {
      options.Bridge = value;
    } else if (arg == "--keep") {
      options.Keep = value;
    } else {
      throw std::runtime_error("unknown option " + arg);
    }
  }
  return options;
}

void WriteFile(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out) throw std::runtime_error("Can't write " + path.string());
}

/// The data folder: 200 generated packages and the time-zone package, installed.
void WriteDataFolder(const fs::path& dataDir, const StartupOptions& options) {
  const fs::path packages = dataDir / "packages";
  aislewing::bench::CatalogBenchData::Write(packages);

  const fs::path timeZones = packages / "timezones";
  const char* real = std::getenv("AISLEWING_BOUNDARIES");
  if (real != nullptr && *real != '\0') {
    fs::create_directories(timeZones);
    fs::copy_file(real, timeZones / "boundaries.awtz", fs::copy_options::overwrite_existing);
    std::printf("boundaries: %s\n", real);
  } else {
    aislewing::registry::test::WorldMapOptions map;
    map.BorderLevels = options.Levels;
    const auto world = aislewing::registry::test::MakeWorldMap(map);
    WriteFile(timeZones / "boundaries.awtz",
              aislewing::registry::BoundaryWriter::Write("generated", 10000, world.Shapes));
    std::printf("boundaries: generated world map, %d border levels\n", options.Levels);
  }
  const auto bundle = aislewing::registry::TzBundle::FromZoneinfo("/usr/share/zoneinfo");
  WriteFile(timeZones / "tzdb.bin", bundle.Bytes);
  WriteFile(timeZones / "aislewing-package.json",
            R"({"schemaVersion": 1, "id": "timezones", "type": "data", "version": "1.0.0",)"
            R"( "referenceData": {"timeZoneBoundaries": "boundaries.awtz", "tzdb": "tzdb.bin"}})");
}

struct RunResult {
  double ListeningSeconds = 0;
  double TimeZonesSeconds = 0;
  double IdleRssMb = 0;
  int Threads = 0;
};

/// The bridge's log lines as they come, from a pipe on its standard error.
class LogReader {
 public:
  explicit LogReader(int fd) : fd_(fd) {}

  /// Waits up to `limit` for a line holding `text` (or finds one already read); the time it
  /// arrived, or none.
  std::optional<Clock::time_point> WaitFor(const std::string& text, Clock::duration limit) {
    const auto deadline = Clock::now() + limit;
    std::size_t checked = 0;
    while (true) {
      for (auto cut = buffer_.find('\n'); cut != std::string::npos; cut = buffer_.find('\n')) {
        lines_.push_back({buffer_.substr(0, cut), Clock::now()});
        buffer_.erase(0, cut + 1);
      }
      for (; checked < lines_.size(); ++checked) {
        if (lines_[checked].first.find(text) != std::string::npos) return lines_[checked].second;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0 || !Fill(static_cast<int>(left))) return std::nullopt;
    }
  }
  /// Reads what is there for `time`, so the bridge never blocks on a full pipe.
  void Drain(Clock::duration time) {
    const auto deadline = Clock::now() + time;
    while (true) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return;
      if (!Fill(static_cast<int>(left))) std::this_thread::sleep_until(deadline);
    }
  }
  std::string Log() const {
    std::string text;
    for (const auto& line : lines_) text += line.first + "\n";
    return text + buffer_;
  }

 private:
  bool Fill(int timeoutMs) {
    pollfd entry{fd_, POLLIN, 0};
    if (::poll(&entry, 1, timeoutMs) <= 0) return false;
    char chunk[4096];
    const auto read = ::read(fd_, chunk, sizeof chunk);
    if (read <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(read));
    return true;
  }

  int fd_;
  std::string buffer_;
  std::vector<std::pair<std::string, Clock::time_point>> lines_;
};

RunResult RunOnce(const StartupOptions& options, const fs::path& dataDir, const fs::path& workDir) {
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  const std::string program = options.Bridge.string();
  const std::vector<std::string> args = {
      program,
      "--Port",
      std::to_string(aislewing::bench::FreePort()),
      "--urls",
      "http://127.0.0.1:" + std::to_string(aislewing::bench::FreePort()),
      "--DataDir",
      dataDir.string(),
      "--ShippedPackages",
      (workDir / "shipped").string(),
      "--StartSource",
      "none",
      "--Updates:Url",
      "http://127.0.0.1:9/updates"};
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  // No flight runs (StartSource none), so no outside service is asked; should anything ask, its
  // request goes to a closed loopback port.
  std::vector<std::string> environment = {
      "http_proxy=http://127.0.0.1:9", "https_proxy=http://127.0.0.1:9",
      "HTTPS_PROXY=http://127.0.0.1:9", "ALL_PROXY=http://127.0.0.1:9", "no_proxy="};
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const auto name = text.substr(0, text.find('='));
    const bool proxy =
        name.find("proxy") != std::string::npos || name.find("PROXY") != std::string::npos;
    if (!proxy) environment.push_back(text);
  }
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  const auto start = Clock::now();
  pid_t pid = 0;
  const int spawned =
      ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  if (spawned != 0) throw std::runtime_error("can't start " + program);

  LogReader log(pipeFds[0]);
  RunResult result;
  const auto listening = log.WaitFor("listening on port", std::chrono::seconds(30));
  const auto timeZones =
      listening ? log.WaitFor("Time zones:", std::chrono::seconds(30)) : std::nullopt;
  const auto seconds = [&](Clock::time_point at) {
    return std::chrono::duration<double>(at - start).count();
  };
  if (listening) result.ListeningSeconds = seconds(*listening);
  if (timeZones) result.TimeZonesSeconds = seconds(*timeZones);
  if (listening) {
    log.Drain(std::chrono::seconds(options.IdleSeconds));
    result.IdleRssMb = aislewing::bench::ProcessStatus(pid, "VmRSS:") / 1024.0;
    result.Threads = static_cast<int>(aislewing::bench::ProcessStatus(pid, "Threads:"));
  }
  ::kill(pid, SIGTERM);
  log.Drain(std::chrono::milliseconds(200));
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(pipeFds[0]);
  if (!listening || !timeZones) {
    std::fprintf(stderr, "%s", log.Log().c_str());
    throw std::runtime_error(!listening ? "the bridge never listened"
                                        : "the bridge never loaded its time zones");
  }
  return result;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const StartupOptions options = ReadStartupOptions(argc, argv);
    const fs::path workDir = options.Keep ? *options.Keep
                                          : fs::temp_directory_path() /
                                                ("aislewing-startup-" + std::to_string(getpid()));
    const fs::path dataDir = workDir / "data";
    if (!fs::exists(dataDir / "packages" / "timezones")) WriteDataFolder(dataDir, options);
    fs::create_directories(workDir / "shipped");

    cpu_set_t cpus;
    const int cores = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 0;
    std::printf("bridge: %s on %d cores\n", options.Bridge.c_str(), cores);
    std::printf("%4s %14s %14s %14s %8s\n", "run", "listening (s)", "time zones (s)",
                "idle RSS (MB)", "threads");
    std::vector<double> listening, timeZones, rss;
    for (int run = 1; run <= options.Runs; ++run) {
      const RunResult result = RunOnce(options, dataDir, workDir);
      std::printf("%4d %14.3f %14.3f %14.1f %8d\n", run, result.ListeningSeconds,
                  result.TimeZonesSeconds, result.IdleRssMb, result.Threads);
      listening.push_back(result.ListeningSeconds);
      timeZones.push_back(result.TimeZonesSeconds);
      rss.push_back(result.IdleRssMb);
    }
    std::printf(
        "median: listening %.3f s (goal 0.6), time zones %.3f s, idle RSS %.1f MB "
        "(goal 120)\n",
        Median(listening), Median(timeZones), Median(rss));
    if (!options.Keep) fs::remove_all(workDir);
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
}
