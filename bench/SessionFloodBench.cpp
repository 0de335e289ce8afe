// The HTTP session of the real bridge program under floods of connections, one scenario a run:
//
//   heads        5,000 connections each trickle a request head, one byte every 0.2 s, for 20 s,
//                then close: the bridge's resident memory idle, at its peak and 10 s after they
//                closed (goals: peak at most 80 MB; within 32 MB of idle after).
//   upload       under a descriptor limit of 256, 400 slowloris connections from 127.0.0.2
//                trickle heads (one byte every --trickle-ms, 5000 or 20, the first after as long)
//                and are opened again as soon as they close, while a 3 MB package install is
//                uploaded from 127.0.0.1 (8 KiB every 80 ms) and 127.0.0.3 asks for /api/health
//                every 250 ms: whether the upload completes and is answered, and the health probes'
//                latency.
//   slow-upload  a 1.3 MB install at 20 kB/s (65 s), and beside it one that stops after 100 kB:
//                the answers they get and when (goals: the first answered, the second 408).
//   drain        a head asking to be told before its body, to a route that takes none, then a
//                body sent as fast as the bridge takes it for up to 10 s: the bytes the bridge
//                took before it closed (goal: a few MB).
//
//   aislewing_session_flood_bench --scenario heads|upload|slow-upload|drain
//       [--bridge <program>] [--connections 5000] [--seconds 20] [--trickle-ms 5000]
//
// The bench raises its own descriptor limit to the hard limit (heads needs room for its
// connections: run after `ulimit -n 20000`). --bridge runs another build of the bridge, to
// compare builds one after the other on a shared machine.

#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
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
  std::string Scenario;
  fs::path Bridge = AISLEWING_BRIDGE_PROGRAM;
  int Connections = 5000;
  int Seconds = 20;
  int TrickleMs = 5000;
};

Options ParseOptions(int argc, char** argv) {
  Options options;
  ReadOptions(
      argc, argv,
      "aislewing_session_flood_bench --scenario heads|upload|slow-upload|drain "
      "[--bridge <program>] [--connections 5000] [--seconds 20] [--trickle-ms 5000]",
      {{"--scenario", [&](const std::string& value) { options.Scenario = value; }},
       {"--bridge", [&](const std::string& value) { options.Bridge = value; }},
       {"--connections", [&](const std::string& value) { options.Connections = std::stoi(value); }},
       {"--seconds", [&](const std::string& value) { options.Seconds = std::stoi(value); }},
       {"--trickle-ms", [&](const std::string& value) { options.TrickleMs = std::stoi(value); }}});
  return options;
}

/// Whether the bridge has closed `fd` or written to it (which it does only before closing, for
/// the requests sent here).
bool Spoke(int fd) {
  pollfd wait{fd, POLLIN, 0};
  return ::poll(&wait, 1, 0) == 1;
}

/// A head that never ends within the time of a run: a long header field, a byte at a time.
std::string EndlessHead(const char* host) {
  return "GET /api/health HTTP/1.1\r\nHost: " + std::string(host) +
         "\r\nX-Slow: " + std::string(30000, 'a');
}

void Heads(const Options& options, std::uint16_t port, const fs::path& dataDir) {
  const rlim_t limit = static_cast<rlim_t>(options.Connections) + 1024;
  RaiseOwnDescriptorLimit(limit);
  BridgeProcess bridge(options.Bridge, port, dataDir, limit);
  WaitUntilServing(port);
  std::this_thread::sleep_for(2s);
  const double idleMb = bridge.StatusMb("VmRSS:");

  const std::string head = EndlessHead("127.0.0.1");
  struct Trickle {
    int Fd = -1;
    std::size_t Sent = 0;
  };
  std::vector<Trickle> trickles(static_cast<std::size_t>(options.Connections));
  int opened = 0;
  for (auto& trickle : trickles) {
    trickle.Fd = Connect(port);
    if (trickle.Fd >= 0) ++opened;
  }
  // Each connection sends its next byte every 0.2 s, the connections spread over that time.
  const auto start = Clock::now();
  const auto end = start + std::chrono::seconds(options.Seconds);
  double peakMb = 0;
  int closedByBridge = 0;
  auto nextSample = start;
  for (auto now = start; now < end; now = Clock::now()) {
    const auto tick = std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count();
    for (std::size_t i = 0; i < trickles.size(); ++i) {
      auto& trickle = trickles[i];
      if (trickle.Fd < 0) continue;
      const std::size_t due = static_cast<std::size_t>((tick + static_cast<long>(i % 200)) / 200);
      if (trickle.Sent >= due) continue;
      if (Spoke(trickle.Fd) || !Send(trickle.Fd, head.substr(trickle.Sent, 1))) {
        ++closedByBridge;
        ::close(trickle.Fd);
        trickle.Fd = -1;
        continue;
      }
      ++trickle.Sent;
    }
    if (now >= nextSample) {
      peakMb = std::max(peakMb, bridge.StatusMb("VmRSS:"));
      nextSample += 100ms;
    }
    std::this_thread::sleep_for(5ms);
  }
  peakMb = std::max(peakMb, bridge.StatusMb("VmRSS:"));
  for (auto& trickle : trickles) {
    if (trickle.Fd >= 0) ::close(trickle.Fd);
  }
  std::vector<double> after;
  for (int second = 1; second <= 10; ++second) {
    std::this_thread::sleep_for(1s);
    after.push_back(bridge.StatusMb("VmRSS:"));
  }
  std::printf("bridge: %s\n", options.Bridge.c_str());
  std::printf(
      "%d connections trickling a head (a byte every 0.2 s) for %d s; %d closed by the "
      "bridge\n",
      opened, options.Seconds, closedByBridge);
  std::printf(
      "resident: idle %.1f MB, peak %.1f MB (+%.1f); after closing: 1 s %.1f MB, "
      "5 s %.1f MB, 10 s %.1f MB (+%.1f over idle)\n",
      idleMb, peakMb, peakMb - idleMb, after[0], after[4], after[9], after[9] - idleMb);
}

/// A body sent to the bridge at a steady pace, from 127.0.0.1 to the package installer (which
/// takes bodies past the default limit from this PC): how far it got and what it was answered.
class PacedUpload {
 public:
  PacedUpload(std::uint16_t port, std::size_t length, std::size_t piece,
              std::chrono::milliseconds every, std::size_t stopAfter)
      : length_(length), piece_(piece), every_(every), stopAfter_(stopAfter) {
    fd_ = Connect(port);
    if (fd_ < 0) throw std::runtime_error("the upload cannot connect");
    const std::string head =
        "POST /api/admin/packages/install HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        "Content-Type: application/zip\r\nContent-Length: " +
        std::to_string(length) + "\r\nConnection: close\r\n\r\n";
    if (!Send(fd_, head)) throw std::runtime_error("the upload's head did not go out");
    start_ = Clock::now();
    next_ = start_;
  }
  ~PacedUpload() {
    if (fd_ >= 0) ::close(fd_);
  }
  PacedUpload(const PacedUpload&) = delete;
  PacedUpload& operator=(const PacedUpload&) = delete;

  /// Sends what is due and reads what came; false once an answer is whole or the bridge closed.
  bool Step() {
    if (fd_ < 0) return false;
    if (Spoke(fd_)) {
      char chunk[4096];
      const auto got = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
      if (got > 0) {
        answer_.append(chunk, static_cast<std::size_t>(got));
        if (answer_.find("\r\n\r\n") == std::string::npos) return true;
      }
      ended_ = Clock::now() - start_;
      ::close(fd_);
      fd_ = -1;
      return false;
    }
    const std::size_t until = std::min(length_, stopAfter_);
    if (sent_ < until && Clock::now() >= next_) {
      const std::string bytes(std::min(piece_, until - sent_), 'p');
      if (::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT) ==
          static_cast<ssize_t>(bytes.size())) {
        sent_ += bytes.size();
        next_ += every_;
      }
    }
    return true;
  }
  void Report(const char* what) const {
    const std::string status = answer_.substr(0, answer_.find("\r\n"));
    std::printf("%s: %zu of %zu bytes sent; %s%s after %.1f s\n", what, sent_, length_,
                status.empty() ? "closed without an answer" : "answered ", status.c_str(),
                std::chrono::duration<double>(ended_).count());
  }

 private:
  int fd_ = -1;
  std::size_t length_;
  std::size_t piece_;
  std::chrono::milliseconds every_;
  std::size_t stopAfter_;
  std::size_t sent_ = 0;
  Clock::time_point start_;
  Clock::time_point next_;
  std::string answer_;
  Clock::duration ended_{};
};

void UploadUnderSlowloris(const Options& options, std::uint16_t port, const fs::path& dataDir) {
  constexpr rlim_t Limit = 256;
  constexpr int Attackers = 400;
  RaiseOwnDescriptorLimit(Attackers + 64);
  BridgeProcess bridge(options.Bridge, port, dataDir, Limit);
  WaitUntilServing(port);
  std::atomic<bool> stop = false;
  ProbeFigures health;
  int shed = 0;
  std::jthread attack([&] {
    const std::string head = EndlessHead("127.0.0.2");
    struct Slowloris {
      int Fd = -1;
      std::size_t Sent = 0;
      Clock::time_point Next;
    };
    std::vector<Slowloris> attackers(Attackers);
    const auto every = std::chrono::milliseconds(options.TrickleMs);
    while (!stop) {
      const auto now = Clock::now();
      for (auto& attacker : attackers) {
        if (attacker.Fd < 0) {
          attacker.Fd = Connect(port, "127.0.0.2", true);
          attacker.Sent = 0;
          attacker.Next = now + every;
          continue;
        }
        if (Spoke(attacker.Fd)) {
          ++shed;
          ::close(attacker.Fd);
          attacker.Fd = -1;
          continue;
        }
        if (now >= attacker.Next && Send(attacker.Fd, head.substr(attacker.Sent, 1))) {
          ++attacker.Sent;
          attacker.Next = now + every;
        }
      }
      std::this_thread::sleep_for(2ms);
    }
    for (auto& attacker : attackers) {
      if (attacker.Fd >= 0) ::close(attacker.Fd);
    }
  });
  std::this_thread::sleep_for(2s);
  std::jthread probing([&] { health = Probe(port, stop, "127.0.0.3"); });
  PacedUpload upload(port, 3 * 1024 * 1024, 8 * 1024, 80ms, std::size_t(-1));
  const auto giveUp = Clock::now() + 90s;
  while (upload.Step() && Clock::now() < giveUp) std::this_thread::sleep_for(1ms);
  stop = true;
  attack.join();
  probing.join();
  std::printf(
      "bridge: %s, descriptor limit %llu; %d slowloris connections from 127.0.0.2, a "
      "byte every %d ms, opened again when closed\n",
      options.Bridge.c_str(), static_cast<unsigned long long>(Limit), Attackers, options.TrickleMs);
  upload.Report("3 MB install from 127.0.0.1 (8 KiB every 80 ms)");
  Print("/api/health from 127.0.0.3", health);
  std::printf("slowloris connections the bridge closed: %d\n", shed);
}

void SlowUploads(const Options& options, std::uint16_t port, const fs::path& dataDir) {
  BridgeProcess bridge(options.Bridge, port, dataDir, 1024);
  WaitUntilServing(port);
  constexpr std::size_t Length = 1300 * 1000;
  PacedUpload steady(port, Length, 1000, 50ms, Length);
  PacedUpload stopping(port, Length, 1000, 50ms, 100 * 1000);
  const auto giveUp = Clock::now() + 120s;
  bool steadyOn = true;
  bool stoppingOn = true;
  while ((steadyOn || stoppingOn) && Clock::now() < giveUp) {
    if (steadyOn) steadyOn = steady.Step();
    if (stoppingOn) stoppingOn = stopping.Step();
    std::this_thread::sleep_for(1ms);
  }
  std::printf("bridge: %s\n", options.Bridge.c_str());
  steady.Report("1.3 MB install at 20 kB/s");
  stopping.Report("the same, stopping after 100 kB");
}

void Drain(const Options& options, std::uint16_t port, const fs::path& dataDir) {
  BridgeProcess bridge(options.Bridge, port, dataDir, 1024);
  WaitUntilServing(port);
  const int fd = Connect(port, "127.0.0.1", true);
  if (fd < 0) throw std::runtime_error("cannot connect");
  pollfd connected{fd, POLLOUT, 0};
  ::poll(&connected, 1, 5000);
  const std::string head =
      "GET /api/pois/Q1?lang=en HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\n"
      "Transfer-Encoding: chunked\r\n\r\n";
  if (!Send(fd, head)) throw std::runtime_error("the head did not go out");
  const std::string block(64 * 1024, 'z');
  std::size_t taken = 0;
  std::string answer;
  const auto start = Clock::now();
  const auto giveUp = start + 10s;
  bool open = true;
  while (open && Clock::now() < giveUp) {
    pollfd wait{fd, POLLIN | POLLOUT, 0};
    if (::poll(&wait, 1, 100) <= 0) continue;
    if ((wait.revents & POLLIN) != 0) {
      char chunk[4096];
      const auto got = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
      if (got > 0) answer.append(chunk, static_cast<std::size_t>(got));
    }
    if ((wait.revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
      const auto sent = ::send(fd, block.data(), block.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent > 0) {
        taken += static_cast<std::size_t>(sent);
      } else if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        open = false;
      }
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(fd);
  std::printf("bridge: %s\n", options.Bridge.c_str());
  std::printf(
      "a body sent after a head answered without it: the bridge took %.1f MB in %.1f s, "
      "then %s; answered %s\n",
      static_cast<double>(taken) / (1024.0 * 1024.0), seconds,
      open ? "had not closed (gave up)" : "closed",
      answer.empty() ? "nothing" : answer.substr(0, answer.find("\r\n")).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const Options options = ParseOptions(argc, argv);
    const fs::path dataDir =
        fs::temp_directory_path() / ("aislewing-session-flood-" + std::to_string(::getpid()));
    fs::create_directories(dataDir);
    const std::uint16_t port = FreePort();
    if (options.Scenario == "heads") {
      Heads(options, port, dataDir);
    } else if (options.Scenario == "upload") {
      UploadUnderSlowloris(options, port, dataDir);
    } else if (options.Scenario == "slow-upload") {
      SlowUploads(options, port, dataDir);
    } else if (options.Scenario == "drain") {
      Drain(options, port, dataDir);
    } else {
      throw std::invalid_argument("--scenario heads, upload, slow-upload or drain");
    }
    fs::remove_all(dataDir);
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
}
