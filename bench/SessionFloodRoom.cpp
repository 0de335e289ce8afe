// The session flood bench's scenarios of room at scale: floods that hold what the bridge has for
// bodies, from addresses of 127.0.0.0/8 that stand for LAN hosts beside 127.0.0.1, the PC itself.
// The bridge shares its room by address, so it tells them apart there; where it asks whether a
// request comes from this PC (installs) it takes every one of them as loopback. A body's bytes
// come a few a minute, and a body's connection is opened again as soon as the bridge ends it.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "BridgeWatch.hpp"
#include "SessionFloodSupport.hpp"

namespace aislewing::bench {

namespace {

// admin-hold: --flood one-address: 60 chunked playback commands (/api/admin/playback, JSON) from
// 127.0.0.2, then one from each of 8 addresses (127.0.1.1-8); 64: one from each of 64
// addresses; report: 1,800 chunked map reports from 127.0.0.2, then one from each of 299
// addresses; 300: a playback command from each of 300 addresses. Each body gets a byte every
// 30-50 s (at random). 15 s after they began, for --seconds (90): a 17-byte playback command
// from 127.0.0.1 and a 30 kB map report from 127.0.0.4 (sent whole) every 10 s, a 2 MB and a 50
// MB install from 127.0.0.1 sent as fast as the bridge takes them, /api/health from 127.0.0.3
// every 250 ms. The bridge's descriptor limit is the flood's connections and 1,024 more.
// Goals: every command answered within 1 s, both installs read and answered, every report
// answered within 5 s, resident memory at most 150 MB.
void AdminHold(const Options& options, std::uint16_t port, const fs::path& dataDir) {
  const int seconds = options.SecondsSet ? options.Seconds : 90;
  const std::string playback = BodyOpening("/api/admin/playback", std::nullopt);
  const std::string report = BodyOpening("/api/benchmarks/map", std::nullopt);
  // The one address's bodies come first, so that they take what an address holding room may
  // take before the others' first bodies come.
  std::vector<std::string> first;
  std::vector<std::string> others;
  const char* what = nullptr;
  const std::string* opening = &playback;
  if (options.Flood == "one-address") {
    first.assign(60, "127.0.0.2");
    others = LanAddresses(8);
    what = "60 playback commands from 127.0.0.2, then one from each of 127.0.1.1-8";
  } else if (options.Flood == "64") {
    others = LanAddresses(64);
    what = "a playback command from each of 64 addresses (127.0.1.1-64)";
  } else if (options.Flood == "report") {
    first.assign(1800, "127.0.0.2");
    others = LanAddresses(299);
    opening = &report;
    what = "1,800 map reports from 127.0.0.2, then one from each of 299 addresses (127.0.1.1-2.49)";
  } else if (options.Flood == "300") {
    others = LanAddresses(300);
    what = "a playback command from each of 300 addresses (127.0.1.1-2.50)";
  } else {
    throw std::invalid_argument("--flood one-address, 64, report or 300");
  }
  const rlim_t limit = static_cast<rlim_t>(first.size() + others.size()) + 1024;
  RaiseOwnDescriptorLimit(limit);
  BridgeProcess bridge(options.Bridge, port, dataDir, limit, options.BridgeCpu);
  const double idleMb = IdleResidentMb(bridge, port);
  PeakResident peak(bridge);
  std::list<TrickledBodies> floods;
  for (auto* from : {&first, &others}) {
    if (from->empty()) continue;
    floods.emplace_back(port, std::move(*from), *opening, 30s, 50s);
    floods.back().WaitAllBegun();
    std::this_thread::sleep_for(1s);
  }
  std::this_thread::sleep_for(15s);
  const double settledMb = bridge.StatusMb("VmRSS:");

  std::atomic<bool> stop = false;
  ProbeFigures health;
  std::jthread probing([&] { health = Probe(port, stop, "127.0.0.3"); });
  UploadSeries commands([port] { return PlaybackCommand(port); }, 10s);
  UploadSeries reports([port] { return PacedUpload::Report(port, "127.0.0.4", 30000, 30000, 0ms); },
                       10s);
  auto small = FastInstall(port, 2000 * 1000);
  auto large = FastInstall(port, 50 * 1000 * 1000);
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < end) {
    commands.Step();
    reports.Step();
    StepAll({&small, &large});
    std::this_thread::sleep_for(1ms);
  }
  stop = true;
  probing.join();
  PrintBridge(options, limit);
  std::printf("flood: %s, chunked bodies, a byte every 30-50 s\n", what);
  for (auto& flood : floods) {
    flood.Stop();
    flood.Print("flood");
  }
  std::printf(
      "measured for %d s from 15 s after the flood began: a playback command (17 bytes) from "
      "127.0.0.1 and a 30 kB map report from 127.0.0.4 every 10 s, a 2 MB and a 50 MB install "
      "from 127.0.0.1 at once\n",
      seconds);
  commands.Judge("PC's admin POST answered within 1 s", 1);
  JudgeInstall("2 MB install from the PC read and answered", small, 2000 * 1000);
  JudgeInstall("50 MB install from the PC read and answered", large, 50 * 1000 * 1000);
  reports.Judge("30 kB report from 127.0.0.4 answered within 5 s", 5);
  const double peakMb = peak.Mb();
  Goal("bridge's resident memory at most 150 MB", peakMb <= 150,
       Printed("peak %.1f MB (idle %.1f, flood settled %.1f)", peakMb, idleMb, settledMb));
  Print("/api/health from 127.0.0.3", health);
}

// install-hold: 2,000 map reports from 127.0.0.2 declare 32,768 bytes each and send a byte every
// 20 s; 10 s after they began, from 127.0.0.1 one after another, each given --seconds (30): a
// 17-byte playback command, then installs of 8.3, 8.4, 10 and 50 MB sent as fast as the bridge
// takes them. Goals: the command answered within 1 s, every install read and answered, resident
// memory at most 150 MB.
void InstallHold(const Options& options, std::uint16_t port, const fs::path& dataDir) {
  const int seconds = options.SecondsSet ? options.Seconds : 30;
  constexpr int Reports = 2000;
  const rlim_t limit = Reports + 1024;
  RaiseOwnDescriptorLimit(limit);
  BridgeProcess bridge(options.Bridge, port, dataDir, limit, options.BridgeCpu);
  WaitUntilServing(port);
  PeakResident peak(bridge);
  TrickledBodies flood(port, std::vector<std::string>(Reports, "127.0.0.2"),
                       BodyOpening("/api/benchmarks/map", 32768), 20s, 20s);
  flood.WaitAllBegun();
  std::this_thread::sleep_for(10s);
  PrintBridge(options, limit);
  std::printf(
      "flood: 2,000 map reports from 127.0.0.2 declaring 32,768 bytes, a byte every 20 s; then "
      "from 127.0.0.1 one after another, each given %d s\n",
      seconds);
  const auto run = [&](PacedUpload upload) {
    const auto giveUp = Clock::now() + std::chrono::seconds(seconds);
    while (upload.Step() && Clock::now() < giveUp) std::this_thread::sleep_for(1ms);
    return upload;
  };
  const auto command = run(PlaybackCommand(port));
  Goal("PC's admin POST (17 bytes) answered within 1 s",
       command.Answered() && command.Seconds() <= 1,
       command.Answered() ? Printed("answered in %.3f s", command.Seconds()) : "no answer");
  for (const std::size_t length : {8300 * 1000, 8400 * 1000, 10000 * 1000, 50000 * 1000}) {
    const auto install = run(FastInstall(port, length));
    JudgeInstall(
        Printed("%.1f MB install from the PC read and answered", static_cast<double>(length) / 1e6)
            .c_str(),
        install, length);
  }
  flood.Stop();
  flood.Print("flood");
  Goal("bridge's resident memory at most 150 MB", peak.Mb() <= 150,
       Printed("peak %.1f MB", peak.Mb()));
}

// sybil: under a descriptor limit of --limit (1024), 1,000 addresses (127.0.1.1-4.250) hold 1-3
// connections each (about 2,000), each a map report declaring 30,000 bytes that gets a byte
// every 10-30 s (thousands of them opened again each second as the bridge sheds them); 10 s
// after they began, three 2 MB installs from 127.0.0.1 at once, each at 20 kB/s, three 30 kB map
// reports from 127.0.0.4 one after another (1,000 bytes every 0.3 s), /api/health from
// 127.0.0.3 every 250 ms, until the tries end but for --seconds (30) at least and 130 s at most.
// Goal: every install read and answered.
void Sybil(const Options& options, std::uint16_t port, const fs::path& dataDir) {
  const rlim_t limit = options.LimitSet ? options.Limit : 1024;
  constexpr int Addresses = 1000;
  std::mt19937 random(5);
  std::uniform_int_distribution<int> each(1, 3);
  std::vector<std::string> from;
  for (int i = 0; i < Addresses; ++i) from.insert(from.end(), each(random), LanAddress(i));
  RaiseOwnDescriptorLimit(from.size() + 256);
  BridgeProcess bridge(options.Bridge, port, dataDir, limit, options.BridgeCpu);
  WaitUntilServing(port);
  const std::size_t connections = from.size();
  TrickledBodies flood(port, std::move(from), BodyOpening("/api/benchmarks/map", 30000), 10s, 30s);
  std::this_thread::sleep_for(10s);
  std::atomic<bool> stop = false;
  ProbeFigures health;
  std::jthread probing([&] { health = Probe(port, stop, "127.0.0.3"); });
  constexpr std::size_t Length = 2000 * 1000;
  // The three tries go at once: the bridge has the PC's connections, not one upload, to keep.
  std::vector<PacedUpload> installs;
  for (int i = 0; i < 3; ++i) {
    installs.push_back(PacedUpload::Install(port, Length, 1000, 50ms, Length));
  }
  std::vector<PacedUpload> reports;
  reports.push_back(PacedUpload::Report(port, "127.0.0.4", 30000, 1000, 300ms));
  // Health is measured for --seconds (30) at least, however soon the tries end.
  const auto least = Clock::now() + std::chrono::seconds(options.SecondsSet ? options.Seconds : 30);
  const auto giveUp = Clock::now() + 130s;
  while (Clock::now() < giveUp) {
    bool on = Clock::now() < least;
    for (auto& install : installs) on = install.Step() || on;
    // The reports go one after another.
    if (reports.back().Step()) {
      on = true;
    } else if (reports.size() < 3) {
      reports.push_back(PacedUpload::Report(port, "127.0.0.4", 30000, 1000, 300ms));
      on = true;
    }
    if (!on) break;
    std::this_thread::sleep_for(1ms);
  }
  stop = true;
  probing.join();
  flood.Stop();
  PrintBridge(options, limit);
  std::printf(
      "flood: %zu connections from %d addresses (127.0.1.1-127.0.4.250, 1-3 each), a map report "
      "declaring 30,000 bytes and a byte every 10-30 s, opened again at once when ended\n",
      connections, Addresses);
  flood.Print("flood");
  int completed = 0;
  for (std::size_t i = 0; i < installs.size(); ++i) {
    installs[i].Print(Printed("2 MB install from 127.0.0.1 at 20 kB/s, try %zu", i + 1).c_str());
    if (installs[i].ReadAndAnswered()) ++completed;
  }
  for (std::size_t i = 0; i < reports.size(); ++i) {
    reports[i].Print(Printed("30 kB report from 127.0.0.4 at 3.3 kB/s, try %zu", i + 1).c_str());
  }
  Goal("the PC's install completes, 3 of 3 tries", completed == 3, Printed("%d of 3", completed));
  Print("/api/health from 127.0.0.3", health);
}

// Room at scale and clients that left. A body that "keeps the rate" sends 270 bytes a second,
// just above the 240 the bridge asks of a body after its 5 s grace. The room holders are 56
// package installs from 127.0.0.2 declaring 1 MiB (the most any route reads from the local
// network) that send 990,000 bytes and then keep the rate: as the largest body leaves an eighth
// of the 64 MiB LAN room free, they hold all one address may take. Run these after `ulimit -n
// 20000`.
/// The install route's opening from a LAN host: a head declaring a body of exactly 1 MiB (the
/// most any route reads from the local network, so every build reads it) or in chunks, and the
/// first `sent` bytes of it. Such a body is held in memory as it comes, so it holds room.
std::string InstallOpening(std::size_t sent, bool chunked = false) {
  return BodyOpening("/api/admin/packages/install",
                     chunked ? std::nullopt : std::optional<std::size_t>(1024 * 1024), sent,
                     "application/zip");
}

/// Bytes a second that keep a body just above the bridge's minimum rate (240 after its grace).
constexpr std::size_t KeptRateBytes = 270;

/// 56 install bodies from 127.0.0.2 that each send 990,000 of their 1,048,576 bytes, then 270
/// bytes a second: as the largest body leaves an eighth of the 64 MiB LAN room free, they hold
/// all the room one address can take, without ever finishing or running out of rate (for some
/// 200 s).
TrickledBodies RoomHolders(std::uint16_t port, Door door = Door::Loopback) {
  return TrickledBodies(port, std::vector<std::string>(56, "127.0.0.2"), InstallOpening(990000), 1s,
                        1s, KeptRateBytes, door);
}

/// A fresh bridge whose LAN room 127.0.0.2's room holders have taken, as the scenarios that make
/// bodies wait for room begin; the bridge on `host`, the holders connecting by `door`.
struct HeldRoom {
  HeldRoom(const Options& options, std::uint16_t port, const fs::path& dataDir, rlim_t limit,
           Door door = Door::Loopback, const std::string& host = "127.0.0.1")
      : Bridge(options.Bridge, port, dataDir, limit, options.BridgeCpu, host),
        IdleDescriptors((WaitUntilServing(port), OpenDescriptors(Bridge.Pid()))),
        Holders(RoomHolders(port, door)) {
    Holders.WaitAllBegun();
    std::this_thread::sleep_for(2s);
  }

  BridgeProcess Bridge;
  const int IdleDescriptors;  ///< before any connection came
  TrickledBodies Holders;
};

/// Waits until the bridge holds at least `count` descriptors (its connections accepted), `within`
/// at most; the descriptors it holds then.
int WaitForDescriptors(pid_t bridge, int count, Clock::duration within) {
  const auto giveUp = Clock::now() + within;
  while (OpenDescriptors(bridge) < count && Clock::now() < giveUp) {
    std::this_thread::sleep_for(100ms);
  }
  return OpenDescriptors(bridge);
}

/// Map reports of `length` bytes from `from`, sent back to back on `connections` kept connections
/// (the next as soon as the last one's answer came), each on a thread of its own until Stop.
class BackToBackReports {
 public:
  BackToBackReports(std::uint16_t port, const char* from, int connections, std::size_t length) {
    const std::string body = ReportBody(length);
    request_ =
        "POST /api/benchmarks/map HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
        "application/json\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    statuses_.resize(static_cast<std::size_t>(connections));
    for (int i = 0; i < connections; ++i) {
      senders_.emplace_back([this, port, from, i](std::stop_token stop) {
        Run(stop, port, from, statuses_[static_cast<std::size_t>(i)]);
      });
    }
  }
  /// Reports answered so far, whatever the answer.
  int Answered() const { return answered_; }
  /// Ends the senders; then Print tells what they were answered.
  void Stop() {
    for (auto& sender : senders_) sender.request_stop();
    senders_.clear();
  }
  void Print(const char* what) const {
    std::map<std::string, int> statuses;
    for (const auto& own : statuses_) {
      for (const auto& [status, count] : own) statuses[status] += count;
    }
    std::printf("%s: %d answered", what, answered_.load());
    for (const auto& [status, count] : statuses) std::printf("; %s x%d", status.c_str(), count);
    std::printf("\n");
  }

 private:
  void Run(std::stop_token stop, std::uint16_t port, const char* from,
           std::map<std::string, int>& statuses) {
    int fd = -1;
    std::string in;
    while (!stop.stop_requested()) {
      if (fd < 0) {
        fd = Connect(port, from);
        if (fd < 0) {
          ++statuses["could not connect"];
          std::this_thread::sleep_for(10ms);
          continue;
        }
        in.clear();
      }
      // The request goes out whole, then its answer is read; 10 s without one is a failure.
      std::size_t sent = 0;
      std::size_t whole = 0;
      const auto giveUp = Clock::now() + 10s;
      bool open = true;
      while (open && whole == 0 && !stop.stop_requested() && Clock::now() < giveUp) {
        pollfd wait{fd, static_cast<short>(POLLIN | (sent < request_.size() ? POLLOUT : 0)), 0};
        if (::poll(&wait, 1, 100) <= 0) continue;
        if ((wait.revents & POLLOUT) != 0) {
          const auto taken = ::send(fd, request_.data() + sent, request_.size() - sent,
                                    MSG_NOSIGNAL | MSG_DONTWAIT);
          if (taken > 0) sent += static_cast<std::size_t>(taken);
        }
        if ((wait.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
          char chunk[4096];
          const auto got = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
          if (got > 0) {
            in.append(chunk, static_cast<std::size_t>(got));
            whole = AnswerLength(in);
          } else if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
            open = false;
          }
        }
      }
      if (whole > 0) {
        ++answered_;
        ++statuses["answered " + StatusLine(in).substr(9)];
        const bool closing = in.substr(0, whole).find("Connection: close") != std::string::npos;
        in.erase(0, whole);
        if (!closing) continue;
      } else if (!stop.stop_requested()) {
        ++statuses[open ? "no answer within 10 s" : "closed without an answer"];
      }
      ::close(fd);
      fd = -1;
    }
    if (fd >= 0) ::close(fd);
  }

  std::string request_;
  std::atomic<int> answered_ = 0;
  // Each sender's own, read once the senders have stopped.
  std::vector<std::map<std::string, int>> statuses_;
  std::vector<std::jthread> senders_;
};

// room-scan: the room holders, then W more install bodies from 127.0.0.2 that send a head and 10
// bytes and wait for room, W grown on one bridge through 0, 1,000, 5,000 and 15,000
// (--connections caps it); beside them 127.0.0.4 sends 30 kB map reports back to back on 4 kept
// connections. For each W, over --seconds (10): reports answered a second (once the report file
// is full they are answered 507, each still read whole) and the bridge's share of its core.
// Goal: with 15,000 waiting, at least half the rate with none.
void RoomScan(const Options& options, std::uint16_t port, const fs::path& dataDir) {
  const int seconds = options.SecondsSet ? options.Seconds : 10;
  const int most = options.Connections > 0 ? options.Connections : 15000;
  std::vector<int> steps;
  for (const int waits : {0, 1000, 5000, 15000}) {
    if (steps.empty() || steps.back() < std::min(waits, most))
      steps.push_back(std::min(waits, most));
  }
  const rlim_t limit = static_cast<rlim_t>(most) + 56 + 1024;
  RaiseOwnDescriptorLimit(limit);
  HeldRoom held(options, port, dataDir, limit);
  BackToBackReports reports(port, "127.0.0.4", 4, 30000);
  PrintBridge(options, limit);
  std::printf(
      "127.0.0.2 holds its room with 56 install bodies (990,000 of 1,048,576 bytes sent, then %zu "
      "bytes a second) and W more that sent a head and 10 bytes; 127.0.0.4 sends 30 kB map "
      "reports back to back on 4 connections, counted for %d s at each W\n",
      KeptRateBytes, seconds);
  std::list<TrickledBodies> waiting;
  int opened = 0;
  std::vector<double> rates;
  for (const int waits : steps) {
    if (waits > opened) {
      // Heads and their 10 bytes, never more: each waits for room, its time stopped.
      waiting.emplace_back(port, std::vector<std::string>(waits - opened, "127.0.0.2"),
                           InstallOpening(10), 1h, 1h);
      waiting.back().WaitAllBegun();
      opened = waits;
    }
    const int descriptors = WaitForDescriptors(held.Bridge.Pid(), held.IdleDescriptors + 56 + waits,
                                               std::chrono::seconds(60));
    std::this_thread::sleep_for(2s);
    const int before = reports.Answered();
    const double cpuBefore = CpuSeconds(held.Bridge.Pid());
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const double rate = (reports.Answered() - before) / elapsed;
    const double cores = (CpuSeconds(held.Bridge.Pid()) - cpuBefore) / elapsed;
    rates.push_back(rate);
    std::printf(
        "  W %6d: %7.0f reports answered a second; bridge %3.0f %% of a core; %d descriptors "
        "(%d idle), resident %.1f MB\n",
        waits, rate, cores * 100, descriptors, held.IdleDescriptors,
        held.Bridge.StatusMb("VmRSS:"));
  }
  reports.Stop();
  reports.Print("reports from 127.0.0.4");
  held.Holders.Stop();
  held.Holders.Print("room holders");
  for (auto& flood : waiting) {
    flood.Stop();
    flood.Print("waiting bodies");
  }
  Goal(Printed("with %d waiting, at least half the rate with none", steps.back()).c_str(),
       rates.back() >= rates.front() / 2,
       Printed("%.0f against %.0f a second (%.2f)", rates.back(), rates.front(),
               rates.front() > 0 ? rates.back() / rates.front() : 0.0));
}

/// The bridge's descriptor limit for a flood of `connections`: 1,024 more, within the hard limit
/// this process may give its child.
rlim_t FloodLimit(int connections) {
  rlimit own{};
  ::getrlimit(RLIMIT_NOFILE, &own);
  return std::min(static_cast<rlim_t>(connections) + 1024, own.rlim_max);
}

/// A flood of bodies that keep just above the bridge's minimum rate: `connections` from
/// `addresses` LAN addresses (127.0.1.x), a third each on the map report route, the bridge
/// window's playback command and the seats' websocket route (a body on an upgrade's GET), each
/// sending 270 bytes a second and opened again when the bridge ends it; each connects by `door`.
std::list<TrickledBodies> RateKeepingFlood(std::uint16_t port, int connections, int addresses,
                                           Door door = Door::Loopback) {
  const std::string openings[] = {
      BodyOpening("/api/benchmarks/map", 32768),
      BodyOpening("/api/admin/playback", 65536),
      "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
      "Content-Type: application/json\r\nContent-Length: 65536\r\n\r\n{",
  };
  const auto lan = LanAddresses(addresses);
  std::list<TrickledBodies> flood;
  for (int route = 0; route < 3; ++route) {
    std::vector<std::string> from;
    for (int i = route; i < connections; i += 3) from.push_back(lan[i % lan.size()]);
    flood.emplace_back(port, std::move(from), openings[route], 1s, 1s, KeptRateBytes, door);
  }
  return flood;
}

void PrintFlood(std::list<TrickledBodies>& flood) {
  const char* routes[] = {"map reports", "playback commands", "websocket GETs"};
  int route = 0;
  for (auto& bodies : flood) bodies.Print(Printed("flood, %s", routes[route++ % 3]).c_str());
}

/// A flood larger than this process may hold descriptors for, in child processes of `each`
/// connections at most: each child starts its part, `part(first, count)` (the flood's connections
/// `first` to `first + count - 1`), runs it until Stop, then prints what it met with `print` and
/// leaves. Made before this process starts any thread.
class ForkedFlood {
 public:
  using Part = std::function<std::list<TrickledBodies>(int first, int count)>;
  using PartPrint = std::function<void(std::list<TrickledBodies>&)>;

  ForkedFlood(int connections, int each, const Part& part, const PartPrint& print) {
    std::fflush(stdout);
    for (int first = 0; first < connections; first += each) {
      const int count = std::min(each, connections - first);
      int ends[2];
      if (::pipe(ends) != 0) throw std::runtime_error("no pipe for a flood's part");
      const pid_t pid = ::fork();
      if (pid < 0) throw std::runtime_error("fork failed");
      if (pid == 0) {
        ::close(ends[1]);
        for (const auto& [other, pipe] : children_) ::close(pipe);
        {
          auto flood = part(first, count);
          char byte = 0;
          while (::read(ends[0], &byte, 1) < 0 && errno == EINTR) {
          }
          for (auto& bodies : flood) bodies.Stop();
          std::printf("part of %d connections:\n", count);
          print(flood);
          std::fflush(stdout);
        }
        ::_exit(0);
      }
      ::close(ends[0]);
      children_.emplace_back(pid, ends[1]);
    }
  }
  ~ForkedFlood() { Stop(); }
  ForkedFlood(const ForkedFlood&) = delete;
  ForkedFlood& operator=(const ForkedFlood&) = delete;

  /// Ends every part at once and waits until each has closed its connections and printed.
  void Stop() {
    for (const auto& [pid, pipe] : children_) ::close(pipe);
    for (const auto& [pid, pipe] : children_) ::waitpid(pid, nullptr, 0);
    children_.clear();
  }

 private:
  std::vector<std::pair<pid_t, int>> children_;  ///< each part's process and the pipe that ends it
};

/// How long a LAN newcomer's probe is given to be answered.
constexpr auto NewcomerWait = 30s;

/// Each LAN newcomer's wait for its answer, in seconds; infinity for one not answered (a 200)
/// within NewcomerWait.
struct NewcomerWaits {
  std::vector<double> Seconds;

  void Print(const char* what) {
    std::sort(Seconds.begin(), Seconds.end());
    const auto at = [this](double share) {
      const double wait = Seconds.empty() ? 0 : Seconds[std::min(
                                                   Seconds.size() - 1,
                                                   static_cast<std::size_t>(
                                                       share * static_cast<double>(Seconds.size())))];
      return std::isinf(wait) ? std::string("none") : Printed("%.2f s", wait);
    };
    const auto unanswered = std::count_if(Seconds.begin(), Seconds.end(),
                                          [](double wait) { return std::isinf(wait); });
    std::printf("%s: %zu probes, %td with no 200 within %lld s; p50 %s, p90 %s, p99 %s, longest %s\n",
                what, Seconds.size(), unanswered, static_cast<long long>(NewcomerWait.count()),
                at(0.5).c_str(), at(0.9).c_str(), at(0.99).c_str(), at(1.0).c_str());
  }
};

/// A LAN newcomer from `from` (to `to`): /api/health on a new connection every 250 ms until
/// `stop`, each given NewcomerWait whatever the others wait, so that a connect the full accept
/// queue holds back (its handshake dropped, and sent again 1, 3, 7 s later) counts as long as it
/// takes. Those begun before `stop` are waited for.
NewcomerWaits ProbeNewcomers(std::uint16_t port, const std::atomic<bool>& stop, const char* from,
                             const char* to) {
  struct Asking {
    int Fd = -1;
    Clock::time_point Began;
    bool Sent = false;
    std::string Answer;
    bool Done = false;
  };
  const std::string request =
      "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  const double never = std::numeric_limits<double>::infinity();
  NewcomerWaits waits;
  std::vector<Asking> asking;
  auto next = Clock::now();
  while (!stop || !asking.empty()) {
    auto now = Clock::now();
    if (!stop && now >= next) {
      next += 250ms;
      const int fd = Connect(port, from, true, 0, to);
      if (fd < 0) {
        waits.Seconds.push_back(never);
      } else {
        asking.push_back({fd, now, false, {}, false});
      }
    }
    std::vector<pollfd> polls;
    for (const auto& ask : asking) {
      polls.push_back({ask.Fd, static_cast<short>(ask.Sent ? POLLIN : POLLOUT), 0});
    }
    ::poll(polls.data(), polls.size(), 5);
    now = Clock::now();
    for (std::size_t i = 0; i < asking.size(); ++i) {
      auto& ask = asking[i];
      const auto finish = [&](double wait) {
        waits.Seconds.push_back(wait);
        ::close(ask.Fd);
        ask.Done = true;
      };
      if (polls[i].revents != 0 && !ask.Sent) {
        ask.Sent = Send(ask.Fd, request);
        if (!ask.Sent) finish(never);
      } else if (polls[i].revents != 0) {
        char chunk[4096];
        const auto got = ::recv(ask.Fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (got > 0) ask.Answer.append(chunk, static_cast<std::size_t>(got));
        if (ask.Answer.find("\r\n\r\n") != std::string::npos) {
          finish(ask.Answer.starts_with("HTTP/1.1 200")
                     ? std::chrono::duration<double>(now - ask.Began).count()
                     : never);
        } else if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
          finish(never);
        }
      }
      if (!ask.Done && now - ask.Began > NewcomerWait) finish(never);
    }
    std::erase_if(asking, [](const Asking& ask) { return ask.Done; });
  }
  return waits;
}

// rate-gaming: --connections (19,000) from 20 addresses (127.0.1.1-20), a third each sending a
// map report, a playback command and a body on the seats' websocket GET, each keeping the rate
// and opened again when ended. From the flood's first second, for --seconds (60): a playback
// command from 127.0.0.1 every 5 s, a 30 kB map report from 127.0.0.4 every 10 s (each latency
// printed, the last ones given 30 s more), a LAN newcomer asking /api/health from 127.0.0.3 on a
// new connection every 250 ms, each given 30 s (its p50 and p99 printed beside this PC's
// commands); then the
// flood closes its connections and the bench watches the bridge's side of them (its port's
// sockets, as ss counts them) until none is left. Goals: every command answered within 2 s,
// every report within 5 s, the flood's connections all closed within 5 s; prints the peak
// resident memory too, when nothing that reached the bridge waited on it any more (none to
// accept, no client's end unanswered, no byte unread) and its processor from then on, and what
// was left 5 s after the stop.
// With --limit the bridge's descriptor limit is that rather than the flood's and 1,024 more; with
// --lan-door the bridge listens on 0.0.0.0, every LAN host (the flood, 127.0.0.3 and 127.0.0.4)
// connects to its own address, and this PC's /api/health from 127.0.0.1 is probed too. The
// offered flood past the limit: --connections 42000 --limit 20000 --lan-door (goals: every
// command within 2 s, the PC's health p99 at most 1 s, the flood closed within 5 s).
void RateGaming(const Options& options, std::uint16_t loopbackPort, const fs::path& dataDir) {
  const int connections = options.Connections > 0 ? options.Connections : 19000;
  const int seconds = options.SecondsSet ? options.Seconds : 60;
  const rlim_t limit = options.LimitSet ? options.Limit : FloodLimit(connections);
  const Door door = options.LanDoor ? Door::OwnAddress : Door::Loopback;
  const std::uint16_t port = options.LanDoor ? FreeDualStackPort() : loopbackPort;
  rlimit own{};
  ::getrlimit(RLIMIT_NOFILE, &own);
  // A flood past this process's descriptors goes in parts, each a process of its own.
  const int most = static_cast<int>(own.rlim_max) - 1024;
  const int parts = (connections + most - 1) / most;
  RaiseOwnDescriptorLimit(parts > 1 ? 1024 : static_cast<rlim_t>(connections) + 256);
  BridgeProcess bridge(options.Bridge, port, dataDir, limit, options.BridgeCpu,
                       options.LanDoor ? "0.0.0.0" : "127.0.0.1");
  const double idleMb = IdleResidentMb(bridge, port);
  const int idleDescriptors = OpenDescriptors(bridge.Pid());

  // Measured from the flood's first second; its parts are forked before any thread starts.
  std::optional<ForkedFlood> forked;
  std::list<TrickledBodies> flood;
  if (parts > 1) {
    forked.emplace(
        connections, (connections + parts - 1) / parts,
        [&](int, int count) { return RateKeepingFlood(port, count, 20, door); }, PrintFlood);
  } else {
    flood = RateKeepingFlood(port, connections, 20, door);
  }
  PeakResident peak(bridge);
  std::atomic<bool> stop = false;
  NewcomerWaits newcomer;
  ProbeFigures pcHealth;
  const bool lanDoor = options.LanDoor;
  std::jthread probing([&] {
    newcomer = ProbeNewcomers(port, stop, "127.0.0.3", lanDoor ? "127.0.0.3" : "127.0.0.1");
  });
  std::jthread pcProbing([&] {
    if (lanDoor) pcHealth = Probe(port, stop, "127.0.0.1");
  });
  // A failure below still ends the probes before they are joined, so that it is printed.
  struct StopOnExit {
    std::atomic<bool>& Stop;
    ~StopOnExit() { Stop = true; }
  } stopProbes{stop};
  UploadSeries commands([port] { return PlaybackCommand(port); }, 5s);
  UploadSeries reports(
      [port, lanDoor] {
        return PacedUpload::Report(port, "127.0.0.4", 30000, 30000, 0ms,
                                   lanDoor ? "127.0.0.4" : "127.0.0.1");
      },
      10s);
  const auto start = Clock::now();
  const auto end = start + std::chrono::seconds(seconds);
  // Those begun last are given 30 s more under the flood to be answered. Each series steps on a
  // thread of its own: a report's connect to the LAN's full door blocks for seconds, and would
  // count toward the command waiting beside it.
  const auto run = [&](UploadSeries& series) {
    while (Clock::now() < end || (series.Going() && Clock::now() < end + 30s)) {
      series.Step(Clock::now() < end);
      std::this_thread::sleep_for(1ms);
    }
  };
  {
    std::jthread reporting([&] { run(reports); });
    run(commands);
  }
  stop = true;
  probing.join();
  pcProbing.join();
  const int floodDescriptors = OpenDescriptors(bridge.Pid());
  const auto stopped = Clock::now();
  for (auto& bodies : flood) bodies.Stop();
  if (forked) forked->Stop();
  // Every flood connection closed on the bridge's side: none of its port's connections left
  // established, half-closed by the client, or waiting to be accepted. Apart from that, the
  // bridge's own part: the first moment nothing that reached it waits on it (none to accept, no
  // client's end unanswered, no byte unread). What is left then waits on others: connections
  // whose clients' systems still hold their bytes and their end (sent again only as their
  // retransmissions come round, after the full accept queue dropped them), and handshakes the
  // system keeps until its own retransmissions.
  const auto left = [](const PortSockets& sockets) {
    return sockets.ClientEnded + sockets.Unread + sockets.Quiet + sockets.Handshakes;
  };
  std::optional<PortSockets> at5s;
  double closedSeconds = -1;
  double ownSeconds = -1;
  int ownDescriptors = 0;
  double ownCpuSeconds = 0;
  double since = 0;
  while (Clock::now() < stopped + 120s) {
    const PortSockets sockets = SocketsOnPort(port);
    since = std::chrono::duration<double>(Clock::now() - stopped).count();
    if (ownSeconds < 0 && sockets.NothingWaitsOnBridge()) {
      ownSeconds = since;
      ownDescriptors = OpenDescriptors(bridge.Pid());
      ownCpuSeconds = CpuSeconds(bridge.Pid());
    }
    if (!at5s && since >= 5) at5s = sockets;
    if (left(sockets) == 0) {
      closedSeconds = since;
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  const double restCpuSeconds = CpuSeconds(bridge.Pid()) - ownCpuSeconds;
  const int afterDescriptors = OpenDescriptors(bridge.Pid());
  std::printf("bridge: %s%s, descriptor limit %llu\n", options.Bridge.c_str(),
              lanDoor ? " on 0.0.0.0, LAN hosts at their own address" : "",
              static_cast<unsigned long long>(limit));
  std::printf(
      "flood: %d connections from 20 addresses (127.0.1.1-20), each a body sending %zu bytes a "
      "second, for %d s and until the last command or report was answered (30 s at most)\n",
      connections, KeptRateBytes, seconds);
  if (forked) std::printf("(in %d processes, each part's figures above)\n", parts);
  PrintFlood(flood);
  std::printf("from the flood's first second:\n");
  commands.PrintEach("playback command from 127.0.0.1");
  reports.PrintEach("30 kB report from 127.0.0.4");
  commands.Judge("PC's playback command answered within 2 s", 2);
  newcomer.Print("LAN newcomer 127.0.0.3's /api/health");
  reports.Judge("30 kB LAN report answered within 5 s", 5);
  if (lanDoor) {
    Print("/api/health from 127.0.0.1", pcHealth);
    Goal("PC's /api/health p99 at most 1 s",
         pcHealth.Answered == pcHealth.Sent && pcHealth.P99Ms <= 1000,
         Printed("p99 %.1f ms, %d of %d unanswered", pcHealth.P99Ms,
                 pcHealth.Sent - pcHealth.Answered, pcHealth.Sent));
  }
  std::printf("bridge descriptors: %d idle, %d when the flood stopped, %d at the end\n",
              idleDescriptors, floodDescriptors, afterDescriptors);
  Goal("flood's connections all closed within 5 s", closedSeconds >= 0 && closedSeconds <= 5,
       closedSeconds >= 0 ? Printed("closed in %.1f s", closedSeconds)
                          : Printed("%d still open after 120 s (%d after 5 s)",
                                    left(SocketsOnPort(port)), at5s ? left(*at5s) : -1));
  if (ownSeconds >= 0) {
    std::printf(
        "the bridge's own part: nothing it was sent waited on it %.1f s after the stop (%d "
        "descriptors then), its processor %.1f %% of a core from then to the last close\n",
        ownSeconds, ownDescriptors,
        since > ownSeconds ? 100 * restCpuSeconds / (since - ownSeconds) : 0.0);
  }
  if (at5s) {
    std::printf(
        "after 5 s: %d to accept, %d clients' ends unanswered, %d with bytes unread; %d "
        "established with nothing unread, %d handshakes\n",
        at5s->Queued, at5s->ClientEnded, at5s->Unread, at5s->Quiet, at5s->Handshakes);
  }
  std::printf("resident: idle %.1f MB, peak %.1f MB\n", idleMb, peak.Mb());
}

// room-memory: --connections (4,000; or 19,000) of rate-gaming's flood; --seconds (60) after it
// began, when its bodies have filled the LAN room, a 2 MB then a 50 MB install from 127.0.0.1,
// each given 60 s. Goals: both read and answered, resident memory at most 160 MB (200 MB past
// 4,000 connections).
void RoomMemory(const Options& options, std::uint16_t port, const fs::path& dataDir) {
  const int connections = options.Connections > 0 ? options.Connections : 4000;
  const double goalMb = connections <= 4000 ? 160 : 200;
  const rlim_t limit = FloodLimit(connections);
  RaiseOwnDescriptorLimit(static_cast<rlim_t>(connections) + 256);
  BridgeProcess bridge(options.Bridge, port, dataDir, limit, options.BridgeCpu);
  const double idleMb = IdleResidentMb(bridge, port);
  PeakResident peak(bridge);
  auto flood = RateKeepingFlood(port, connections, 20);
  // At 270 bytes a second 4,000 bodies fill the 64 MiB LAN room in about a minute.
  const int seconds = options.SecondsSet ? options.Seconds : 60;
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double floodMb = bridge.StatusMb("VmRSS:");
  const auto small = RunUpload(FastInstall(port, 2000 * 1000), 60s);
  const auto large = RunUpload(FastInstall(port, 50 * 1000 * 1000), 60s);
  std::this_thread::sleep_for(2s);
  for (auto& bodies : flood) bodies.Stop();
  PrintBridge(options, limit);
  std::printf(
      "flood: %d connections from 20 addresses (127.0.1.1-20), each a body sending %zu bytes a "
      "second; %d s after it began, a 2 MB then a 50 MB install from 127.0.0.1, each given 60 s\n",
      connections, KeptRateBytes, seconds);
  PrintFlood(flood);
  JudgeInstall("2 MB install from the PC read and answered", small, 2000 * 1000);
  JudgeInstall("50 MB install from the PC read and answered", large, 50 * 1000 * 1000);
  Goal(Printed("bridge's resident memory at most %.0f MB", goalMb).c_str(), peak.Mb() <= goalMb,
       Printed("peak %.1f MB (idle %.1f, flood settled %.1f)", peak.Mb(), idleMb, floodMb));
}

// departed: (a) the room holders, then --connections (3,000) install bodies from 127.0.0.2 that
// sent a head and 10 bytes wait for room; each client sends 16 bytes more, half-closes (SHUT_WR)
// and closes: the bridge's sockets in CLOSE-WAIT 1, 2, 5 and 10 s later, with declared lengths,
// then on a fresh bridge in chunks (goal: at most 50 after 10 s). (b) a whole 5,500-byte map
// report from 127.0.0.2 sent with its 7.5 KiB head in one write while the holders keep the room;
// its client half-closes after 0.5 s and reads on; 3 s later the holders leave: whether the
// report is answered within 10 s (goal: 5 of 5 tries).
/// Bodies of 127.0.0.2 that wait for room the holders keep: `count` connections that each sent
/// an install head (declaring 1 MiB, or in chunks) and 10 bytes of its body.
std::vector<int> WaitingBodies(std::uint16_t port, int count, bool chunked) {
  const std::string opening = InstallOpening(10, chunked);
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) {
    const int fd = Connect(port, "127.0.0.2", true);
    if (fd < 0) continue;
    pollfd connected{fd, POLLOUT, 0};
    ::poll(&connected, 1, 5000);
    if (Send(fd, opening)) {
      fds.push_back(fd);
    } else {
      ::close(fd);
    }
  }
  return fds;
}

/// Departed clients, (a): the bridge's sockets left in CLOSE-WAIT by bodies waiting for room
/// whose clients sent a few more bytes and then left.
void DepartedWaits(const Options& options, std::uint16_t port, const fs::path& dataDir,
                   bool chunked) {
  const int count = options.Connections > 0 ? options.Connections : 3000;
  const rlim_t limit = static_cast<rlim_t>(count) + 56 + 1024;
  HeldRoom held(options, port, dataDir, limit);
  auto waiting = WaitingBodies(port, count, chunked);
  const int descriptors = WaitForDescriptors(
      held.Bridge.Pid(), held.IdleDescriptors + 56 + static_cast<int>(waiting.size()), 60s);
  std::this_thread::sleep_for(3s);
  // The few more bytes stay queued unread at the bridge, as the body waits for room.
  int spoken = 0;
  for (const int fd : waiting) {
    if (Spoke(fd)) ++spoken;
    Send(fd, "0123456789abcdef");
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
  }
  std::vector<int> closeWait;
  for (int second = 1; second <= 10; ++second) {
    std::this_thread::sleep_for(1s);
    closeWait.push_back(TcpSockets(port, {TcpState::CloseWait}));
  }
  held.Holders.Stop();
  std::printf(
      "%s: %zu bodies from 127.0.0.2 waiting for room (%d bridge descriptors, %d idle), %d of "
      "them answered or closed before they left; then 16 bytes more, SHUT_WR and close\n",
      chunked ? "chunked bodies" : "declared lengths (1 MiB)", waiting.size(), descriptors,
      held.IdleDescriptors, spoken);
  held.Holders.Print("  room holders");
  std::printf("  bridge sockets in CLOSE-WAIT after 1 s %d, 2 s %d, 5 s %d, 10 s %d\n",
              closeWait[0], closeWait[1], closeWait[4], closeWait[9]);
  Goal("at most 50 in CLOSE-WAIT 10 s after they left", closeWait[9] <= 50,
       Printed("%d of %zu", closeWait[9], waiting.size()));
}

/// Departed clients, (b): a whole body that came with its head waits for room; its client
/// half-closes, as it may once its request is sent, and reads on; the room then comes free.
void HalfClosedWhole(const Options& options, std::uint16_t port, const fs::path& dataDir) {
  BridgeProcess bridge(options.Bridge, port, dataDir, 4096, options.BridgeCpu);
  WaitUntilServing(port);
  const std::string body = ReportBody(5500);
  // A head of some 7.5 KiB: seven padding fields of 1,000 bytes, each within a line's bound.
  std::string head =
      "POST /api/benchmarks/map HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
      "application/json\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n";
  for (int i = 1; i <= 7; ++i)
    head += "X-Pad-" + std::to_string(i) + ": " + std::string(1000, 'p') + "\r\n";
  head += "\r\n";
  std::printf(
      "a %zu-byte map report from 127.0.0.2 sent with its %zu-byte head in one write while the "
      "room holders hold 127.0.0.2's room; after 0.5 s SHUT_WR; 3 s later the holders leave; "
      "the answer is awaited for 10 s:\n",
      body.size(), head.size());
  int answered = 0;
  for (int attempt = 1; attempt <= 5; ++attempt) {
    auto holders = RoomHolders(port);
    holders.WaitAllBegun();
    std::this_thread::sleep_for(2s);
    const int fd = Connect(port, "127.0.0.2");
    if (fd < 0 || !Send(fd, head + body)) throw std::runtime_error("the report did not go out");
    std::this_thread::sleep_for(500ms);
    ::shutdown(fd, SHUT_WR);
    std::this_thread::sleep_for(3s);
    const bool before = Spoke(fd);
    holders.Stop();
    std::string answer;
    const auto giveUp = Clock::now() + 10s;
    bool open = true;
    while (open && StatusLine(answer).empty() && Clock::now() < giveUp) {
      pollfd wait{fd, POLLIN, 0};
      if (::poll(&wait, 1, 100) <= 0) continue;
      char chunk[4096];
      const auto got = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
      if (got > 0) answer.append(chunk, static_cast<std::size_t>(got));
      open = got > 0;
    }
    ::close(fd);
    const std::string status = StatusLine(answer);
    if (!status.empty()) ++answered;
    std::printf("  try %d: %s%s\n", attempt,
                !status.empty() ? ("answered " + status).c_str()
                : open          ? "no answer within 10 s"
                                : "closed without an answer",
                before ? " (the bridge spoke or closed before the room came free)" : "");
  }
  Goal("answered once room came back", answered == 5, Printed("%d of 5", answered));
}

void Departed(const Options& options, std::uint16_t port, const fs::path& dataDir) {
  const int count = options.Connections > 0 ? options.Connections : 3000;
  RaiseOwnDescriptorLimit(static_cast<rlim_t>(count) + 256);
  std::printf("bridge: %s\n", options.Bridge.c_str());
  DepartedWaits(options, port, dataDir, false);
  DepartedWaits(options, port, dataDir, true);
  HalfClosedWhole(options, port, dataDir);
}

/// A chunked install request with its head and a whole body of about `length` bytes on the wire,
/// in chunks of `chunk` bytes: the bridge can see its end without reading anything more.
std::string WholeChunkedInstall(std::size_t length, std::size_t chunk) {
  std::string request =
      "POST /api/admin/packages/install HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
      "application/zip\r\nTransfer-Encoding: chunked\r\n\r\n";
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", chunk);
  const std::string piece = size + std::string(chunk, 'z') + "\r\n";
  while (request.size() + piece.size() + 5 <= length) request += piece;
  return request + "0\r\n\r\n";
}

/// `count` whole chunked bodies of `length` bytes from 127.0.0.2 by the local network's door, that
/// wait for the room its holders keep; the first `halfClosed` of them half-close (SHUT_WR) once
/// sent, as a client may once its request is out, and all stay open to read the answer. Prints
/// how many went out whole.
std::vector<int> HalfClosedBodies(std::uint16_t port, int count, std::size_t length,
                                  std::size_t chunk, int halfClosed) {
  const std::string request = WholeChunkedInstall(length, chunk);
  std::vector<int> fds;
  int whole = 0;
  for (int i = 0; i < count; ++i) {
    const int fd = ConnectFrom(port, "127.0.0.2", Door::OwnAddress);
    if (fd < 0) continue;
    fds.push_back(fd);
    std::size_t sent = 0;
    // What the bridge's receive buffer does not take within 0.2 s is left in this side's.
    const auto giveUp = Clock::now() + 200ms;
    while (sent < request.size() && Clock::now() < giveUp) {
      pollfd ready{fd, POLLOUT, 0};
      if (::poll(&ready, 1, 20) <= 0) continue;
      const auto taken =
          ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (taken > 0) sent += static_cast<std::size_t>(taken);
      if (taken < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;
    }
    if (sent == request.size()) ++whole;
    if (i < halfClosed) ::shutdown(fd, SHUT_WR);
  }
  std::printf(
      "%zu bodies of %zu bytes (with their heads) in chunks of %zu bytes from 127.0.0.2 waiting "
      "for room, %d sent whole, %d of them half-closed\n",
      fds.size(), request.size(), chunk, whole, std::min(halfClosed, static_cast<int>(fds.size())));
  return fds;
}

/// departed-cpu: the room holders (by the local network's door, the bridge on 0.0.0.0), then
/// --connections (3,000) whole chunked install bodies of 90 kB (in chunks of --chunk-bytes, 1:
/// the costliest framing to judge) from 127.0.0.2 that wait for room, each client half-closing
/// (SHUT_WR) once its body is out and keeping its socket; 3 s later, for --seconds (10): the
/// bridge's share of its core (from /proc) and this PC's /api/health every 250 ms. Goals: at
/// most 0.1 cores; every health answered within 0.1 s.
void DepartedCpu(const Options& options, std::uint16_t, const fs::path& dataDir) {
  const int count = options.Connections > 0 ? options.Connections : 3000;
  const int seconds = options.SecondsSet ? options.Seconds : 10;
  RaiseOwnDescriptorLimit(static_cast<rlim_t>(count) + 1024);
  const std::uint16_t port = FreeDualStackPort();
  HeldRoom held(options, port, dataDir, static_cast<rlim_t>(count) + 56 + 1024, Door::OwnAddress,
                "0.0.0.0");
  std::printf("bridge: %s on 0.0.0.0\n", options.Bridge.c_str());
  const auto waiting = HalfClosedBodies(port, count, 90 * 1000, options.ChunkBytes, count);
  WaitForDescriptors(held.Bridge.Pid(),
                     held.IdleDescriptors + 56 + static_cast<int>(waiting.size()), 60s);
  std::this_thread::sleep_for(3s);
  std::atomic<bool> stop = false;
  ProbeFigures health;
  const double cpuBefore = CpuSeconds(held.Bridge.Pid());
  const auto start = Clock::now();
  {
    std::jthread probing([&] { health = Probe(port, stop, "127.0.0.1"); });
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    stop = true;
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const double cores = (CpuSeconds(held.Bridge.Pid()) - cpuBefore) / elapsed;
  std::printf("over %.1f s: %d bridge descriptors (%d idle), resident %.1f MB\n", elapsed,
              OpenDescriptors(held.Bridge.Pid()), held.IdleDescriptors,
              held.Bridge.StatusMb("VmRSS:"));
  held.Holders.Stop();
  held.Holders.Print("  room holders");
  for (const int fd : waiting) ::close(fd);
  Print("/api/health from 127.0.0.1", health);
  Goal("bridge at most 0.1 cores while they wait", cores <= 0.1, Printed("%.3f cores", cores));
  Goal("PC's /api/health within 0.1 s",
       health.Sent > 0 && health.Answered == health.Sent && health.MaxMs <= 100,
       Printed("%d of %d answered, longest %.1f ms", health.Answered, health.Sent, health.MaxMs));
}

/// The madvise calls process `pid` makes (every thread) over `seconds`, counted by strace; throws
/// when strace could not count them.
int MadviseCalls(pid_t pid, int seconds) {
  const fs::path out =
      fs::temp_directory_path() / ("aislewing-madvise-" + std::to_string(::getpid()));
  const std::string command = "timeout -s INT " + std::to_string(seconds) +
                              " strace -f -c -e trace=madvise -o " + out.string() + " -p " +
                              std::to_string(pid) + " >/dev/null 2>&1";
  std::system(command.c_str());
  std::ifstream summary(out);
  if (!summary) throw std::runtime_error("strace counted nothing (is strace there?)");
  // "% time  seconds  usecs/call  calls  errors syscall": the calls are the fourth column.
  int calls = 0;
  for (std::string line; std::getline(summary, line);) {
    std::istringstream fields(line);
    std::vector<std::string> words;
    for (std::string word; fields >> word;) words.push_back(word);
    if (words.size() >= 5 && words.back() == "madvise") calls = std::stoi(words[3]);
  }
  fs::remove(out);
  return calls;
}

/// trim-rest: the room holders (by the local network's door, the bridge on 0.0.0.0), then
/// --connections (4,000) whole chunked install bodies of 60 kB (in chunks of --chunk-bytes, 1)
/// from 127.0.0.2 that wait for room, half of their clients half-closed (SHUT_WR); the bridge's
/// madvise calls over 5 s while they wait (strace -f -c), then every client leaves (holders too),
/// and once the bridge is back to its idle descriptors, its madvise calls over 5 s at rest. Goal:
/// at most 10 at rest.
void TrimRest(const Options& options, std::uint16_t, const fs::path& dataDir) {
  const int count = options.Connections > 0 ? options.Connections : 4000;
  RaiseOwnDescriptorLimit(static_cast<rlim_t>(count) + 1024);
  const std::uint16_t port = FreeDualStackPort();
  HeldRoom held(options, port, dataDir, static_cast<rlim_t>(count) + 56 + 1024, Door::OwnAddress,
                "0.0.0.0");
  std::printf("bridge: %s on 0.0.0.0\n", options.Bridge.c_str());
  const double idleMb = held.Bridge.StatusMb("VmRSS:");
  const auto waiting = HalfClosedBodies(port, count, 60 * 1000, options.ChunkBytes, count / 2);
  WaitForDescriptors(held.Bridge.Pid(),
                     held.IdleDescriptors + 56 + static_cast<int>(waiting.size()), 60s);
  std::this_thread::sleep_for(3s);
  const double waitingMb = held.Bridge.StatusMb("VmRSS:");
  const int whileWaiting = MadviseCalls(held.Bridge.Pid(), 5);
  held.Holders.Stop();
  for (const int fd : waiting) ::close(fd);
  const auto left = Clock::now();
  while (OpenDescriptors(held.Bridge.Pid()) > held.IdleDescriptors + 2 &&
         Clock::now() < left + 60s) {
    std::this_thread::sleep_for(100ms);
  }
  const double restSeconds = std::chrono::duration<double>(Clock::now() - left).count();
  std::this_thread::sleep_for(2s);
  const int atRest = MadviseCalls(held.Bridge.Pid(), 5);
  std::printf(
      "resident: %.1f MB with the room held, %.1f MB while the bodies wait, %.1f MB at rest; "
      "descriptors %d (idle %d), "
      "%.1f s after every client left\n",
      idleMb, waitingMb, held.Bridge.StatusMb("VmRSS:"), OpenDescriptors(held.Bridge.Pid()),
      held.IdleDescriptors, restSeconds);
  std::printf("madvise calls in 5 s while the bodies wait: %d\n", whileWaiting);
  Goal("at most 10 madvise calls in 5 s at rest", atRest <= 10, Printed("%d", atRest));
}

/// Starts the program `args` names (found on the PATH) with `args`, reading nothing and writing
/// its output to `out` (-1 for nowhere) and its errors nowhere; its process in `pid`. False when it
/// could not be started.
bool SpawnQuiet(const std::vector<std::string>& args, int out, pid_t& pid) {
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (out >= 0) {
    ::posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
  } else {
    ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  return spawned == 0;
}

/// The calls of one function of process `pid`, each timed as it comes, while gdb is attached in
/// batch mode with a dprintf on the function: every call counts, whatever it did (a trim that
/// gives nothing back makes no system call for strace to see). Stop interrupts gdb, which takes
/// its breakpoint out and detaches, leaving the process running. Throws when gdb is missing or has
/// not set the dprintf within 30 s.
class CallWatch {
 public:
  CallWatch(pid_t pid, const std::string& function) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("no pipe for gdb");
    const std::vector<std::string> args = {"gdb",
                                           "-p",
                                           std::to_string(pid),
                                           "-batch",
                                           "-nx",
                                           "-q",
                                           "-ex",
                                           "set pagination off",
                                           "-ex",
                                           "dprintf " + function + ",\"" + Marker + "\\n\"",
                                           "-ex",
                                           "continue"};
    const bool spawned = SpawnQuiet(args, out[1], gdb_);
    ::close(out[1]);
    if (!spawned) {
      ::close(out[0]);
      throw std::runtime_error("gdb could not be started (is gdb there?)");
    }
    reader_ = std::jthread([this, fd = out[0]] { Read(fd); });
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, 30s, [this] { return set_ || ended_; }) || !set_) {
      lock.unlock();
      Stop();
      throw std::runtime_error("gdb set no dprintf on " + function);
    }
  }
  ~CallWatch() { Stop(); }
  CallWatch(const CallWatch&) = delete;
  CallWatch& operator=(const CallWatch&) = delete;

  void Stop() {
    if (gdb_ > 0) {
      ::kill(gdb_, SIGINT);
      int status = 0;
      ::waitpid(gdb_, &status, 0);
      gdb_ = -1;
    }
    if (reader_.joinable()) reader_.join();
  }
  /// The calls seen from `from` until `to`.
  int Between(Clock::time_point from, Clock::time_point to) const {
    const std::lock_guard lock(mutex_);
    return static_cast<int>(std::count_if(calls_.begin(), calls_.end(),
                                          [&](auto at) { return at >= from && at < to; }));
  }

 private:
  static constexpr const char* Marker = "aislewing-watched-call";

  void Read(int fd) {
    std::string pending;
    char chunk[4096];
    ssize_t got = 0;
    while ((got = ::read(fd, chunk, sizeof chunk)) > 0 || (got < 0 && errno == EINTR)) {
      if (got < 0) continue;
      const auto now = Clock::now();
      pending.append(chunk, static_cast<std::size_t>(got));
      std::size_t end = 0;
      const std::lock_guard lock(mutex_);
      while ((end = pending.find('\n')) != std::string::npos) {
        const std::string line = pending.substr(0, end);
        pending.erase(0, end + 1);
        if (line.find(Marker) != std::string::npos) calls_.push_back(now);
        if (line.starts_with("Dprintf ")) set_ = true;
      }
      changed_.notify_all();
    }
    ::close(fd);
    const std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
  }

  pid_t gdb_ = -1;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Clock::time_point> calls_;  ///< guarded by mutex_
  bool set_ = false;                      ///< guarded by mutex_: the dprintf is in place
  bool ended_ = false;                    ///< guarded by mutex_: gdb's output has ended
  std::jthread reader_;
};

/// trim-burst: the bridge on 127.0.0.1 under a descriptor limit of --limit (1,024); every second
/// for --seconds (30), --connections (300) idle connections from 127.0.0.2 opened at once, held
/// until the bridge has accepted them (or 0.5 s), then closed; then 10 s at rest. Counts the
/// bridge's calls of malloc_trim in the bursts and at rest with gdb attached (see CallWatch).
/// Goals: at most 3 calls over the bursts, none at rest.
void TrimBurst(const Options& options, std::uint16_t port, const fs::path& dataDir) {
  const int count = options.Connections > 0 ? options.Connections : 300;
  const int seconds = options.SecondsSet ? options.Seconds : 30;
  constexpr int RestSeconds = 10;
  const rlim_t limit = options.LimitSet ? options.Limit : 1024;
  RaiseOwnDescriptorLimit(static_cast<rlim_t>(count) + 256);
  BridgeProcess bridge(options.Bridge, port, dataDir, limit, options.BridgeCpu);
  WaitUntilServing(port);
  std::this_thread::sleep_for(2s);
  const int idle = OpenDescriptors(bridge.Pid());
  CallWatch trims(bridge.Pid(), "malloc_trim");
  std::this_thread::sleep_for(1s);
  const auto start = Clock::now();
  int mostHeld = 0;
  int fewestHeld = count;
  for (int second = 0; second < seconds; ++second) {
    std::this_thread::sleep_until(start + std::chrono::seconds(second));
    std::vector<int> idleConnections;
    for (int i = 0; i < count; ++i) {
      const int fd = Connect(port, "127.0.0.2", true);
      if (fd >= 0) idleConnections.push_back(fd);
    }
    const auto giveUp = Clock::now() + 500ms;
    int held = 0;
    while ((held = OpenDescriptors(bridge.Pid()) - idle) < count && Clock::now() < giveUp) {
      std::this_thread::sleep_for(5ms);
    }
    mostHeld = std::max(mostHeld, held);
    fewestHeld = std::min(fewestHeld, held);
    for (const int fd : idleConnections) ::close(fd);
  }
  const auto burstEnd = start + std::chrono::seconds(seconds);
  const auto restEnd = burstEnd + std::chrono::seconds(RestSeconds);
  std::this_thread::sleep_until(restEnd);
  trims.Stop();
  PrintBridge(options, limit);
  std::printf(
      "%d idle connections from 127.0.0.2 opened at once and closed, every second for %d s "
      "(the bridge held %d-%d of them at each burst's height); then %d s at rest\n",
      count, seconds, fewestHeld, mostHeld, RestSeconds);
  std::printf("malloc_trim calls (gdb attached in batch mode, a dprintf on malloc_trim) a second:");
  for (int second = 0; second < seconds + RestSeconds; ++second) {
    if (second == seconds) std::printf(" | at rest:");
    std::printf(" %d", trims.Between(start + std::chrono::seconds(second),
                                     start + std::chrono::seconds(second + 1)));
  }
  std::printf("\n");
  const int inBursts = trims.Between(start, burstEnd);
  const int atRest = trims.Between(burstEnd, restEnd);
  Goal("at most 3 trims over the bursts", inBursts <= 3, Printed("%d in %d s", inBursts, seconds));
  Goal("no trim at rest", atRest == 0, Printed("%d in %d s", atRest, RestSeconds));
}

/// perf recording the threads of process `pid` (cpu-clock at 499 Hz, each sample's call chain
/// unwound by DWARF) into `file` from its start until Stop. Throws when perf cannot be started, or
/// at Stop when it did not record.
class PerfRecording {
 public:
  PerfRecording(pid_t pid, const fs::path& file) {
    const std::vector<std::string> args = {
        "perf",  "record", "-e", "cpu-clock",         "-F", "499",        "--call-graph",
        "dwarf", "-q",     "-p", std::to_string(pid), "-o", file.string()};
    if (!SpawnQuiet(args, -1, perf_)) {
      throw std::runtime_error("perf could not be started (is perf there?)");
    }
  }
  ~PerfRecording() {
    if (perf_ > 0) {
      ::kill(perf_, SIGINT);
      ::waitpid(perf_, nullptr, 0);
    }
  }
  PerfRecording(const PerfRecording&) = delete;
  PerfRecording& operator=(const PerfRecording&) = delete;

  /// Ends the recording; perf writes its file out before it leaves (with 130, as interrupted).
  void Stop() {
    ::kill(perf_, SIGINT);
    int status = 0;
    ::waitpid(perf_, &status, 0);
    perf_ = -1;
    const bool interrupted = (WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGINT) ||
                             (WIFSIGNALED(status) && WTERMSIG(status) == SIGINT);
    if (!interrupted && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
      throw std::runtime_error("perf record failed (may this user profile the bridge?)");
    }
  }

 private:
  pid_t perf_ = -1;
};

/// What a perf recording's samples say of one function: the processor time sampled in all (each
/// sample weighs its period) and the part taken inside the function or what it calls, for the
/// process and for the thread that ran the function most.
struct FunctionShare {
  int Samples = 0;
  int Inside = 0;
  double Periods = 0;
  double InsidePeriods = 0;
  double ThreadPeriods = 0;  ///< of the thread with the most inside
  double ThreadInsidePeriods = 0;
};

/// Reads `recording` with perf script: a sample is inside `function` (a qualified name, as
/// "ServerCore::ShedConnections") when a frame of its call chain is that function itself (or its
/// cold part), not a lambda of it called later or a library template named after one.
FunctionShare ShareInside(const fs::path& recording, const std::string& function) {
  const std::string command =
      "perf script -i " + recording.string() + " -F tid,period,ip,sym --no-inline 2>/dev/null";
  FILE* script = ::popen(command.c_str(), "r");
  if (script == nullptr) throw std::runtime_error("perf script could not be started");
  FunctionShare share;
  std::map<long, std::pair<double, double>> threads;  // each thread's periods, and those inside
  long tid = 0;
  double period = 0;
  bool open = false;
  bool inside = false;
  const auto end = [&] {
    if (!open) return;
    ++share.Samples;
    share.Periods += period;
    threads[tid].first += period;
    if (inside) {
      ++share.Inside;
      share.InsidePeriods += period;
      threads[tid].second += period;
    }
    open = false;
  };
  // A sample is a line "tid period", then a frame a line ("\t<address> <symbol>"), then a blank.
  char* text = nullptr;
  std::size_t size = 0;
  while (::getline(&text, &size, script) > 0) {
    const std::string line = text;
    if (line.starts_with('\t')) {
      const auto address = line.find_first_not_of(" \t");
      const auto symbol = line.find(' ', address);
      if (symbol == std::string::npos) continue;
      // perf names a function without its parameters, but for a lambda of one.
      std::string name = line.substr(symbol + 1, line.find_last_not_of(" \n") - symbol);
      if (name.find("{lambda") != std::string::npos) continue;
      name = name.substr(0, std::min({name.find('('), name.find(" [clone"), name.find(".cold")}));
      inside = inside || name.ends_with(function);
    } else if (line.find_first_not_of(" \n") == std::string::npos) {
      end();
    } else {
      end();
      std::istringstream fields(line);
      open = static_cast<bool>(fields >> tid >> period);
      inside = false;
    }
  }
  end();
  std::free(text);
  ::pclose(script);
  for (const auto& [thread, periods] : threads) {
    if (periods.second > share.ThreadInsidePeriods) {
      share.ThreadPeriods = periods.first;
      share.ThreadInsidePeriods = periods.second;
    }
  }
  return share;
}

// shed-cost: under a descriptor limit of --limit (20,000), the bridge on [::], --connections
// (20,000) from as many IPv6 addresses (fd00::1-4e20), one each by its own address, each sending
// the start of a request head and nothing more, opened again at once when the bridge ends it (in
// child processes, as rate-gaming's flood): they are more than the bridge's bound, so it sheds
// for as long as they stay, each choice weighing every connection. Once it holds its bound, for
// --seconds (20): perf samples the bridge's threads (cpu-clock at 499 Hz, call chains by DWARF
// unwinding) and /proc gives its processor time. Prints the share of a core spent inside
// ServerCore::ShedConnections and what it calls (its samples' part of the bridge's processor
// time, times the cores the bridge used), the bridge's cores and the connections it held. Goal:
// sheds cost at most 5 % of a core. Needs perf, and `ip -6 route add local fd00::/64 dev lo` in
// the namespace.
void ShedCost(const Options& options, std::uint16_t, const fs::path& dataDir) {
  const int connections = options.Connections > 0 ? options.Connections : 20000;
  const int seconds = options.SecondsSet ? options.Seconds : 20;
  const rlim_t limit = options.LimitSet ? options.Limit : 20000;
  RaiseOwnDescriptorLimit(1024);
  rlimit own{};
  ::getrlimit(RLIMIT_NOFILE, &own);
  // The flood goes in parts, each a process of its own, as no process here may hold it all.
  const int most = static_cast<int>(own.rlim_max) - 1024;
  const int parts = (connections + most - 1) / most;
  const std::uint16_t port = FreeDualStackPort();
  BridgeProcess bridge(options.Bridge, port, dataDir, limit, options.BridgeCpu, "[::]");
  WaitUntilServing(port);
  CheckIpv6Clients(port, Door::OwnAddress);
  std::this_thread::sleep_for(1s);
  const int idle = OpenDescriptors(bridge.Pid());
  const std::string opening = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  ForkedFlood flood(
      connections, (connections + parts - 1) / parts,
      [&](int first, int count) {
        std::vector<std::string> from;
        for (int i = first; i < first + count; ++i) from.push_back(Printed("fd00::%x", i + 1));
        std::list<TrickledBodies> part;
        part.emplace_back(port, std::move(from), opening, 1h, 1h, 1, Door::OwnAddress);
        return part;
      },
      [](std::list<TrickledBodies>& part) { part.front().Print("  flood"); });
  // At its bound the bridge holds all but some 50 of its descriptors.
  const int bound = std::min(idle + connections, static_cast<int>(limit) - 64) - 32;
  const int reached = WaitForDescriptors(bridge.Pid(), bound, 120s);
  std::this_thread::sleep_for(3s);

  const fs::path recording = dataDir / "shed-cost.perf";
  PerfRecording perf(bridge.Pid(), recording);
  // perf attaches to the bridge's threads before the window begins.
  std::this_thread::sleep_for(1s);
  std::vector<int> held;
  const double cpuBefore = CpuSeconds(bridge.Pid());
  const auto start = Clock::now();
  const auto end = start + std::chrono::seconds(seconds);
  while (Clock::now() < end) {
    held.push_back(OpenDescriptors(bridge.Pid()) - idle);
    std::this_thread::sleep_until(std::min(end, Clock::now() + 2s));
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const double cores = (CpuSeconds(bridge.Pid()) - cpuBefore) / elapsed;
  perf.Stop();
  std::printf("bridge: %s on [::], descriptor limit %llu\n", options.Bridge.c_str(),
              static_cast<unsigned long long>(limit));
  std::printf(
      "flood: %d connections from as many IPv6 addresses (fd00::1-%x), one each by its own "
      "address, each sending the start of a request head, opened again at once when ended, in "
      "%d processes:\n",
      connections, connections, parts);
  std::fflush(stdout);
  flood.Stop();
  const auto share = ShareInside(recording, "ServerCore::ShedConnections");
  fs::remove(recording);
  if (share.Samples == 0 || share.Periods <= 0) throw std::runtime_error("perf sampled nothing");
  const double inside = share.InsidePeriods / share.Periods;
  long heldSum = 0;
  for (const int count : held) heldSum += count;
  std::printf(
      "over %.1f s from %d descriptors held (%d idle): the bridge used %.3f cores (/proc); it held "
      "%d-%d connections, %ld on average\n",
      elapsed, reached, idle, cores, *std::min_element(held.begin(), held.end()),
      *std::max_element(held.begin(), held.end()), heldSum / static_cast<long>(held.size()));
  std::printf(
      "perf: %d samples of the bridge's threads, %d inside ServerCore::ShedConnections: %.1f %% "
      "of the bridge's processor time; the thread that ran most of them spent %.1f %% of its "
      "time there\n",
      share.Samples, share.Inside, 100 * inside,
      share.ThreadPeriods > 0 ? 100 * share.ThreadInsidePeriods / share.ThreadPeriods : 0.0);
  Goal("sheds cost at most 5 % of a core", inside * cores <= 0.05,
       Printed("%.1f %% of a core", 100 * inside * cores));
}

}  // namespace

ScenarioTable RoomAtScale() {
  return {{"admin-hold", AdminHold}, {"install-hold", InstallHold}, {"sybil", Sybil},
          {"room-scan", RoomScan},   {"rate-gaming", RateGaming},   {"room-memory", RoomMemory},
          {"departed", Departed},    {"departed-cpu", DepartedCpu}, {"trim-rest", TrimRest},
          {"trim-burst", TrimBurst}, {"shed-cost", ShedCost}};
}

}  // namespace aislewing::bench
