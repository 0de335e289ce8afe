// The session flood bench's scenarios of heads and bodies: what a request's head and body cost the
// bridge, and what one address's slow, stuck or busy connections leave to the others.

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "LoopbackBridge.hpp"
#include "SessionFloodSupport.hpp"

namespace aislewing::bench {

namespace {

/// A head that never ends within the time of a run: a long header field, a byte at a time.
std::string EndlessHead(const char* host) {
  return "GET /api/health HTTP/1.1\r\nHost: " + std::string(host) +
         "\r\nX-Slow: " + std::string(30000, 'a');
}

// heads: 5,000 connections each trickle a request head, one byte every 0.2 s, for 20 s, then
// close: the bridge's resident memory idle, at its peak and 10 s after they closed (after `ulimit
// -n 20000`). Goals: peak at most 80 MB; within 32 MB of idle after.
void Heads(const Options& options, std::uint16_t port, const fs::path& dataDir) {
  const int connections = options.Connections > 0 ? options.Connections : 5000;
  const rlim_t limit = static_cast<rlim_t>(connections) + 1024;
  RaiseOwnDescriptorLimit(limit);
  BridgeProcess bridge(options.Bridge, port, dataDir, limit, options.BridgeCpu);
  const double idleMb = IdleResidentMb(bridge, port);

  const std::string head = EndlessHead("127.0.0.1");
  struct Trickle {
    int Fd = -1;
    std::size_t Sent = 0;
  };
  std::vector<Trickle> trickles(static_cast<std::size_t>(connections));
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

// upload: under a descriptor limit of 256, 400 slowloris connections from 127.0.0.2 trickle
// heads (one byte every --trickle-ms, 5000 or 20, the first after as long) and are opened again
// as soon as they close, while a 3 MB package install is uploaded from 127.0.0.1 (8 KiB every 80
// ms) and 127.0.0.3 asks for /api/health every 250 ms: whether the upload completes and is
// answered, and the health probes' latency.
void UploadUnderSlowloris(const Options& options, std::uint16_t port, const fs::path& dataDir) {
  const rlim_t Limit = options.Limit;
  const int Attackers = options.Connections > 0 ? options.Connections : 400;
  RaiseOwnDescriptorLimit(Attackers + 64);
  BridgeProcess bridge(options.Bridge, port, dataDir, Limit, options.BridgeCpu);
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
  auto upload = PacedUpload::Install(port, 3 * 1024 * 1024, 8 * 1024, 80ms, std::size_t(-1));
  const auto giveUp = Clock::now() + 90s;
  while (upload.Step() && Clock::now() < giveUp) std::this_thread::sleep_for(1ms);
  stop = true;
  attack.join();
  probing.join();
  std::printf(
      "bridge: %s, descriptor limit %llu; %d slowloris connections from 127.0.0.2, a "
      "byte every %d ms, opened again when closed\n",
      options.Bridge.c_str(), static_cast<unsigned long long>(Limit), Attackers, options.TrickleMs);
  upload.Print("3 MB install from 127.0.0.1 (8 KiB every 80 ms)");
  Print("/api/health from 127.0.0.3", health);
  std::printf("slowloris connections the bridge closed: %d\n", shed);
}

// slow-upload: a 1.3 MB install at 20 kB/s (65 s), and beside it one that stops after 100 kB:
// the answers they get and when. Goals: the first answered, the second 408.
void SlowUploads(const Options& options, std::uint16_t port, const fs::path& dataDir) {
  BridgeProcess bridge(options.Bridge, port, dataDir, 1024, options.BridgeCpu);
  WaitUntilServing(port);
  constexpr std::size_t Length = 1300 * 1000;
  auto steady = PacedUpload::Install(port, Length, 1000, 50ms, Length);
  auto stopping = PacedUpload::Install(port, Length, 1000, 50ms, 100 * 1000);
  const auto giveUp = Clock::now() + 120s;
  while (StepAll({&steady, &stopping}) && Clock::now() < giveUp) {
    std::this_thread::sleep_for(1ms);
  }
  std::printf("bridge: %s\n", options.Bridge.c_str());
  steady.Print("1.3 MB install at 20 kB/s");
  stopping.Print("the same, stopping after 100 kB");
}

// drain: a head asking to be told before its body, to a route that takes none, then a body sent
// as fast as the bridge takes it for up to 10 s: the bytes the bridge took before it closed.
// Goal: a few MB.
void Drain(const Options& options, std::uint16_t port, const fs::path& dataDir) {
  BridgeProcess bridge(options.Bridge, port, dataDir, 1024, options.BridgeCpu);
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

// Three floods from 127.0.0.2 under a descriptor limit of --limit (256, or 1024), a connection
// opened again as soon as the bridge ends it (but for stuck-answers), while a 1.5 MB package
// install is uploaded from 127.0.0.1 (8 KiB every 80 ms), a 30 kB report from 127.0.0.4 (1,000
// bytes every 0.3 s) and 127.0.0.3 asks for /api/health every 250 ms: whether the install and
// the report complete and are answered, and the health probes' latency. Goal: every probe
// answered, p99 < 250 ms. --runs N (1) repeats the whole round N times, each on a fresh bridge,
// and judges the report over them. Goal: the report read whole and answered in N of N runs.
//   stuck-answers  300 connections (1,200 at 1024) with a 4 KiB receive buffer pipeline 1,000
//                  requests for /api/credits and read nothing (so they do not see the bridge
//                  end them), each closed and opened again after 62 s.
//   keep-alive     400 connections (1,200 at 1024) each ask /api/health again 10-40 ms after
//                  every answer.
//   body-trickle   400 connections (1,200 at 1024) each send a report's head and then its body a
//                  byte every 20 s.
enum class Flood { StuckAnswers, KeepAlive, BodyTrickle };

/// One connection of a flood from 127.0.0.2, doing what its flood does.
struct Flooder {
  int Fd = -1;
  Clock::time_point Opened;
  Clock::time_point Next;  ///< when it next asks or sends a byte
  std::string Out;         ///< what is still to be sent
  std::string In;          ///< the answer read so far (keep-alive)
  bool Asking = false;     ///< an answer is awaited (keep-alive)
  bool Ended = false;      ///< the bridge has ended it (stuck answers, which wait out their time)
};

/// A flood of connections from 127.0.0.2 doing what `flood` does (see above), each opened again as
/// soon as the bridge ends it (a stuck answer's after 62 s), on a thread of its own until Stop.
class OneAddressFlood {
 public:
  OneAddressFlood(std::uint16_t port, Flood flood, int count)
      : port_(port),
        flood_(flood),
        count_(count),
        thread_([this](std::stop_token stop) { Run(stop); }) {}

  void Stop() { thread_.Stop(); }
  /// Connections opened and ended by the bridge; read once stopped.
  int Opened() const { return opened_; }
  int Ended() const { return ended_; }
  /// What each connection of `flood` does, for the printed lines.
  static const char* What(Flood flood) {
    return flood == Flood::StuckAnswers ? "pipelining /api/credits, reading nothing"
           : flood == Flood::KeepAlive  ? "asking /api/health 10-40 ms after each answer"
                                        : "trickling a report body a byte every 20 s";
  }

 private:
  void Run(std::stop_token stop) {
    const std::string credits = "GET /api/credits HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    const std::string health = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    const std::string reportHead =
        "POST /api/benchmarks/map HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
        "application/json\r\nContent-Length: 30000\r\n\r\n{";
    std::mt19937 random(7);
    std::uniform_int_distribution<int> pause(10, 40);
    std::vector<Flooder> flooders(static_cast<std::size_t>(count_));
    std::vector<pollfd> waits(flooders.size());
    const auto open = [&](Flooder& flooder, Clock::time_point now) {
      flooder = Flooder{};
      flooder.Fd = Connect(port_, "127.0.0.2", true, flood_ == Flood::StuckAnswers ? 4096 : 0);
      flooder.Opened = now;
      flooder.Next = now;
      if (flood_ == Flood::StuckAnswers) {
        // More answers than the system buffers; the requests go as the socket takes them.
        for (int i = 0; i < 1000; ++i) flooder.Out += credits;
      } else if (flood_ == Flood::BodyTrickle) {
        flooder.Out = reportHead;
        flooder.Next = now + 20s;
      }
      ++opened_;
    };
    const auto reopen = [&](Flooder& flooder, Clock::time_point now) {
      if (flooder.Fd >= 0) ::close(flooder.Fd);
      open(flooder, now);
    };
    for (auto& flooder : flooders) open(flooder, Clock::now());
    while (!stop.stop_requested()) {
      for (std::size_t i = 0; i < flooders.size(); ++i) {
        // One the bridge ended is left alone until it is opened again.
        const short out = flooders[i].Out.empty() ? 0 : POLLOUT;
        waits[i] = {flooders[i].Ended ? -1 : flooders[i].Fd,
                    static_cast<short>(POLLIN | POLLRDHUP | out), 0};
      }
      ::poll(waits.data(), waits.size(), 2);
      const auto now = Clock::now();
      for (std::size_t i = 0; i < flooders.size(); ++i) {
        auto& flooder = flooders[i];
        if (flooder.Fd < 0) {
          reopen(flooder, now);
          continue;
        }
        const short events = waits[i].revents;
        // The bridge ended the connection; a stuck answer's reader never reads, so it watches
        // for the end alone.
        bool gone = (events & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
        if (!gone && flood_ != Flood::StuckAnswers && (events & POLLIN) != 0) {
          char chunk[4096];
          const auto got = ::recv(flooder.Fd, chunk, sizeof chunk, MSG_DONTWAIT);
          if (got <= 0 || flood_ == Flood::BodyTrickle) {
            gone = true;
          } else {
            flooder.In.append(chunk, static_cast<std::size_t>(got));
            if (const auto whole = AnswerLength(flooder.In)) {
              flooder.In.erase(0, whole);
              flooder.Asking = false;
              flooder.Next = now + std::chrono::milliseconds(pause(random));
            }
          }
        }
        if (flood_ == Flood::StuckAnswers) {
          if (gone && !flooder.Ended) ++ended_;
          flooder.Ended = flooder.Ended || gone;
          if (now - flooder.Opened >= 62s) {
            reopen(flooder, now);
            continue;
          }
          gone = false;
        }
        if (gone) {
          ++ended_;
          reopen(flooder, now);
          continue;
        }
        if (flood_ == Flood::KeepAlive && !flooder.Asking && now >= flooder.Next) {
          flooder.Out = health;
          flooder.Asking = true;
        }
        if (flood_ == Flood::BodyTrickle && now >= flooder.Next && flooder.Out.empty()) {
          flooder.Out.push_back('r');
          flooder.Next = now + 20s;
        }
        if (!flooder.Out.empty() && !flooder.Ended) {
          const auto sent = ::send(flooder.Fd, flooder.Out.data(), flooder.Out.size(),
                                   MSG_NOSIGNAL | MSG_DONTWAIT);
          if (sent > 0) flooder.Out.erase(0, static_cast<std::size_t>(sent));
        }
      }
    }
    for (auto& flooder : flooders) {
      if (flooder.Fd >= 0) ::close(flooder.Fd);
    }
  }

  const std::uint16_t port_;
  const Flood flood_;
  const int count_;
  // Written by the thread, read once it has stopped.
  int opened_ = 0;
  int ended_ = 0;
  ClientThread thread_;
};

/// The flood's connections by default: 400 (300 for stuck answers), 1,200 at a limit of 1,024.
int FloodCount(const Options& options, Flood flood) {
  return options.Connections > 0        ? options.Connections
         : options.Limit >= 1024        ? 1200
         : flood == Flood::StuckAnswers ? 300
                                        : 400;
}

/// A flood from 127.0.0.2 beside an install from 127.0.0.1, a LAN report from 127.0.0.4 and
/// health probes from 127.0.0.3 (see above), on a fresh bridge: whether the report was read whole
/// and answered 2xx.
bool FloodBeside(const Options& options, Flood flood, std::uint16_t port, const fs::path& dataDir) {
  const int count = FloodCount(options, flood);
  RaiseOwnDescriptorLimit(static_cast<rlim_t>(count) + 64);
  BridgeProcess bridge(options.Bridge, port, dataDir, options.Limit, options.BridgeCpu);
  WaitUntilServing(port);
  OneAddressFlood flooding(port, flood, count);
  std::this_thread::sleep_for(2s);
  std::atomic<bool> stop = false;
  ProbeFigures figures;
  std::jthread probing([&] { figures = Probe(port, stop, "127.0.0.3"); });
  auto install = PacedUpload::Install(port, 1536 * 1024, 8 * 1024, 80ms, std::size_t(-1));
  auto report = PacedUpload::Report(port, "127.0.0.4", 30000, 1000, 300ms);
  const auto giveUp = Clock::now() + 60s;
  while (StepAll({&install, &report}) && Clock::now() < giveUp) {
    std::this_thread::sleep_for(1ms);
  }
  // The probes go on for a few seconds more under the flood alone.
  std::this_thread::sleep_for(3s);
  stop = true;
  flooding.Stop();
  probing.join();
  std::printf("bridge: %s, descriptor limit %llu; %d connections from 127.0.0.2 %s\n",
              options.Bridge.c_str(), static_cast<unsigned long long>(options.Limit), count,
              OneAddressFlood::What(flood));
  install.Print("1.5 MB install from 127.0.0.1 (8 KiB every 80 ms)");
  report.Print("30 kB report from 127.0.0.4 (3.3 kB/s)");
  Print("/api/health from 127.0.0.3", figures);
  std::printf("flood connections opened %d, ended by the bridge %d\n", flooding.Opened(),
              flooding.Ended());
  return report.ReadAndAnswered() && report.Status().starts_with("HTTP/1.1 2");
}

/// FloodBeside --runs times, each on a fresh bridge; the goal is the report's in every run.
void FloodBesideRuns(const Options& options, Flood flood, std::uint16_t port,
                     const fs::path& dataDir) {
  int whole = 0;
  for (int run = 1; run <= options.Runs; ++run) {
    if (options.Runs > 1) std::printf("run %d of %d\n", run, options.Runs);
    whole += FloodBeside(options, flood, port, dataDir) ? 1 : 0;
  }
  Goal("30 kB report from 127.0.0.4 whole and answered", whole == options.Runs,
       Printed("in %d of %d runs", whole, options.Runs));
}

// slow-fetch: 400 keep-alive connections from 127.0.0.2 (as keep-alive's, --connections) under a
// descriptor limit of --limit (256); from 2 s after they began, six LAN hosts (127.0.0.11-16), a
// connection each, fetch a 3 MiB video (.mp4) of the bridge's client folder with `Connection:
// close`, each with a 32 KiB receive buffer set before it connects and reading about 1 MB a
// second; two rounds of six, one after the other. Prints each fetch's bytes, whether it was
// whole, how it ended and its seconds. Goal: 12 of 12 whole.
void SlowFetches(const Options& options, std::uint16_t port, const fs::path& dataDir) {
  constexpr double BytesPerSecond = 1e6;
  const fs::path client = MakeClientFolder(dataDir);
  const int count = FloodCount(options, Flood::KeepAlive);
  RaiseOwnDescriptorLimit(static_cast<rlim_t>(count) + 64);
  BridgeProcess bridge(options.Bridge, port, dataDir, options.Limit, options.BridgeCpu, "127.0.0.1",
                       {"--ClientRoot", client.string()});
  WaitUntilServing(port);
  OneAddressFlood flooding(port, Flood::KeepAlive, count);
  std::this_thread::sleep_for(2s);
  const std::string request =
      "GET /flight.mp4 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  std::vector<SlowFetch> done;
  for (int round = 0; round < 2; ++round) {
    std::vector<SlowFetch> fetches;
    for (int i = 11; i <= 16; ++i) {
      SlowFetch fetch;
      fetch.From = Printed("127.0.0.%d", i);
      fetch.Start = Clock::now();
      fetch.Fd = Connect(port, fetch.From.c_str(), false, 32 * 1024);
      if (fetch.Fd < 0 || !Send(fetch.Fd, request)) fetch.Ending = "could not ask";
      fetches.push_back(std::move(fetch));
    }
    const auto giveUp = Clock::now() + 60s;
    const auto going = [&] {
      return std::any_of(fetches.begin(), fetches.end(),
                         [](const SlowFetch& fetch) { return fetch.Ending.empty(); });
    };
    while (going() && Clock::now() < giveUp) {
      for (auto& fetch : fetches) ReadPaced(fetch, BytesPerSecond);
      std::this_thread::sleep_for(5ms);
    }
    for (auto& fetch : fetches) {
      if (fetch.Ending.empty()) {
        fetch.Ending = "no end within 60 s";
        fetch.Seconds = 60;
      }
      if (fetch.Fd >= 0) ::close(fetch.Fd);
      done.push_back(std::move(fetch));
    }
  }
  flooding.Stop();
  std::printf(
      "bridge: %s, descriptor limit %llu; %d connections from 127.0.0.2 %s; six fetches at a "
      "time of a %zu-byte video, 32 KiB receive buffers, read at %.0f kB/s\n",
      options.Bridge.c_str(), static_cast<unsigned long long>(options.Limit), count,
      OneAddressFlood::What(Flood::KeepAlive), ClientVideoBytes, BytesPerSecond / 1000);
  int whole = 0;
  for (std::size_t i = 0; i < done.size(); ++i) {
    const auto& fetch = done[i];
    whole += fetch.Whole() ? 1 : 0;
    std::printf("  fetch %2zu (round %zu) from %s: %s; %zu body bytes, %s, %s after %.1f s\n",
                i + 1, i / 6 + 1, fetch.From.c_str(),
                fetch.Status.empty() ? "no answer" : fetch.Status.c_str(), fetch.Received,
                fetch.Whole() ? "whole" : "not whole", fetch.Ending.c_str(), fetch.Seconds);
  }
  std::printf("flood connections opened %d, ended by the bridge %d\n", flooding.Opened(),
              flooding.Ended());
  Goal("every slow fetch of the video whole", whole == static_cast<int>(done.size()),
       Printed("%d of %zu", whole, done.size()));
}

// chunk-line: one, then four connections send a chunked request head (to the map report route)
// and then a line that never ends, as fast as the bridge takes it, up to --megabytes each: a
// chunk extension ("1;eee..."), a size of leading zeros, a trailer field; a fresh bridge for
// each: its resident memory at its peak and once they stopped, and whether each connection got
// its 400. Goals: at most 1 MB a connection; every one answered 400.
void ChunkLine(const Options& options, std::uint16_t port, const fs::path& dataDir) {
  struct Shape {
    const char* Name;
    std::string Start;  ///< after the head
    char Filler;
  };
  const Shape shapes[] = {
      {"chunk extension", "5\r\nhello\r\n1;", 'e'},
      {"size of leading zeros", "", '0'},
      {"trailer field", "5\r\nhello\r\n0\r\nX-Trailer: ", 't'},
  };
  const std::string head =
      "POST /api/benchmarks/map HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::size_t offered = static_cast<std::size_t>(options.Megabytes) * 1024 * 1024;
  std::printf("bridge: %s; each connection sends up to %d MiB\n", options.Bridge.c_str(),
              options.Megabytes);
  for (const auto& shape : shapes) {
    for (const int count : {1, 4}) {
      BridgeProcess bridge(options.Bridge, port, dataDir, 1024, options.BridgeCpu);
      WaitUntilServing(port);
      std::this_thread::sleep_for(1s);
      const double idleMb = bridge.StatusMb("VmRSS:");
      PeakResident peak(bridge);
      struct Line {
        int Fd = -1;
        std::size_t Sent = 0;
        std::string Answer;
        bool Closed = false;
      };
      std::vector<Line> lines(static_cast<std::size_t>(count));
      for (auto& line : lines) {
        line.Fd = Connect(port, "127.0.0.1", true);
        if (line.Fd < 0) throw std::runtime_error("cannot connect");
        pollfd connected{line.Fd, POLLOUT, 0};
        ::poll(&connected, 1, 5000);
        if (!Send(line.Fd, head + shape.Start)) throw std::runtime_error("the head did not go out");
      }
      const std::string block(64 * 1024, shape.Filler);
      const auto start = Clock::now();
      const auto giveUp = start + 120s;
      const auto busy = [&] {
        return std::any_of(lines.begin(), lines.end(),
                           [&](const Line& line) { return !line.Closed && line.Sent < offered; });
      };
      while (busy() && Clock::now() < giveUp) {
        std::vector<pollfd> waits;
        for (const auto& line : lines) {
          waits.push_back({line.Fd, static_cast<short>(line.Closed ? 0 : POLLIN | POLLOUT), 0});
        }
        if (::poll(waits.data(), waits.size(), 100) <= 0) continue;
        for (std::size_t i = 0; i < lines.size(); ++i) {
          auto& line = lines[i];
          if (line.Closed) continue;
          if ((waits[i].revents & POLLIN) != 0) {
            char chunk[4096];
            const auto got = ::recv(line.Fd, chunk, sizeof chunk, MSG_DONTWAIT);
            if (got > 0) line.Answer.append(chunk, static_cast<std::size_t>(got));
            if (got == 0) line.Closed = true;
          }
          if ((waits[i].revents & (POLLOUT | POLLERR | POLLHUP)) != 0 && line.Sent < offered) {
            const auto sent =
                ::send(line.Fd, block.data(), std::min(block.size(), offered - line.Sent),
                       MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent > 0) {
              line.Sent += static_cast<std::size_t>(sent);
            } else if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
              line.Closed = true;
            }
          }
        }
      }
      const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
      // What the bridge still holds once the connections stopped sending (still open when it
      // never answered).
      std::this_thread::sleep_for(2s);
      const double afterMb = bridge.StatusMb("VmRSS:");
      int answered400 = 0;
      std::size_t sent = 0;
      for (auto& line : lines) {
        char chunk[4096];
        ssize_t got = 0;
        while ((got = ::recv(line.Fd, chunk, sizeof chunk, MSG_DONTWAIT)) > 0) {
          line.Answer.append(chunk, static_cast<std::size_t>(got));
        }
        if (StatusLine(line.Answer).starts_with("HTTP/1.1 400")) ++answered400;
        sent += line.Sent;
        ::close(line.Fd);
      }
      std::printf(
          "%-22s x%d: sent %7.1f MiB in %5.1f s; resident idle %6.1f MB, peak %7.1f MB, "
          "after %7.1f MB; answered 400: %d of %d\n",
          shape.Name, count, static_cast<double>(sent) / (1024.0 * 1024.0), seconds, idleMb,
          std::max(peak.Mb(), afterMb), afterMb, answered400, count);
    }
  }
}

// body-hold: --connections (3,000) from 50 addresses (127.0.1.1-127.0.1.50) each declare a body
// of 1,048,576 bytes on GET /api/health or on a path with no route, send 1,048,000 bytes, then a
// byte every 50 s, for --seconds (70); beside them 127.0.0.3 asks for /api/health every 250 ms,
// 127.0.0.4 sends a 30 kB map report at 3.3 kB/s and 127.0.0.1 uploads a 1.5 MB install (8 KiB
// every 80 ms). The bridge's descriptor limit is the connections and 1,024 more (run after
// `ulimit -n 20000`). Prints its resident memory at the peak and at the end, the probes' latency
// and the two answers. Goals: at most 150 MB; p99 under 100 ms; both answered.
void BodyHold(const Options& options, std::uint16_t port, const fs::path& dataDir) {
  const int connections = options.Connections > 0 ? options.Connections : 3000;
  const int seconds = options.SecondsSet ? options.Seconds : 70;
  constexpr int Addresses = 50;
  constexpr std::size_t Declared = 1048576;
  constexpr std::size_t Bulk = 1048000;
  const rlim_t limit = static_cast<rlim_t>(connections) + 1024;
  RaiseOwnDescriptorLimit(limit);
  BridgeProcess bridge(options.Bridge, port, dataDir, limit, options.BridgeCpu);
  const double idleMb = IdleResidentMb(bridge, port);
  PeakResident peak(bridge);

  struct Holder {
    int Fd = -1;
    std::size_t Sent = 0;  ///< of the body
    Clock::time_point Next;
    bool Closed = false;
  };
  std::vector<Holder> holders(static_cast<std::size_t>(connections));
  std::vector<std::string> from;
  for (int a = 1; a <= Addresses; ++a) from.push_back("127.0.1." + std::to_string(a));
  const auto start = Clock::now();
  for (std::size_t i = 0; i < holders.size(); ++i) {
    auto& holder = holders[i];
    holder.Fd = Connect(port, from[i % from.size()].c_str(), true);
    if (holder.Fd < 0) {
      holder.Closed = true;
      continue;
    }
    pollfd connected{holder.Fd, POLLOUT, 0};
    ::poll(&connected, 1, 5000);
    const std::string target = i % 2 == 0 ? "/api/health" : "/nothing/here";
    const std::string head = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                             std::to_string(Declared) + "\r\n\r\n";
    if (!Send(holder.Fd, head)) holder.Closed = true;
  }
  std::atomic<bool> stop = false;
  ProbeFigures health;
  std::jthread probing([&] { health = Probe(port, stop, "127.0.0.3"); });
  auto report = PacedUpload::Report(port, "127.0.0.4", 30000, 330, 100ms);
  auto install = PacedUpload::Install(port, 1500 * 1000, 8 * 1024, 80ms, std::size_t(-1));
  bool uploading = true;
  const std::string block(64 * 1024, 'h');
  const auto end = start + std::chrono::seconds(seconds);
  int closedByBridge = 0;
  double bulkSeconds = 0;
  while (Clock::now() < end || uploading) {
    if (Clock::now() > end + 60s) break;
    std::vector<pollfd> waits;
    std::vector<std::size_t> which;
    const auto now = Clock::now();
    for (std::size_t i = 0; i < holders.size(); ++i) {
      auto& holder = holders[i];
      if (holder.Closed) continue;
      const bool bulk = holder.Sent < Bulk;
      if (!bulk && now < holder.Next) continue;
      waits.push_back({holder.Fd, static_cast<short>(POLLIN | POLLOUT), 0});
      which.push_back(i);
    }
    if (!waits.empty() && ::poll(waits.data(), waits.size(), 5) > 0) {
      for (std::size_t k = 0; k < waits.size(); ++k) {
        auto& holder = holders[which[k]];
        if ((waits[k].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
          ++closedByBridge;
          holder.Closed = true;
          ::close(holder.Fd);
          continue;
        }
        if ((waits[k].revents & POLLOUT) == 0) continue;
        const std::size_t size =
            holder.Sent < Bulk ? std::min(block.size(), Bulk - holder.Sent) : 1;
        if (holder.Sent >= Declared - 1) continue;  // the body never ends
        const auto sent = ::send(holder.Fd, block.data(), size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
          holder.Sent += static_cast<std::size_t>(sent);
          if (holder.Sent >= Bulk) holder.Next = Clock::now() + 50s;
        }
      }
    } else if (waits.empty()) {
      std::this_thread::sleep_for(5ms);
    }
    if (bulkSeconds == 0 && std::all_of(holders.begin(), holders.end(), [&](const Holder& h) {
          return h.Closed || h.Sent >= Bulk;
        })) {
      bulkSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    }
    uploading = StepAll({&report, &install});
  }
  const double endMb = bridge.StatusMb("VmRSS:");
  stop = true;
  probing.join();
  int open = 0;
  for (auto& holder : holders) {
    if (holder.Closed) continue;
    ++open;
    ::close(holder.Fd);
  }
  PrintBridge(options, limit);
  std::printf(
      "%d connections from %d addresses, GET /api/health or a path with no route declaring "
      "%zu bytes: %zu sent by all in %.1f s, then a byte every 50 s; %d still open after %d s, "
      "%d closed by the bridge\n",
      connections, Addresses, Declared, Bulk, bulkSeconds, open, seconds, closedByBridge);
  std::printf("resident: idle %.1f MB, peak %.1f MB, at the end %.1f MB\n", idleMb,
              std::max(peak.Mb(), endMb), endMb);
  Print("/api/health from 127.0.0.3", health);
  report.Print("30 kB map report from 127.0.0.4 (3.3 kB/s)");
  install.Print("1.5 MB install from 127.0.0.1 (8 KiB every 80 ms)");
}

}  // namespace

ScenarioTable HeadsAndBodies() {
  const auto beside = [](Flood flood) -> Scenario {
    return [flood](const Options& options, std::uint16_t port, const fs::path& dataDir) {
      FloodBesideRuns(options, flood, port, dataDir);
    };
  };
  return {{"heads", Heads},
          {"upload", UploadUnderSlowloris},
          {"slow-upload", SlowUploads},
          {"drain", Drain},
          {"chunk-line", ChunkLine},
          {"body-hold", BodyHold},
          {"stuck-answers", beside(Flood::StuckAnswers)},
          {"keep-alive", beside(Flood::KeepAlive)},
          {"body-trickle", beside(Flood::BodyTrickle)},
          {"slow-fetch", SlowFetches}};
}

}  // namespace aislewing::bench
