// Body slowloris against the real bridge program under a small descriptor limit: the bridge runs
// with a soft and hard descriptor limit of 1024 (as after `ulimit -n 1024`), and 1,100
// connections each send a POST head declaring 30,000 bytes, then 5 bytes of the body, then 5 more
// every two seconds, never finishing. A connection the bridge closes is opened again at once, so
// the pressure stays (with --no-reopen it stays closed). Meanwhile a health probe opens a new
// connection every 250 ms and asks for "/api/health", giving up after 5 s. Prints the probes'
// latency (p50, p99, the longest) and how many went unanswered, first on the idle bridge, then
// under the flood, and how many slow connections the bridge closed.
//
//   aislewing_slow_body_bench [--bridge <program>] [--connections 1100] [--limit 1024]
//                             [--seconds 20] [--no-reopen]
//
// The bench raises its own descriptor limit to the hard limit; it needs room for the connections.
// The bridge runs without a simulator source, so it asks no outside service. Timings on a shared
// machine are noisy: compare runs made one after the other.

#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "LoopbackBridge.hpp"

namespace {

namespace fs = std::filesystem;
using namespace aislewing::bench;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Options {
  fs::path Bridge = AISLEWING_BRIDGE_PROGRAM;
  int Connections = 1100;
  rlim_t Limit = 1024;
  int Seconds = 20;
  bool Reopen = true;
};

Options ParseOptions(int argc, char** argv) {
  Options options;
  ReadOptions(
      argc, argv,
      "aislewing_slow_body_bench [--bridge <program>] [--connections 1100] "
      "[--limit 1024] [--seconds 20] [--no-reopen]",
      {{"--bridge", [&](const std::string& value) { options.Bridge = value; }},
       {"--connections", [&](const std::string& value) { options.Connections = std::stoi(value); }},
       {"--limit",
        [&](const std::string& value) { options.Limit = static_cast<rlim_t>(std::stoul(value)); }},
       {"--seconds", [&](const std::string& value) { options.Seconds = std::stoi(value); }}},
      {{"--no-reopen", [&] { options.Reopen = false; }}});
  return options;
}

/// The flood: every connection in the middle of a body it never finishes.
class SlowBodies {
 public:
  SlowBodies(std::uint16_t port, int count, bool reopen)
      : port_(port), reopen_(reopen), fds_(static_cast<std::size_t>(count), -1) {
    for (auto& fd : fds_) Open(fd);
  }
  ~SlowBodies() {
    for (const int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }
  SlowBodies(const SlowBodies&) = delete;
  SlowBodies& operator=(const SlowBodies&) = delete;

  /// Sends 5 more bytes on every connection every two seconds and (when asked to) opens again at
  /// once what the bridge closed, until `stop`.
  void Run(const std::atomic<bool>& stop) {
    auto nextTrickle = Clock::now() + 2s;
    std::vector<pollfd> waits(fds_.size());
    while (!stop) {
      for (std::size_t i = 0; i < fds_.size(); ++i) waits[i] = {fds_[i], POLLIN, 0};
      ::poll(waits.data(), waits.size(), 50);
      const bool trickle = Clock::now() >= nextTrickle;
      if (trickle) nextTrickle += 2s;
      for (std::size_t i = 0; i < fds_.size(); ++i) {
        if (fds_[i] < 0) {
          if (reopen_) Open(fds_[i]);
          continue;
        }
        // The bridge never answers a body it is still waiting for: anything readable is its
        // closing (or an answer after which it closes).
        const bool closed = (waits[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
        if (closed || (trickle && !Send(fds_[i], "abcde"))) {
          ++closed_;
          ::close(fds_[i]);
          fds_[i] = -1;
          if (reopen_) Open(fds_[i]);
        }
      }
    }
  }
  /// The slow connections the bridge closed.
  int Closed() const { return closed_; }

 private:
  void Open(int& fd) {
    fd = Connect(port_);
    if (fd < 0) return;
    const std::string head =
        "POST /api/admin/settings HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        "Content-Type: application/json\r\nContent-Length: 30000\r\n\r\nabcde";
    if (!Send(fd, head)) {
      ::close(fd);
      fd = -1;
    }
  }

  std::uint16_t port_;
  bool reopen_ = true;
  std::vector<int> fds_;
  int closed_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  try {
    const Options options = ParseOptions(argc, argv);
    RaiseOwnDescriptorLimit(static_cast<rlim_t>(options.Connections) + 64);
    const fs::path dataDir =
        fs::temp_directory_path() / ("aislewing-slow-body-" + std::to_string(::getpid()));
    fs::create_directories(dataDir);
    const std::uint16_t port = FreePort();
    ProbeFigures idle;
    ProbeFigures flood;
    int closed = 0;
    {
      BridgeProcess bridge(options.Bridge, port, dataDir, options.Limit);
      WaitUntilServing(port);
      std::atomic<bool> stop = false;
      std::jthread stopper([&] {
        std::this_thread::sleep_for(5s);
        stop = true;
      });
      idle = Probe(port, stop);
      stopper.join();

      SlowBodies bodies(port, options.Connections, options.Reopen);
      stop = false;
      std::jthread flooding([&] { bodies.Run(stop); });
      std::jthread probing([&] { flood = Probe(port, stop); });
      std::this_thread::sleep_for(std::chrono::seconds(options.Seconds));
      stop = true;
      flooding.join();
      probing.join();
      closed = bodies.Closed();
    }
    fs::remove_all(dataDir);
    std::printf(
        "bridge: %s, descriptor limit %llu; %d connections sending a body slowly for %d s\n",
        options.Bridge.c_str(), static_cast<unsigned long long>(options.Limit), options.Connections,
        options.Seconds);
    Print("/api/health, idle", idle);
    Print("/api/health, slow bodies", flood);
    std::printf("slow connections the bridge closed%s: %d\n",
                options.Reopen ? " (each opened again)" : "", closed);
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
}
