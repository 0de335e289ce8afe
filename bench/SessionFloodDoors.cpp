// The session flood bench's scenarios of doors and seats: what a LAN host's websockets and
// connections must never shut, this PC's requests and bridge window and another host's seat.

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

#include "SessionFloodSupport.hpp"
#include "WebSocketFlood.hpp"
#include "support/LoopbackClient.hpp"

namespace aislewing::bench {

namespace {

namespace test = aislewing::test;

// Doors a LAN host must not shut: seats, bridge windows and this PC's own requests beside
// floods of websockets and connections from addresses of 127.0.0.0/8 other than 127.0.0.1 (or of
// fd00::/64), which the bridge counts as the local network.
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

// seat-slots: under a descriptor limit of --limit (256, or 1024), 127.0.0.2 opens seat websockets
// (/ws) one after another until the bridge refuses one (or as many as the limit), keeping them;
// then a new seat from 127.0.0.5 opens 5 times, a second apart, each closed before the next:
// whether it opens and has its first message within 1 s (goal: 5 of 5), and the close frames the
// flooding seats were sent. Then the same on a fresh bridge with the flood's seats from 50
// addresses (127.0.1.1-50) in turn.
// Last figures: at 256 and 1,024, from one address or 50, the new seat opens with its first
// message within 1 ms 5 of 5, each time a flooding address's newest seat past its share closed
// with 1013 (the build before the seat slots refused it 503, 5 of 5).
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

// admin-windows: under a descriptor limit of --limit (256, or 4096), 127.0.0.2 (at 4096: ten
// addresses, 127.0.1.1-10) opens as many bridge-window websockets (/ws/admin) as the limit, each
// opened again when ended (a refusal 100 ms later); then 3 tries each of: this PC's /api/health,
// its own bridge window, its playback command, and a seat from 127.0.0.5. Goal: 200, 101, the
// command's handler's own answer (200, or 400 from a bridge with no source to pause) and 101 in
// every try.
// Last figures: 12 of 12 at 256 and at 4,096 (the build before: 0 of 12).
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

// seat-closings: under a descriptor limit of --limit (256, or 1024), one round on a fresh bridge
// for each count of --flood (at 256: 50,100,250,400-ipv6; at 1024: 100): that many addresses
// (127.0.1.x, or fd00::x with "-ipv6", the bridge then listening on [::]) open seats (/ws),
// together about as many as the limit, that never answer a close frame and are opened again at
// once when closed (a refusal 100 ms later), beside 10 seats kept by 127.0.0.10-19; then a
// newcomer seat from 127.0.0.5 opens 10 times, a second apart, each closed before the next.
// Goals: at least 9 of 10 open with their first message within 1 s; no kept seat closed while
// an equal share is a seat or more. The IPv6 round needs `ip -6 route add local fd00::/64 dev
// lo` in the namespace.
// Last figures: the newcomer 10 of 10 in every round, and at 1,024 with 100 addresses; no seat
// within its share closed (the build before: 0-8 of 10 with 50 addresses, 0 with 250 and 400).
// Where an equal share is below one seat (250 and 400 addresses) the 10 kept seats were all
// closed with 1013 within 20 s in every run.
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

}  // namespace

ScenarioTable DoorsAndSeats() {
  return {
      {"seat-slots", SeatSlots}, {"admin-windows", AdminWindows}, {"seat-closings", SeatClosings}};
}

}  // namespace aislewing::bench
