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
//   chunk-line   one, then four connections send a chunked request head (to the map report
//                route) and then a line that never ends, as fast as the bridge takes it, up to
//                --megabytes each: a chunk extension ("1;eee…"), a size of leading zeros, a
//                trailer field; a fresh bridge for each: its resident memory at its peak and once
//                they stopped, and whether each connection got its 400 (goals: at most 1 MB a
//                connection; every one answered 400).
//   body-hold    --connections (3,000) from 50 addresses (127.0.1.1–127.0.1.50) each declare a
//                body of 1,048,576 bytes on GET /api/health or on a path with no route, send
//                1,048,000 bytes, then a byte every 50 s, for --seconds (70); beside them
//                127.0.0.3 asks for /api/health every 250 ms, 127.0.0.4 sends a 30 kB map report
//                at 3.3 kB/s and 127.0.0.1 uploads a 1.5 MB install (8 KiB every 80 ms). The
//                bridge's descriptor limit is the connections and 1,024 more. Prints its resident
//                memory at the peak and at the end, the probes' latency and the two answers
//                (goals: at most 150 MB; p99 under 100 ms; both answered).
//
// Three floods from 127.0.0.2 under a descriptor limit of --limit (256, or 1024), a connection
// opened again as soon as the bridge ends it (but for stuck-answers), while a 1.5 MB package
// install is uploaded from 127.0.0.1 (8 KiB every 80 ms), a 30 kB report from 127.0.0.4 (1,000
// bytes every 0.3 s) and 127.0.0.3 asks for /api/health every 250 ms: whether the install and
// the report complete and are answered, and the health probes' latency (goal: every probe
// answered, p99 < 250 ms):
//   stuck-answers  300 connections (1,200 at 1024) with a 4 KiB receive buffer pipeline 1,000
//                  requests for /api/credits and read nothing (so they do not see the bridge
//                  end them), each closed and opened again after 62 s.
//   keep-alive     400 connections (1,200 at 1024) each ask /api/health again 10-40 ms after
//                  every answer.
//   body-trickle   400 connections (1,200 at 1024) each send a report's head and then its body a
//                  byte every 20 s.
//
// Floods that hold what the bridge has for bodies or seats, from addresses of 127.0.0.0/8 that
// stand for LAN hosts beside 127.0.0.1, the PC itself. The bridge shares its room by address, so
// it tells them apart there; where it asks whether a request comes from this PC (installs) it
// takes every one of them as loopback. A body's bytes come a few a minute, and a body's
// connection is opened again as soon as the bridge ends it:
//   admin-hold    --flood one-address: 60 chunked playback commands (/api/admin/playback, JSON)
//                 from 127.0.0.2, then one from each of 8 addresses (127.0.1.1-8); 64: one from
//                 each of 64 addresses; report: 1,800 chunked map reports from 127.0.0.2, then
//                 one from each of 299 addresses; 300: a playback command from each of 300
//                 addresses. Each body gets a byte every 30-50 s (at random). 15 s after they
//                 began, for --seconds (90): a 17-byte playback command from 127.0.0.1 and a
//                 30 kB map report from 127.0.0.4 (sent whole) every 10 s, a 2 MB and a 50 MB
//                 install from 127.0.0.1 sent as fast as the bridge takes them, /api/health from
//                 127.0.0.3 every 250 ms. Goals: every command answered within 1 s, both
//                 installs read and answered, every report answered within 5 s, resident memory
//                 at most 150 MB. The bridge's descriptor limit is the flood's connections and
//                 1,024 more.
//   install-hold  2,000 map reports from 127.0.0.2 declare 32,768 bytes each and send a byte
//                 every 20 s; 10 s after they began, from 127.0.0.1 one after another, each given
//                 --seconds (30): a 17-byte playback command, then installs of 8.3, 8.4, 10 and
//                 50 MB sent as fast as the bridge takes them. Goals: the command answered within
//                 1 s, every install read and answered, resident memory at most 150 MB.
//   seat-slots    under a descriptor limit of --limit (256, or 1024), 127.0.0.2 opens seat
//                 websockets (/ws) one after another until the bridge refuses one (or as many as
//                 the limit), keeping them; then a new seat from 127.0.0.5 opens 5 times, a second
//                 apart, each closed before the next: whether it opens and has its first message
//                 within 1 s (goal: 5 of 5), and the close frames the flooding seats were sent.
//                 Then the same on a fresh bridge with the flood's seats from 50 addresses
//                 (127.0.1.1-50) in turn.
//   sybil         under a descriptor limit of --limit (1024), 1,000 addresses (127.0.1.1-4.250)
//                 hold 1-3 connections each (about 2,000), each a map report declaring 30,000
//                 bytes that gets a byte every 10-30 s (thousands of them opened again each
//                 second as the bridge sheds them); 10 s after they began, three 2 MB installs
//                 from 127.0.0.1 at once, each at 20 kB/s, three 30 kB map reports from 127.0.0.4
//                 one after another (1,000 bytes every 0.3 s), /api/health from 127.0.0.3 every
//                 250 ms, until the tries end but for --seconds (30) at least and 130 s at most.
//                 Goal: every install read and answered.
//
// Room at scale, clients that left, and doors a LAN host must not shut. A body that "keeps the
// rate" sends 270 bytes a second, just above the 240 the bridge asks of a body after its 5 s
// grace. The room holders are 56 package installs from 127.0.0.2 declaring 1 MiB (the most any
// route reads from the local network) that send 990,000 bytes and then keep the rate: as the
// largest body leaves an eighth of the 64 MiB LAN room free, they hold all one address may take.
//   room-scan      the room holders, then W more install bodies from 127.0.0.2 that send a head
//                  and 10 bytes and wait for room, W grown on one bridge through 0, 1,000, 5,000
//                  and 15,000 (--connections caps it); beside them 127.0.0.4 sends 30 kB map
//                  reports back to back on 4 kept connections. For each W, over --seconds (10):
//                  reports answered a second (once the report file is full they are answered
//                  507, each still read whole) and the bridge's share of its core. Goal: with
//                  15,000 waiting, at least half the rate with none.
//   rate-gaming    --connections (19,000) from 20 addresses (127.0.1.1-20), a third each sending
//                  a map report, a playback command and a body on the seats' websocket GET, each
//                  keeping the rate and opened again when ended. From the flood's first second,
//                  for --seconds (60): a playback command from 127.0.0.1 every 5 s, a 30 kB map
//                  report from 127.0.0.4 every 10 s (each latency printed, the last ones given 30
//                  s more), /api/health from 127.0.0.3 every 250 ms; then the flood closes its
//                  connections and the bench watches the bridge's side of them (its port's
//                  sockets, as ss counts them) until none is left. Goals: every command answered
//                  within 2 s, every report within 5 s, the flood's connections all closed
//                  within 5 s; prints the peak resident memory too.
//   room-memory    --connections (4,000; or 19,000) of rate-gaming's flood; --seconds (60) after
//                  it began, when its bodies have filled the LAN room, a 2 MB then a 50 MB install
//                  from 127.0.0.1, each given 60 s. Goals: both read and answered, resident memory
//                  at most 160 MB (200 MB past 4,000 connections).
//   departed       (a) the room holders, then --connections (3,000) install bodies from 127.0.0.2
//                  that sent a head and 10 bytes wait for room; each client sends 16 bytes more,
//                  half-closes (SHUT_WR) and closes: the bridge's sockets in CLOSE-WAIT 1, 2, 5 and
//                  10 s later, with declared lengths, then on a fresh bridge in chunks (goal: at
//                  most 50 after 10 s). (b) a whole 5,500-byte map report from 127.0.0.2 sent with
//                  its 7.5 KiB head in one write while the holders keep the room; its client
//                  half-closes after 0.5 s and reads on; 3 s later the holders leave: whether the
//                  report is answered within 10 s (goal: 5 of 5 tries).
//   admin-windows  under a descriptor limit of --limit (256, or 4096), 127.0.0.2 (at 4096: ten
//                  addresses, 127.0.1.1-10) opens as many bridge-window websockets (/ws/admin) as
//                  the limit, each opened again when ended (a refusal 100 ms later); then 3 tries
//                  each of: this PC's /api/health, its own bridge window, its playback command, and
//                  a seat from 127.0.0.5. Goal: 200, 101, the command's handler's own answer
//                  (200, or 400 from a bridge with no source to pause) and 101 in every try.
//   seat-closings  under a descriptor limit of --limit (256, or 1024), one round on a fresh bridge
//                  for each count of --flood (at 256: 50,100,250,400-ipv6; at 1024: 100): that
//                  many addresses (127.0.1.x, or fd00::x with "-ipv6", the bridge then listening
//                  on [::]) open seats (/ws), together about as many as the limit, that never
//                  answer a close frame and are opened again at once when closed (a refusal
//                  100 ms later), beside 10 seats kept by 127.0.0.10-19; then a newcomer seat
//                  from 127.0.0.5 opens 10 times, a second apart, each closed before the next.
//                  Goals: at least 9 of 10 open with their first message within 1 s; no kept
//                  seat closed while an equal share is a seat or more. The IPv6 round needs
//                  `ip -6 route add local fd00::/64 dev lo` in the namespace.
//
//   aislewing_session_flood_bench
//       --scenario heads|upload|slow-upload|drain|chunk-line|body-hold|stuck-answers|
//                  keep-alive|body-trickle|admin-hold|install-hold|seat-slots|sybil|room-scan|
//                  rate-gaming|room-memory|departed|admin-windows|seat-closings
//       [--bridge <program>] [--connections N] [--seconds N] [--trickle-ms 5000]
//       [--megabytes 300] [--limit 256] [--bridge-cpu N]
//       [--flood one-address|64|report|300 | seat-closings' rounds, as 50,100,250,400-ipv6]
//
// The bench raises its own descriptor limit to the hard limit (heads, room-scan, rate-gaming,
// room-memory and departed need room for their connections: run after `ulimit -n 20000`;
// admin-hold's report flood, install-hold and sybil open some 2,000 to 3,000). --bridge runs
// another build of the bridge, to compare builds one after the other on a shared machine;
// --bridge-cpu pins the bridge to one core (run the bench itself on others with taskset). To
// keep other traffic away, run it in a network namespace of its own:
// `unshare -n sh -c 'ip link set lo up; exec <bench> …'`.

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <initializer_list>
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

#include "BridgeWatch.hpp"
#include "LoopbackBridge.hpp"
#include "WebSocketFlood.hpp"
#include "support/LoopbackClient.hpp"

namespace {

namespace fs = std::filesystem;
using namespace aislewing::bench;
namespace test = aislewing::test;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Options {
  std::string Scenario;
  fs::path Bridge = AISLEWING_BRIDGE_PROGRAM;
  /// The scenario's own number when 0.
  int Connections = 0;
  int Seconds = 20;
  int TrickleMs = 5000;
  rlim_t Limit = 256;
  int BridgeCpu = -1;
  int Megabytes = 300;
  std::string Flood = "one-address";
  bool SecondsSet = false;
  bool LimitSet = false;
  bool FloodSet = false;
};

Options ParseOptions(int argc, char** argv) {
  Options options;
  ReadOptions(
      argc, argv,
      "aislewing_session_flood_bench --scenario "
      "heads|upload|slow-upload|drain|chunk-line|body-hold|stuck-answers|keep-alive|body-trickle|"
      "admin-hold|install-hold|seat-slots|sybil|room-scan|rate-gaming|room-memory|departed|"
      "admin-windows|seat-closings "
      "[--bridge <program>] [--connections N] [--seconds N] [--trickle-ms 5000] "
      "[--megabytes 300] [--limit 256] [--bridge-cpu N] "
      "[--flood one-address|64|report|300 | 50,100,250,400-ipv6]",
      {{"--scenario", [&](const std::string& value) { options.Scenario = value; }},
       {"--bridge", [&](const std::string& value) { options.Bridge = value; }},
       {"--connections", [&](const std::string& value) { options.Connections = std::stoi(value); }},
       {"--seconds",
        [&](const std::string& value) {
          options.Seconds = std::stoi(value);
          options.SecondsSet = true;
        }},
       {"--megabytes", [&](const std::string& value) { options.Megabytes = std::stoi(value); }},
       {"--trickle-ms", [&](const std::string& value) { options.TrickleMs = std::stoi(value); }},
       {"--limit",
        [&](const std::string& value) {
          options.Limit = std::stoul(value);
          options.LimitSet = true;
        }},
       {"--flood",
        [&](const std::string& value) {
          options.Flood = value;
          options.FloodSet = true;
        }},
       {"--bridge-cpu", [&](const std::string& value) { options.BridgeCpu = std::stoi(value); }}});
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

/// Waits until the bridge serves and has been idle for 2 s: its resident memory then, in MB.
double IdleResidentMb(const BridgeProcess& bridge, std::uint16_t port) {
  WaitUntilServing(port);
  std::this_thread::sleep_for(2s);
  return bridge.StatusMb("VmRSS:");
}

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

/// A map benchmark report's body: `length` bytes of JSON.
std::string ReportBody(std::size_t length) {
  std::string body = "{\"fill\":\"";
  body += std::string(length - body.size() - 2, 'r');
  body += "\"}";
  return body;
}

/// A request whose body is sent at a steady pace: how far it got and what it was answered.
class PacedUpload {
 public:
  /// A package install from 127.0.0.1 (the installer takes bodies past the default limit from
  /// this PC).
  static PacedUpload Install(std::uint16_t port, std::size_t length, std::size_t piece,
                             std::chrono::milliseconds every, std::size_t stopAfter) {
    return PacedUpload(port, "127.0.0.1", "/api/admin/packages/install", "application/zip",
                       std::string(length, 'p'), piece, every, stopAfter);
  }
  /// A map benchmark report of `length` bytes of JSON, from a seat's address `from`.
  static PacedUpload Report(std::uint16_t port, const char* from, std::size_t length,
                            std::size_t piece, std::chrono::milliseconds every) {
    return PacedUpload(port, from, "/api/benchmarks/map", "application/json", ReportBody(length),
                       piece, every, length);
  }

  PacedUpload(std::uint16_t port, const char* from, const char* target, const char* type,
              std::string body, std::size_t piece, std::chrono::milliseconds every,
              std::size_t stopAfter)
      : body_(std::move(body)), piece_(piece), every_(every), stopAfter_(stopAfter) {
    fd_ = Connect(port, from);
    if (fd_ < 0) throw std::runtime_error("the upload cannot connect");
    const std::string head =
        std::string("POST ") + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " + type +
        "\r\nContent-Length: " + std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n";
    if (!Send(fd_, head)) throw std::runtime_error("the upload's head did not go out");
    start_ = Clock::now();
    next_ = start_;
  }
  ~PacedUpload() {
    if (fd_ >= 0) ::close(fd_);
  }
  PacedUpload(PacedUpload&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)),
        body_(std::move(other.body_)),
        piece_(other.piece_),
        every_(other.every_),
        stopAfter_(other.stopAfter_),
        sent_(other.sent_),
        start_(other.start_),
        next_(other.next_),
        answer_(std::move(other.answer_)),
        ended_(other.ended_) {}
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
    const std::size_t until = std::min(body_.size(), stopAfter_);
    // A piece the socket took only in part goes on at once; the next is due `every_` after the
    // last one began.
    const std::size_t begun = sent_ % piece_;
    if (sent_ < until && (begun > 0 || Clock::now() >= next_)) {
      const std::size_t size = std::min(piece_ - begun, until - sent_);
      const auto taken = ::send(fd_, body_.data() + sent_, size, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (taken > 0) {
        if (begun == 0) next_ += every_;
        sent_ += static_cast<std::size_t>(taken);
      }
    }
    return true;
  }
  /// Whether the bridge answered or closed: the upload does nothing more.
  bool Ended() const { return fd_ < 0; }
  /// The answer's status line; empty when none came.
  std::string Status() const { return answer_.substr(0, answer_.find("\r\n")); }
  /// Whether the bridge answered (and the answer's head is whole).
  bool Answered() const { return fd_ < 0 && answer_.find("\r\n\r\n") != std::string::npos; }
  /// Whether the bridge read the whole body and answered: an answer after the last byte went out.
  bool ReadAndAnswered() const { return Answered() && sent_ == body_.size(); }
  std::size_t Sent() const { return sent_; }
  /// From the head to the answer, or to the bridge's close.
  double Seconds() const { return std::chrono::duration<double>(ended_).count(); }
  void Print(const char* what) const {
    const std::string status = answer_.substr(0, answer_.find("\r\n"));
    if (fd_ >= 0) {
      std::printf("%s: %zu of %zu bytes sent; no answer when the run ended\n", what, sent_,
                  body_.size());
      return;
    }
    std::printf("%s: %zu of %zu bytes sent; %s%s after %.1f s\n", what, sent_, body_.size(),
                status.empty() ? "closed without an answer" : "answered ", status.c_str(),
                std::chrono::duration<double>(ended_).count());
  }

 private:
  int fd_ = -1;
  std::string body_;
  std::size_t piece_;
  std::chrono::milliseconds every_;
  std::size_t stopAfter_;
  std::size_t sent_ = 0;
  Clock::time_point start_;
  Clock::time_point next_;
  std::string answer_;
  Clock::duration ended_{};
};

/// Steps every upload once; true while one of them still goes on (a finished one steps no more).
bool StepAll(std::initializer_list<PacedUpload*> uploads) {
  bool on = false;
  for (PacedUpload* upload : uploads) on = upload->Step() || on;
  return on;
}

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

enum class Flood { StuckAnswers, KeepAlive, BodyTrickle };

/// A whole answer's length in `bytes` (head and body by its Content-Length), 0 while incomplete.
std::size_t AnswerLength(const std::string& bytes) {
  const auto end = bytes.find("\r\n\r\n");
  if (end == std::string::npos) return 0;
  std::size_t body = 0;
  const auto field = bytes.find("Content-Length:");
  if (field != std::string::npos && field < end) body = std::stoul(bytes.substr(field + 15));
  return bytes.size() >= end + 4 + body ? end + 4 + body : 0;
}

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

/// A flood from 127.0.0.2 beside an install from 127.0.0.1, a LAN report from 127.0.0.4 and
/// health probes from 127.0.0.3 (see the top of the file).
void FloodBeside(const Options& options, Flood flood, std::uint16_t port, const fs::path& dataDir) {
  const bool large = options.Limit >= 1024;
  const int count = options.Connections > 0        ? options.Connections
                    : large                        ? 1200
                    : flood == Flood::StuckAnswers ? 300
                                                   : 400;
  RaiseOwnDescriptorLimit(static_cast<rlim_t>(count) + 64);
  BridgeProcess bridge(options.Bridge, port, dataDir, options.Limit, options.BridgeCpu);
  WaitUntilServing(port);

  const std::string credits = "GET /api/credits HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::string health = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::string reportHead =
      "POST /api/benchmarks/map HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
      "application/json\r\nContent-Length: 30000\r\n\r\n{";
  std::atomic<bool> stop = false;
  int ended = 0;
  int opened = 0;
  std::jthread flooding([&] {
    std::mt19937 random(7);
    std::uniform_int_distribution<int> pause(10, 40);
    std::vector<Flooder> flooders(static_cast<std::size_t>(count));
    std::vector<pollfd> waits(flooders.size());
    const auto open = [&](Flooder& flooder, Clock::time_point now) {
      flooder = Flooder{};
      flooder.Fd = Connect(port, "127.0.0.2", true, flood == Flood::StuckAnswers ? 4096 : 0);
      flooder.Opened = now;
      flooder.Next = now;
      if (flood == Flood::StuckAnswers) {
        // More answers than the system buffers; the requests go as the socket takes them.
        for (int i = 0; i < 1000; ++i) flooder.Out += credits;
      } else if (flood == Flood::BodyTrickle) {
        flooder.Out = reportHead;
        flooder.Next = now + 20s;
      }
      ++opened;
    };
    const auto reopen = [&](Flooder& flooder, Clock::time_point now) {
      if (flooder.Fd >= 0) ::close(flooder.Fd);
      open(flooder, now);
    };
    for (auto& flooder : flooders) open(flooder, Clock::now());
    while (!stop) {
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
        if (!gone && flood != Flood::StuckAnswers && (events & POLLIN) != 0) {
          char chunk[4096];
          const auto got = ::recv(flooder.Fd, chunk, sizeof chunk, MSG_DONTWAIT);
          if (got <= 0 || flood == Flood::BodyTrickle) {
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
        if (flood == Flood::StuckAnswers) {
          if (gone && !flooder.Ended) ++ended;
          flooder.Ended = flooder.Ended || gone;
          if (now - flooder.Opened >= 62s) {
            reopen(flooder, now);
            continue;
          }
          gone = false;
        }
        if (gone) {
          ++ended;
          reopen(flooder, now);
          continue;
        }
        if (flood == Flood::KeepAlive && !flooder.Asking && now >= flooder.Next) {
          flooder.Out = health;
          flooder.Asking = true;
        }
        if (flood == Flood::BodyTrickle && now >= flooder.Next && flooder.Out.empty()) {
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
  });
  std::this_thread::sleep_for(2s);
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
  flooding.join();
  probing.join();
  const char* what = flood == Flood::StuckAnswers ? "pipelining /api/credits, reading nothing"
                     : flood == Flood::KeepAlive  ? "asking /api/health 10-40 ms after each answer"
                                                  : "trickling a report body a byte every 20 s";
  std::printf("bridge: %s, descriptor limit %llu; %d connections from 127.0.0.2 %s\n",
              options.Bridge.c_str(), static_cast<unsigned long long>(options.Limit), count, what);
  install.Print("1.5 MB install from 127.0.0.1 (8 KiB every 80 ms)");
  report.Print("30 kB report from 127.0.0.4 (3.3 kB/s)");
  Print("/api/health from 127.0.0.3", figures);
  std::printf("flood connections opened %d, ended by the bridge %d\n", opened, ended);
}

/// The peak of the bridge's resident memory, sampled every 100 ms by a thread of its own.
class PeakResident {
 public:
  explicit PeakResident(const BridgeProcess& bridge)
      : sampler_([this, &bridge](std::stop_token stop) {
          while (!stop.stop_requested()) {
            peakMb_ = std::max(peakMb_.load(), bridge.StatusMb("VmRSS:"));
            std::this_thread::sleep_for(100ms);
          }
        }) {}
  double Mb() const { return peakMb_; }

 private:
  std::atomic<double> peakMb_ = 0;
  std::jthread sampler_;
};

/// Whether `answer` holds a whole status line, and that line.
std::string StatusLine(const std::string& answer) {
  const auto end = answer.find("\r\n");
  return end == std::string::npos ? std::string() : answer.substr(0, end);
}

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
  std::printf("bridge: %s, descriptor limit %llu\n", options.Bridge.c_str(),
              static_cast<unsigned long long>(limit));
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

/// printf into a string.
[[gnu::format(printf, 1, 2)]] std::string Printed(const char* format, ...) {
  char text[512];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  return text;
}

/// A goal's line: PASS or FAIL, what it asks and what was measured.
void Goal(const char* goal, bool met, const std::string& measured) {
  std::printf("  %s  %-52s %s\n", met ? "PASS" : "FAIL", goal, measured.c_str());
}

/// The `index`th address of a flood's LAN hosts: 127.0.1.1, 127.0.1.2, … 127.0.1.250, 127.0.2.1,
/// … (apart from 127.0.0.x, where the PC, the probes and the measured LAN host are).
std::string LanAddress(int index) {
  return "127.0." + std::to_string(1 + index / 250) + "." + std::to_string(1 + index % 250);
}

/// The first `count` LAN addresses.
std::vector<std::string> LanAddresses(int count) {
  std::vector<std::string> from;
  for (int i = 0; i < count; ++i) from.push_back(LanAddress(i));
  return from;
}

/// Connections that each send a request head and the start of its body, then `piece` bytes more
/// at a time (one, or enough to keep just above the bridge's minimum rate), `least` to `most`
/// apart at random, and never end it; a connection the bridge ends is opened again at once, as a
/// hostile host's would be. They run on a thread of their own until Stop.
class TrickledBodies {
 public:
  /// One connection for each entry of `from`, leaving from that address.
  TrickledBodies(std::uint16_t port, std::vector<std::string> from, std::string opening,
                 std::chrono::milliseconds least, std::chrono::milliseconds most,
                 std::size_t piece = 1)
      : port_(port),
        from_(std::move(from)),
        opening_(std::move(opening)),
        least_(least),
        most_(most),
        piece_(piece, ' '),
        start_(Clock::now()),
        thread_([this](std::stop_token stop) { Run(stop); }) {}

  /// Whether every connection has sent its opening.
  bool AllBegun() const { return begun_ == static_cast<int>(from_.size()); }
  /// Waits until every connection has sent its opening, 30 s at most.
  void WaitAllBegun() const {
    const auto giveUp = Clock::now() + 30s;
    while (!AllBegun() && Clock::now() < giveUp) std::this_thread::sleep_for(10ms);
  }
  /// Closes every connection; then Print tells what they met.
  void Stop() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
    seconds_ = std::chrono::duration<double>(Clock::now() - start_).count();
  }
  void Print(const char* what) const {
    std::printf(
        "%s: %zu connections, %d of them began; opened %d times in %.0f s (%.0f a second), %d "
        "ended by the bridge",
        what, from_.size(), begun_.load(), connects_, seconds_, connects_ / seconds_, ended_);
    for (const auto& [status, count] : endings_) std::printf("; %s %d", status.c_str(), count);
    std::printf("\n");
  }

 private:
  struct Connection {
    int Fd = -1;
    std::size_t Sent = 0;  ///< of the opening
    Clock::time_point Next;
  };

  void Run(std::stop_token stop) {
    std::mt19937 random(11);
    std::uniform_int_distribution<long> pause(least_.count(), most_.count());
    std::vector<Connection> connections(from_.size());
    std::vector<bool> begun(from_.size());
    std::vector<pollfd> waits(from_.size());
    while (!stop.stop_requested()) {
      auto now = Clock::now();
      for (std::size_t i = 0; i < connections.size(); ++i) {
        auto& connection = connections[i];
        if (connection.Fd < 0) {
          connection = Connection{Connect(port_, from_[i].c_str(), true), 0, now};
          if (connection.Fd >= 0) ++connects_;
        }
        const bool sending = connection.Sent < opening_.size() || now >= connection.Next;
        waits[i] = {connection.Fd, static_cast<short>(POLLIN | POLLRDHUP | (sending ? POLLOUT : 0)),
                    0};
      }
      // A byte due goes up to 50 ms late; an ended connection is opened again at once.
      ::poll(waits.data(), waits.size(), 50);
      now = Clock::now();
      for (std::size_t i = 0; i < connections.size(); ++i) {
        auto& connection = connections[i];
        const short events = waits[i].revents;
        if (connection.Fd < 0 || events == 0) continue;
        if ((events & (POLLIN | POLLRDHUP | POLLHUP | POLLERR)) != 0) {
          // The bridge spoke only to end the request: what it answered, if anything.
          char answer[256];
          const auto got = ::recv(connection.Fd, answer, sizeof answer, MSG_DONTWAIT);
          const std::string status = StatusLine(std::string(answer, got > 0 ? got : 0));
          ++ended_;
          ++endings_[status.empty() ? "closed without an answer" : "answered " + status];
          ::close(connection.Fd);
          connection.Fd = -1;
          continue;
        }
        if ((events & POLLOUT) == 0) continue;
        if (connection.Sent < opening_.size()) {
          const auto sent = ::send(connection.Fd, opening_.data() + connection.Sent,
                                   opening_.size() - connection.Sent, MSG_NOSIGNAL | MSG_DONTWAIT);
          if (sent > 0) connection.Sent += static_cast<std::size_t>(sent);
          if (connection.Sent < opening_.size()) continue;
          if (!begun[i]) ++begun_;
          begun[i] = true;
        } else if (!Send(connection.Fd, piece_)) {
          continue;
        }
        connection.Next = now + std::chrono::milliseconds(pause(random));
      }
    }
    for (const auto& connection : connections) {
      if (connection.Fd >= 0) ::close(connection.Fd);
    }
  }

  const std::uint16_t port_;
  const std::vector<std::string> from_;
  const std::string opening_;
  const std::chrono::milliseconds least_;
  const std::chrono::milliseconds most_;
  const std::string piece_;
  const Clock::time_point start_;
  std::atomic<int> begun_ = 0;
  // Written by the thread, read once it has stopped.
  int connects_ = 0;
  int ended_ = 0;
  std::map<std::string, int> endings_;
  double seconds_ = 0;
  std::jthread thread_;
};

/// A request head with a body of `declared` bytes, or in chunks when none, followed by the first
/// `sent` bytes of its body.
std::string BodyOpening(const char* target, std::optional<std::size_t> declared,
                        std::size_t sent = 1, const char* type = "application/json") {
  const std::string framing = declared ? "Content-Length: " + std::to_string(*declared)
                                       : std::string("Transfer-Encoding: chunked");
  // In chunks the body is one chunk, never finished: 1,024 bytes, or 1 MiB for a longer start.
  const char* chunk = declared ? "" : sent <= 1024 ? "400\r\n" : "100000\r\n";
  return std::string("POST ") + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " + type +
         "\r\n" + framing + "\r\n\r\n" + chunk + "{" + std::string(sent - 1, ' ');
}

/// The same upload begun again every `every` while the run lasts, each let run to its answer.
class UploadSeries {
 public:
  UploadSeries(std::function<PacedUpload()> begin, Clock::duration every)
      : begin_(std::move(begin)), every_(every) {}

  /// Begins the next upload when one is due (while `beginning`), then steps every one begun.
  void Step(bool beginning = true) {
    const auto now = Clock::now();
    if (beginning && (uploads_.empty() || now >= next_)) {
      if (uploads_.empty()) start_ = now;
      uploads_.push_back(begin_());
      begun_.push_back(std::chrono::duration<double>(now - start_).count());
      next_ = now + every_;
    }
    for (auto& upload : uploads_) upload.Step();
  }
  /// Whether an upload begun is still waiting for its answer.
  bool Going() const {
    return std::any_of(uploads_.begin(), uploads_.end(),
                       [](const PacedUpload& upload) { return !upload.Ended(); });
  }
  /// Each upload's line, numbered, with the second of the run it began in.
  void PrintEach(const char* what) const {
    for (std::size_t i = 0; i < uploads_.size(); ++i) {
      std::printf("  ");
      uploads_[i].Print(Printed("%s %zu (begun at %.0f s)", what, i + 1, begun_[i]).c_str());
    }
  }
  /// The goal's line: every upload answered within `seconds`.
  void Judge(const char* goal, double seconds) const {
    int within = 0;
    int answered = 0;
    double slowest = 0;
    for (const auto& upload : uploads_) {
      if (!upload.Answered()) continue;
      ++answered;
      slowest = std::max(slowest, upload.Seconds());
      if (upload.Seconds() <= seconds) ++within;
    }
    Goal(goal, !uploads_.empty() && within == static_cast<int>(uploads_.size()),
         Printed("%d of %zu within %.0f s, %d later, %zu never%s", within, uploads_.size(), seconds,
                 answered - within, uploads_.size() - answered,
                 answered > 0 ? Printed("; slowest answer %.2f s", slowest).c_str() : ""));
  }

 private:
  std::function<PacedUpload()> begin_;
  Clock::duration every_;
  Clock::time_point start_;
  Clock::time_point next_;
  std::vector<PacedUpload> uploads_;
  std::vector<double> begun_;  ///< each upload's start, in seconds from the first
};

/// The PC's own small admin request: a playback command of 17 bytes from 127.0.0.1.
PacedUpload PlaybackCommand(std::uint16_t port) {
  const std::string command = "{\"paused\": false}";
  return PacedUpload(port, "127.0.0.1", "/api/admin/playback", "application/json", command,
                     command.size(), 0ms, command.size());
}

/// An install from the PC of `length` bytes sent as fast as the bridge takes them.
PacedUpload FastInstall(std::uint16_t port, std::size_t length) {
  return PacedUpload::Install(port, length, 64 * 1024, 0ms, length);
}

/// The goal's line of an install that must be read whole and answered.
void JudgeInstall(const char* goal, const PacedUpload& install, std::size_t length) {
  Goal(goal, install.ReadAndAnswered(),
       install.ReadAndAnswered() ? Printed("read and answered in %.2f s", install.Seconds())
       : install.Answered()
           ? Printed("answered after %zu of %zu bytes", install.Sent(), length)
           : Printed("no answer; %zu of %zu bytes went out (the system buffers some MB unread)",
                     install.Sent(), length));
}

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
  std::printf("bridge: %s, descriptor limit %llu\n", options.Bridge.c_str(),
              static_cast<unsigned long long>(limit));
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
  std::printf("bridge: %s, descriptor limit %llu\n", options.Bridge.c_str(),
              static_cast<unsigned long long>(limit));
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

/// A seat's websocket (or another of `path`) opened from `from`: the bridge's answer to the
/// handshake (101 when it opened, 0 when none came) and, when asked for, how long the first
/// message took.
struct SeatTry {
  int Status = 0;
  std::string Failure;  ///< why no answer came, when none did
  std::unique_ptr<test::LoopbackWebSocket> Seat;
  std::optional<double> FirstMessageMs;
};

SeatTry OpenSeat(std::uint16_t port, const std::string& from, bool firstMessage,
                 const char* path = "/ws") {
  const auto start = Clock::now();
  SeatTry seat;
  try {
    seat.Seat = std::make_unique<test::LoopbackWebSocket>(port, path, test::LocalAddress{from});
    seat.Status = 101;
  } catch (const std::system_error& failed) {
    seat.Failure = failed.what();
    return seat;
  } catch (const std::runtime_error& refused) {
    // The refusal quotes the answer's head.
    const std::string text = refused.what();
    const auto status = text.find("HTTP/1.1 ");
    if (status != std::string::npos) {
      seat.Status = std::atoi(text.c_str() + status + 9);
    } else {
      seat.Failure = "closed without an answer";
    }
    return seat;
  }
  if (firstMessage && seat.Seat->Receive(5000ms)) {
    seat.FirstMessageMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  }
  return seat;
}

/// How the bridge closed `seat` while it read nothing: the close frame's code and reason among the
/// frames waiting unread; none when it sent none.
std::optional<std::string> CloseFrameOf(test::LoopbackWebSocket& seat) {
  // Frames wait unread since the seat opened: a frame that takes 20 ms to come is the end.
  while (const auto frame = seat.NextFrame(20ms)) {
    if (frame->Kind != test::LoopbackWebSocket::Opcode::Close) continue;
    const auto& payload = frame->Payload;
    const int code = payload.size() >= 2 ? (static_cast<std::uint8_t>(payload[0]) << 8) |
                                               static_cast<std::uint8_t>(payload[1])
                                         : 0;
    return Printed("code %d \"%s\"", code, payload.size() > 2 ? payload.c_str() + 2 : "");
  }
  return std::nullopt;
}

/// One round of seat-slots: `addresses` addresses open seats in turn until the bridge refuses
/// one, then a new seat from 127.0.0.5 opens 5 times, each leaving before the next comes (as a
/// seat that reloads does).
void SeatRound(const Options& options, std::uint16_t port, const fs::path& dataDir, int addresses) {
  BridgeProcess bridge(options.Bridge, port, dataDir, options.Limit, options.BridgeCpu);
  WaitUntilServing(port);
  const std::vector<std::string> from =
      addresses == 1 ? std::vector<std::string>{"127.0.0.2"} : LanAddresses(addresses);
  std::vector<std::unique_ptr<test::LoopbackWebSocket>> flood;
  int refusal = 0;
  const auto start = Clock::now();
  // No seat could be past the descriptor limit: a bridge that keeps taking seats by closing others
  // stops the flood there.
  for (std::size_t i = 0; i < options.Limit && refusal == 0; ++i) {
    auto seat = OpenSeat(port, from[i % from.size()], false);
    if (seat.Status == 101) {
      flood.push_back(std::move(seat.Seat));
    } else {
      refusal = seat.Status;
    }
  }
  const double floodSeconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::this_thread::sleep_for(2s);
  std::printf("round of %d address%s (%s%s): %zu seats opened in %.2f s, then %s\n", addresses,
              addresses == 1 ? "" : "es", from.front().c_str(),
              addresses == 1 ? "" : ("-" + from.back()).c_str(), flood.size(), floodSeconds,
              refusal == 0 ? "none refused" : Printed("refused with %d", refusal).c_str());
  int opened = 0;
  for (int i = 1; i <= 5; ++i) {
    const auto seat = OpenSeat(port, "127.0.0.5", true);
    const bool met = seat.FirstMessageMs && *seat.FirstMessageMs <= 1000;
    if (met) ++opened;
    std::printf("  new seat from 127.0.0.5, try %d: %s\n", i,
                seat.Status != 101 ? Printed("answered %d", seat.Status).c_str()
                : seat.FirstMessageMs
                    ? Printed("first message after %.1f ms", *seat.FirstMessageMs).c_str()
                    : "opened, no message within 5 s");
    std::this_thread::sleep_for(1s);
  }
  Goal("new seat opens, first message within 1 s", opened == 5, Printed("%d of 5", opened));
  // What the flooding seats were told: close frames in what they received meanwhile.
  std::map<std::string, int> closes;
  for (const auto& seat : flood) {
    if (const auto close = CloseFrameOf(*seat)) ++closes[*close];
  }
  int closed = 0;
  for (const auto& [close, count] : closes) closed += count;
  std::printf("  flooding seats closed by the bridge with a close frame: %d of %zu", closed,
              flood.size());
  for (const auto& [close, count] : closes) std::printf("; %s x%d", close.c_str(), count);
  std::printf("\n");
}

void SeatSlots(const Options& options, std::uint16_t port, const fs::path& dataDir) {
  RaiseOwnDescriptorLimit(options.Limit + 256);
  std::printf("bridge: %s, descriptor limit %llu\n", options.Bridge.c_str(),
              static_cast<unsigned long long>(options.Limit));
  SeatRound(options, port, dataDir, 1);
  SeatRound(options, port, dataDir, 50);
}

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
  std::printf("bridge: %s, descriptor limit %llu\n", options.Bridge.c_str(),
              static_cast<unsigned long long>(limit));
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
TrickledBodies RoomHolders(std::uint16_t port) {
  return TrickledBodies(port, std::vector<std::string>(56, "127.0.0.2"), InstallOpening(990000), 1s,
                        1s, KeptRateBytes);
}

/// A fresh bridge whose LAN room 127.0.0.2's room holders have taken, as the scenarios that make
/// bodies wait for room begin.
struct HeldRoom {
  HeldRoom(const Options& options, std::uint16_t port, const fs::path& dataDir, rlim_t limit)
      : Bridge(options.Bridge, port, dataDir, limit, options.BridgeCpu),
        IdleDescriptors((WaitUntilServing(port), OpenDescriptors(Bridge.Pid()))),
        Holders(RoomHolders(port)) {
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
  std::printf("bridge: %s, descriptor limit %llu\n", options.Bridge.c_str(),
              static_cast<unsigned long long>(limit));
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
/// sending 270 bytes a second and opened again when the bridge ends it.
std::list<TrickledBodies> RateKeepingFlood(std::uint16_t port, int connections, int addresses) {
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
    flood.emplace_back(port, std::move(from), openings[route], 1s, 1s, KeptRateBytes);
  }
  return flood;
}

void PrintFlood(std::list<TrickledBodies>& flood) {
  const char* routes[] = {"map reports", "playback commands", "websocket GETs"};
  int route = 0;
  for (auto& bodies : flood) bodies.Print(Printed("flood, %s", routes[route++ % 3]).c_str());
}

void RateGaming(const Options& options, std::uint16_t port, const fs::path& dataDir) {
  const int connections = options.Connections > 0 ? options.Connections : 19000;
  const int seconds = options.SecondsSet ? options.Seconds : 60;
  const rlim_t limit = FloodLimit(connections);
  RaiseOwnDescriptorLimit(static_cast<rlim_t>(connections) + 256);
  BridgeProcess bridge(options.Bridge, port, dataDir, limit, options.BridgeCpu);
  const double idleMb = IdleResidentMb(bridge, port);
  const int idleDescriptors = OpenDescriptors(bridge.Pid());
  PeakResident peak(bridge);

  // Measured from the flood's first second.
  auto flood = RateKeepingFlood(port, connections, 20);
  std::atomic<bool> stop = false;
  ProbeFigures health;
  std::jthread probing([&] { health = Probe(port, stop, "127.0.0.3"); });
  UploadSeries commands([port] { return PlaybackCommand(port); }, 5s);
  UploadSeries reports([port] { return PacedUpload::Report(port, "127.0.0.4", 30000, 30000, 0ms); },
                       10s);
  const auto start = Clock::now();
  const auto end = start + std::chrono::seconds(seconds);
  // Those begun last are given 30 s more under the flood to be answered.
  while (Clock::now() < end ||
         ((commands.Going() || reports.Going()) && Clock::now() < end + 30s)) {
    const bool beginning = Clock::now() < end;
    commands.Step(beginning);
    reports.Step(beginning);
    std::this_thread::sleep_for(1ms);
  }
  stop = true;
  probing.join();
  const int floodDescriptors = OpenDescriptors(bridge.Pid());
  const auto stopped = Clock::now();
  for (auto& bodies : flood) bodies.Stop();
  // Every flood connection closed on the bridge's side: none of its port's connections left
  // established, half-closed by the client, or waiting to be accepted.
  const auto open = [port] {
    return TcpSockets(port, {TcpState::Established, TcpState::SynReceived, TcpState::CloseWait});
  };
  int at5s = -1;
  double closedSeconds = -1;
  while (Clock::now() < stopped + 120s) {
    const int left = open();
    const double since = std::chrono::duration<double>(Clock::now() - stopped).count();
    if (at5s < 0 && since >= 5) at5s = left;
    if (left == 0) {
      closedSeconds = since;
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  const int afterDescriptors = OpenDescriptors(bridge.Pid());
  std::printf("bridge: %s, descriptor limit %llu\n", options.Bridge.c_str(),
              static_cast<unsigned long long>(limit));
  std::printf(
      "flood: %d connections from 20 addresses (127.0.1.1-20), each a body sending %zu bytes a "
      "second, for %d s and until the last command or report was answered (30 s at most)\n",
      connections, KeptRateBytes, seconds);
  PrintFlood(flood);
  std::printf("from the flood's first second:\n");
  commands.PrintEach("playback command from 127.0.0.1");
  reports.PrintEach("30 kB report from 127.0.0.4");
  commands.Judge("PC's playback command answered within 2 s", 2);
  reports.Judge("30 kB LAN report answered within 5 s", 5);
  Print("/api/health from 127.0.0.3", health);
  std::printf("bridge descriptors: %d idle, %d when the flood stopped, %d at the end\n",
              idleDescriptors, floodDescriptors, afterDescriptors);
  Goal("flood's connections all closed within 5 s", closedSeconds >= 0 && closedSeconds <= 5,
       closedSeconds >= 0 ? Printed("closed in %.1f s", closedSeconds)
                          : Printed("%d still open after 120 s (%d after 5 s)", open(), at5s));
  std::printf("resident: idle %.1f MB, peak %.1f MB\n", idleMb, peak.Mb());
}

/// Runs `upload` until it ends or `within` passes.
PacedUpload RunUpload(PacedUpload upload, Clock::duration within) {
  const auto giveUp = Clock::now() + within;
  while (upload.Step() && Clock::now() < giveUp) std::this_thread::sleep_for(1ms);
  return upload;
}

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
  std::printf("bridge: %s, descriptor limit %llu\n", options.Bridge.c_str(),
              static_cast<unsigned long long>(limit));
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

/// One try of something the PC or a LAN seat must always be able to do: what came of it.
struct Outcome {
  bool Met = false;
  std::string Text;
};

Outcome TryHealth(std::uint16_t port) {
  const auto latency = ProbeHealth(port);
  return {latency.has_value(), latency ? Printed("200 after %.1f ms", latency->count())
                                       : std::string("no 200 (closed, or none within 5 s)")};
}

Outcome TryWebSocket(std::uint16_t port, const char* from, const char* path) {
  const auto opened = OpenSeat(port, from, true, path);
  if (opened.Status != 101) {
    return {false, opened.Status == 0 ? "failed: " + opened.Failure
                                      : Printed("answered %d", opened.Status)};
  }
  return {true, opened.FirstMessageMs
                    ? Printed("101, first message after %.1f ms", *opened.FirstMessageMs)
                    : std::string("101, no message within 5 s")};
}

Outcome TryPlayback(std::uint16_t port) {
  try {
    const auto command = RunUpload(PlaybackCommand(port), 10s);
    const std::string status = command.Status();
    if (status.empty()) {
      return {false, command.Ended() ? "closed without an answer" : "no answer within 10 s"};
    }
    // The bench's bridge runs no source, so the command's own handler refuses it with 400 (no
    // playback to control): an answer from the handler all the same, which is what is measured.
    return {status.starts_with("HTTP/1.1 200") || status.starts_with("HTTP/1.1 400"),
            Printed("%s after %.3f s", status.c_str(), command.Seconds())};
  } catch (const std::runtime_error& failed) {
    return {false, failed.what()};
  }
}

void AdminWindows(const Options& options, std::uint16_t port, const fs::path& dataDir) {
  const rlim_t limit = options.Limit;
  const int addresses = limit >= 4096 ? 10 : 1;
  std::vector<std::string> from;
  for (rlim_t i = 0; i < limit; ++i) {
    from.push_back(addresses == 1 ? "127.0.0.2" : LanAddress(static_cast<int>(i) % addresses));
  }
  RaiseOwnDescriptorLimit(2 * limit + 256);
  BridgeProcess bridge(options.Bridge, port, dataDir, limit, options.BridgeCpu);
  WaitUntilServing(port);
  WebSocketFlood flood(port, from, "/ws/admin");
  const double settled = flood.WaitSettled(1s, 30s);
  std::printf("bridge: %s, descriptor limit %llu\n", options.Bridge.c_str(),
              static_cast<unsigned long long>(limit));
  std::printf(
      "%s opens bridge windows (/ws/admin), %zu at once, each opened again when ended (a "
      "refusal 100 ms later): %d open after %.2f s\n",
      addresses == 1 ? "127.0.0.2" : "127.0.1.1-10", from.size(), flood.Open(), settled);
  int met = 0;
  int tries = 0;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    const std::pair<const char*, Outcome> outcomes[] = {
        {"PC's /api/health", TryHealth(port)},
        {"PC's bridge window (/ws/admin)", TryWebSocket(port, "127.0.0.1", "/ws/admin")},
        {"PC's playback command", TryPlayback(port)},
        {"seat from 127.0.0.5 (/ws)", TryWebSocket(port, "127.0.0.5", "/ws")},
    };
    for (const auto& [what, outcome] : outcomes) {
      std::printf("  try %d, %-32s %s\n", attempt, what, outcome.Text.c_str());
      met += outcome.Met ? 1 : 0;
      ++tries;
    }
    std::this_thread::sleep_for(1s);
  }
  flood.Stop();
  flood.Print("flood");
  Goal("PC's health, bridge window and playback, a LAN seat", met == tries,
       Printed("%d of %d tries succeeded", met, tries));
}

/// The addresses of one seat-closings round: `count` IPv4 LAN addresses (127.0.1.x), or IPv6 ones
/// of fd00::/64.
std::vector<std::string> ClosingAddresses(int count, bool ipv6) {
  if (!ipv6) return LanAddresses(count);
  std::vector<std::string> from;
  for (int i = 1; i <= count; ++i) from.push_back(Printed("fd00::%x", i));
  return from;
}

/// Throws unless a client can leave from fd00::1 and be answered.
void CheckIpv6Clients(std::uint16_t port) {
  const int fd = ConnectFrom(port, "fd00::1");
  pollfd connected{fd, POLLOUT, 0};
  int error = -1;
  socklen_t size = sizeof error;
  if (fd >= 0 && ::poll(&connected, 1, 2000) == 1) {
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
  }
  if (fd >= 0) ::close(fd);
  if (error != 0) {
    throw std::runtime_error(
        "IPv6 clients cannot reach the bridge: run in a namespace with `ip -6 route add local "
        "fd00::/64 dev lo`");
  }
}

/// One round of seat-closings: `addresses` addresses flood the seat slots with seats that never
/// answer a close, beside 10 seats of addresses holding one each; then a newcomer opens 10 times.
void SeatClosingRound(const Options& options, std::uint16_t ipv4Port, const fs::path& dataDir,
                      int addresses, bool ipv6) {
  const std::uint16_t port = ipv6 ? FreeDualStackPort() : ipv4Port;
  BridgeProcess bridge(options.Bridge, port, dataDir, options.Limit, options.BridgeCpu,
                       ipv6 ? "[::]" : "127.0.0.1");
  WaitUntilServing(port);
  if (ipv6) CheckIpv6Clients(port);
  // Seats within any share: one each from 127.0.0.10-19, opened before the flood.
  std::vector<std::unique_ptr<test::LoopbackWebSocket>> kept;
  for (int i = 10; i < 20; ++i) {
    auto seat = OpenSeat(port, Printed("127.0.0.%d", i), false);
    if (seat.Status == 101) kept.push_back(std::move(seat.Seat));
  }
  const auto lan = ClosingAddresses(addresses, ipv6);
  // Together about as many as the limit: more than the seat slots, fewer than the connections.
  const int each = std::max<int>(1, static_cast<int>(options.Limit) / addresses);
  std::vector<std::string> from;
  for (const auto& address : lan) from.insert(from.end(), each, address);
  WebSocketFlood flood(port, from, "/ws");
  const double settled = flood.WaitSettled(1s, 20s);
  std::this_thread::sleep_for(2s);
  const int open = flood.Open();
  // An equal share: the seats open divided by the addresses holding them (the newcomer too).
  const double share =
      static_cast<double>(open + static_cast<int>(kept.size())) / (addresses + 10 + 1);
  std::printf(
      "round of %d %s addresses (%s-%s), %d seats each: %d open after %.2f s; 10 kept seats from "
      "127.0.0.10-19 (%zu opened); an equal share about %.2f seats\n",
      addresses, ipv6 ? "IPv6" : "IPv4", lan.front().c_str(), lan.back().c_str(), each, open,
      settled, kept.size(), share);
  int within = 0;
  for (int attempt = 1; attempt <= 10; ++attempt) {
    const auto seat = OpenSeat(port, "127.0.0.5", true);
    const bool met = seat.FirstMessageMs && *seat.FirstMessageMs <= 1000;
    if (met) ++within;
    std::printf("  newcomer from 127.0.0.5, try %2d: %s\n", attempt,
                seat.Status == 0     ? ("failed: " + seat.Failure).c_str()
                : seat.Status != 101 ? Printed("answered %d", seat.Status).c_str()
                : seat.FirstMessageMs
                    ? Printed("first message after %.1f ms", *seat.FirstMessageMs).c_str()
                    : "opened, no message within 5 s");
    std::this_thread::sleep_for(1s);
  }
  flood.Stop();
  flood.Print("  flood");
  int closed = 0;
  for (const auto& seat : kept) {
    if (const auto close = CloseFrameOf(*seat)) {
      ++closed;
      std::printf("  kept seat closed: %s\n", close->c_str());
    }
  }
  Goal("newcomer opens, first message within 1 s", within >= 9, Printed("%d of 10", within));
  if (share >= 1) {
    Goal("no seat within its share closed", closed == 0,
         Printed("%d of %zu kept seats closed", closed, kept.size()));
  } else {
    std::printf("  kept seats closed: %d of %zu (an equal share is below one seat: not judged)\n",
                closed, kept.size());
  }
}

void SeatClosings(const Options& options, std::uint16_t port, const fs::path& dataDir) {
  const std::string rounds = options.FloodSet        ? options.Flood
                             : options.Limit >= 1024 ? "100"
                                                     : "50,100,250,400-ipv6";
  RaiseOwnDescriptorLimit(4 * options.Limit + 256);
  std::printf("bridge: %s, descriptor limit %llu\n", options.Bridge.c_str(),
              static_cast<unsigned long long>(options.Limit));
  for (std::size_t at = 0; at < rounds.size();) {
    const auto comma = std::min(rounds.find(',', at), rounds.size());
    const std::string round = rounds.substr(at, comma - at);
    at = comma + 1;
    SeatClosingRound(options, port, dataDir, std::stoi(round), round.ends_with("-ipv6"));
  }
}

using Scenario = std::function<void(const Options&, std::uint16_t, const fs::path&)>;

/// Each scenario by its name.
const std::map<std::string, Scenario>& Scenarios() {
  const auto beside = [](Flood flood) -> Scenario {
    return [flood](const Options& options, std::uint16_t port, const fs::path& dataDir) {
      FloodBeside(options, flood, port, dataDir);
    };
  };
  static const std::map<std::string, Scenario> scenarios = {
      {"heads", Heads},
      {"upload", UploadUnderSlowloris},
      {"slow-upload", SlowUploads},
      {"drain", Drain},
      {"chunk-line", ChunkLine},
      {"body-hold", BodyHold},
      {"stuck-answers", beside(Flood::StuckAnswers)},
      {"keep-alive", beside(Flood::KeepAlive)},
      {"body-trickle", beside(Flood::BodyTrickle)},
      {"admin-hold", AdminHold},
      {"install-hold", InstallHold},
      {"seat-slots", SeatSlots},
      {"sybil", Sybil},
      {"room-scan", RoomScan},
      {"rate-gaming", RateGaming},
      {"room-memory", RoomMemory},
      {"departed", Departed},
      {"admin-windows", AdminWindows},
      {"seat-closings", SeatClosings}};
  return scenarios;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const Options options = ParseOptions(argc, argv);
    const fs::path dataDir =
        fs::temp_directory_path() / ("aislewing-session-flood-" + std::to_string(::getpid()));
    fs::create_directories(dataDir);
    const std::uint16_t port = FreePort();
    const auto& scenarios = Scenarios();
    const auto scenario = scenarios.find(options.Scenario);
    if (scenario == scenarios.end()) {
      std::string names;
      for (const auto& [name, run] : scenarios) names += " " + name;
      throw std::invalid_argument("--scenario one of" + names);
    }
    scenario->second(options, port, dataDir);
    fs::remove_all(dataDir);
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
}
