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
#include <cstdlib>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "BridgeWatch.hpp"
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
  PrintBridge(options, options.Limit);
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
  PrintBridge(options, limit);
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
  const auto lan = LanAddresses(addresses, ipv6);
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

/// Runs `round(addresses, ipv6)` for each of the comma-separated `rounds` ("50,100,400-ipv6").
template <typename Round>
void ForEachRound(const std::string& rounds, Round&& round) {
  for (std::size_t at = 0; at < rounds.size();) {
    const auto comma = std::min(rounds.find(',', at), rounds.size());
    const std::string one = rounds.substr(at, comma - at);
    at = comma + 1;
    round(std::stoi(one), one.ends_with("-ipv6"));
  }
}

void SeatClosings(const Options& options, std::uint16_t port, const fs::path& dataDir) {
  const std::string rounds = options.FloodSet        ? options.Flood
                             : options.Limit >= 1024 ? "100"
                                                     : "50,100,250,400-ipv6";
  RaiseOwnDescriptorLimit(4 * options.Limit + 256);
  PrintBridge(options, options.Limit);
  ForEachRound(rounds, [&](int addresses, bool ipv6) {
    SeatClosingRound(options, port, dataDir, addresses, ipv6);
  });
}

// The scenarios below try the doors of a bridge that listens on a wildcard, the LAN hosts at their
// own address and this PC at 127.0.0.1 (see WildcardListener).

/// One round of seat-churn: `addresses` addresses each keep one seat, opened again the moment the
/// bridge closes it, beside 10 seats kept from the start; then 10 newcomers, a second apart.
void SeatChurnRound(const Options& options, const fs::path& dataDir, int addresses, bool ipv6) {
  const auto [port, wildcard] = WildcardListener(ipv6);
  BridgeProcess bridge(options.Bridge, port, dataDir, options.Limit, options.BridgeCpu, wildcard);
  WaitUntilServing(port);
  if (ipv6) CheckIpv6Clients(port, Door::OwnAddress);
  KeptSeats seats;
  int kept = 0;
  for (int i = 10; i < 20; ++i) {
    auto seat = OpenLanSeat(port, Printed("127.0.0.%d", i), false);
    if (seat.Status != 101) continue;
    ++kept;
    seats.Add(std::move(seat), Printed("kept seat 127.0.0.%d", i));
  }
  const auto lan = LanAddresses(addresses, ipv6);
  const auto start = Clock::now();
  WebSocketFlood flood(port, lan, "/ws", Door::OwnAddress);
  const double settled = flood.WaitSettled(1s, 20s);
  // The churn runs on its own for --seconds before the newcomers come.
  const int churnSeconds = options.SecondsSet ? options.Seconds : 20;
  const int closesBefore = flood.Closes();
  const int openedBefore = flood.Opened();
  const auto churnStart = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(churnSeconds));
  const double churned = std::chrono::duration<double>(Clock::now() - churnStart).count();
  const double closesPerSecond = (flood.Closes() - closesBefore) / churned;
  const double opensPerSecond = (flood.Opened() - openedBefore) / churned;
  const int open = flood.Open();
  const int keptClosedBeforeNewcomers = seats.Closed("kept");
  std::printf(
      "round of %d %s addresses (%s-%s), a seat each reopened at once when closed: %d open "
      "after %.2f s; 10 kept seats from 127.0.0.10-19 (%d opened) reading everything; over %.0f "
      "s of churn the bridge closed %.0f flooding seats a second (%.0f opened a second)\n",
      addresses, ipv6 ? "IPv6" : "IPv4", lan.front().c_str(), lan.back().c_str(), open, settled,
      kept, churned, closesPerSecond, opensPerSecond);
  int within = 0;
  for (int i = 0; i < 10; ++i) {
    const std::string from = Printed("127.0.0.%d", 30 + i);
    auto seat = OpenLanSeat(port, from, true);
    const bool met = seat.FirstMessageMs && *seat.FirstMessageMs <= 1000;
    if (met) ++within;
    std::printf("  newcomer from %s: %s\n", from.c_str(),
                seat.Status == 0     ? ("failed: " + seat.Failure).c_str()
                : seat.Status != 101 ? Printed("answered %d", seat.Status).c_str()
                : seat.FirstMessageMs
                    ? Printed("first message after %.1f ms", *seat.FirstMessageMs).c_str()
                    : "opened, no message within 5 s");
    if (seat.Status == 101) seats.Add(std::move(seat), "newcomer " + from);
    std::this_thread::sleep_for(1s);
  }
  flood.Stop();
  seats.Stop();
  flood.Print("  flood");
  for (const auto& line : seats.Endings(start))
    std::printf("  %s (from the flood's start)\n", line.c_str());
  const int keptClosed = seats.Closed("kept");
  Goal("no kept seat closed", keptClosed == 0,
       Printed("%d of %d closed (%d before the newcomers came)", keptClosed, kept,
               keptClosedBeforeNewcomers));
  Goal("newcomer opens, first message within 1 s", within >= 9, Printed("%d of 10", within));
}

/// seat-churn: under a descriptor limit of --limit (256, 1024 or 4096), one round on a fresh
/// bridge for each count of --flood (at 256: 250,400-ipv6; at 1024: 1100; at 4096: 4000): that
/// many addresses (127.0.x.y, or fd00::x with "-ipv6", the bridge then listening on [::], else on
/// 0.0.0.0) each keep one seat (/ws), never answer a close frame and open a new seat the moment
/// one is closed (a refusal 100 ms later), beside 10 seats from 127.0.0.10-19 opened before the
/// flood and reading everything. After --seconds (20) of churn, 10 newcomers from 127.0.0.30-39,
/// a second apart, each kept once open. Every LAN client connects to its own address. Prints the
/// flooding seats the bridge closed a second. Goals: no kept seat closed; at least 9 of 10
/// newcomers open with their first message within 1 s.
void SeatChurn(const Options& options, std::uint16_t, const fs::path& dataDir) {
  const std::string rounds = options.FloodSet        ? options.Flood
                             : options.Limit >= 4096 ? "4000"
                             : options.Limit >= 1024 ? "1100"
                                                     : "250,400-ipv6";
  RaiseOwnDescriptorLimit(4 * options.Limit + 256);
  PrintBridge(options, options.Limit);
  ForEachRound(
      rounds, [&](int addresses, bool ipv6) { SeatChurnRound(options, dataDir, addresses, ipv6); });
}

/// What one phone of phone-return met over the window.
struct PhoneFigures {
  std::string From;
  double HeldSeconds = 0;
  int Opens = 0;
  std::map<std::string, int> Refusals;  ///< answers other than 101, and opens that got none
  std::map<std::string, int> Cuts;      ///< seats the bridge ended, by how
};

/// A phone of the local network on a thread of its own until `end`: it opens a seat from `from`
/// (by its own address), reads everything the bridge sends, leaves by itself after a random 20-40
/// s and comes back 1 s later, again and again; a seat refused or ended by the bridge is asked
/// for again 1 s later too.
void RunPhone(std::uint16_t port, PhoneFigures& phone, unsigned seed, Clock::time_point end) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> stayMs(20000, 40000);
  while (Clock::now() < end) {
    auto seat = OpenLanSeat(port, phone.From, false);
    if (seat.Status != 101) {
      ++phone.Refusals[seat.Status == 0 ? seat.Failure : Printed("answered %d", seat.Status)];
    } else {
      ++phone.Opens;
      const auto opened = Clock::now();
      const auto leave = std::min(end, opened + std::chrono::milliseconds(stayMs(random)));
      std::string cut;
      while (cut.empty() && Clock::now() < leave) {
        if (WaitFor(seat.Fd, POLLIN, std::min(leave, Clock::now() + 50ms)) == 0) continue;
        cut = ReadSeat(seat);
      }
      ::close(seat.Fd);
      phone.HeldSeconds +=
          std::chrono::duration<double>(std::min(Clock::now(), end) - opened).count();
      if (!cut.empty()) ++phone.Cuts[cut];
    }
    const auto back = Clock::now() + 1s;
    while (Clock::now() < std::min(back, end)) std::this_thread::sleep_for(10ms);
  }
}

/// "how N; how N" of `counts`, or "none".
std::string Counted(const std::map<std::string, int>& counts) {
  std::string text;
  for (const auto& [how, count] : counts) {
    text += (text.empty() ? "" : "; ") + how + Printed(" x%d", count);
  }
  return text.empty() ? "none" : text;
}

/// phone-return: under a descriptor limit of --limit (256), the bridge on [::]: 10 phones of the
/// local network (127.0.0.10-19, by their own address) open a seat each, then each leaves by
/// itself after a random 20-40 s and comes back 1 s later, again and again, for --seconds (120);
/// a refused or ended seat is asked for again 1 s later. From 1 s after the phones opened, a host
/// asks for a seat twice a second, each time from an IPv6 address of fd00::/64 it never used
/// before, and keeps every seat it gets, reading all it is sent. The seat slots of a limit of 256
/// are full only once the host holds about 150, some 75 s in, so the window runs 45 s past that.
/// Prints each phone's share of the window it held a seat, the refusals and the seats the bridge
/// ended, and the host's opens and refusals. Goal: the phones' mean share at least 0.9 (one that
/// never met a refusal or a cut holds about 0.97). Needs `ip -6 route add local fd00::/64 dev lo`
/// in the namespace.
void PhoneReturn(const Options& options, std::uint16_t, const fs::path& dataDir) {
  const int seconds = options.SecondsSet ? options.Seconds : 120;
  RaiseOwnDescriptorLimit(options.Limit + 1024);
  const auto [port, wildcard] = WildcardListener(true);
  BridgeProcess bridge(options.Bridge, port, dataDir, options.Limit, options.BridgeCpu, wildcard);
  WaitUntilServing(port);
  CheckIpv6Clients(port, Door::OwnAddress);
  const std::uint16_t phonesPort = port;
  constexpr unsigned Seed = 17;
  std::vector<PhoneFigures> phones(10);
  const auto start = Clock::now();
  const auto end = start + std::chrono::seconds(seconds);
  {
    std::vector<std::jthread> phoneThreads;
    for (std::size_t i = 0; i < phones.size(); ++i) {
      phones[i].From = Printed("127.0.0.%zu", 10 + i);
      phoneThreads.emplace_back(
          [&, i] { RunPhone(phonesPort, phones[i], Seed + static_cast<unsigned>(i), end); });
    }
    std::this_thread::sleep_for(1s);
    KeptSeats hostSeats;
    int asked = 0;
    int opened = 0;
    std::map<std::string, int> refused;
    // A try that waited out its 5 s is followed by the next at once, not by a burst to catch up.
    for (auto next = Clock::now(); next < end; next = std::max(next + 500ms, Clock::now())) {
      std::this_thread::sleep_until(next);
      const std::string from = Printed("fd00::%x", ++asked);
      auto seat = OpenLanSeat(port, from, false);
      if (seat.Status == 101) {
        ++opened;
        hostSeats.Add(std::move(seat), "host " + from);
      } else {
        ++refused[seat.Status == 0 ? seat.Failure : Printed("answered %d", seat.Status)];
      }
    }
    phoneThreads.clear();
    hostSeats.Stop();
    const auto hostEndings = hostSeats.Endings(start);
    std::printf("bridge: %s on %s, descriptor limit %llu; a window of %d s\n",
                options.Bridge.c_str(), wildcard, static_cast<unsigned long long>(options.Limit),
                seconds);
    std::printf(
        "host: asked %d seats, each from a new address (fd00::1-%x), keeping them and reading "
        "all: %d opened, refused: %s; %d of its seats ended by the bridge\n",
        asked, asked, opened, Counted(refused).c_str(), hostSeats.Closed("host"));
    if (!hostEndings.empty()) std::printf("  the first: %s\n", hostEndings.front().c_str());
  }
  double shares = 0;
  int refusals = 0;
  int cuts = 0;
  for (const auto& phone : phones) {
    const double share = phone.HeldSeconds / seconds;
    shares += share;
    for (const auto& [how, count] : phone.Refusals) refusals += count;
    for (const auto& [how, count] : phone.Cuts) cuts += count;
    std::printf("  phone %s: held %.2f of the window, %d seats opened; refused: %s; ended: %s\n",
                phone.From.c_str(), share, phone.Opens, Counted(phone.Refusals).c_str(),
                Counted(phone.Cuts).c_str());
  }
  const double mean = shares / static_cast<double>(phones.size());
  Goal("phones' mean share of the window holding a seat >= 0.9", mean >= 0.9,
       Printed("%.2f; %d refusals, %d seats ended by the bridge (seed %u)", mean, refusals, cuts,
               Seed));
}

/// This PC's playback command (17 bytes, from 127.0.0.1) on a connection of its own, given
/// `within` from the connect to the answer's status line: the seconds it took when the command's
/// handler answered it (200, or 400 from a bridge with no source to pause), else none.
std::optional<double> PlaybackWithin(std::uint16_t port, Clock::duration within) {
  const auto start = Clock::now();
  const auto deadline = start + within;
  const int fd = Connect(port, "127.0.0.1", true);
  if (fd < 0) return std::nullopt;
  const std::string body = "{\"paused\": false}";
  const std::string request =
      "POST /api/admin/playback HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
      "application/json\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  std::string answer;
  bool sent = false;
  while (answer.find("\r\n") == std::string::npos) {
    const short ready = WaitFor(fd, sent ? POLLIN : POLLOUT, deadline);
    if (ready == 0) break;
    if (!sent) {
      sent = (ready & POLLOUT) != 0 && Send(fd, request);
      if (!sent) break;
      continue;
    }
    char chunk[4096];
    const auto got = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (got <= 0) break;
    answer.append(chunk, static_cast<std::size_t>(got));
  }
  ::close(fd);
  if (!answer.starts_with("HTTP/1.1 200") && !answer.starts_with("HTTP/1.1 400")) {
    return std::nullopt;
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

/// This PC's own doors tried once a second each, on threads of their own until Stop: /api/health,
/// its bridge window (/ws/admin, answered 101) and its playback command (answered by its handler,
/// as admin-windows judges it), all from 127.0.0.1 to 127.0.0.1. A try's time is from its
/// connect to the answer's head; a try gives up after 5 s (health, window) or 10 s (playback).
class PcProbes {
 public:
  explicit PcProbes(std::uint16_t port) {
    const auto health = [port]() -> std::optional<double> {
      const auto latency = ProbeHealth(port);
      if (!latency) return std::nullopt;
      return latency->count() / 1000;
    };
    const auto window = [port]() -> std::optional<double> {
      const auto start = Clock::now();
      const auto opened = OpenLanSeat(port, "127.0.0.1", false, "/ws/admin", Door::Loopback);
      if (opened.Fd >= 0) ::close(opened.Fd);
      if (opened.Status != 101) return std::nullopt;
      return std::chrono::duration<double>(Clock::now() - start).count();
    };
    const auto playback = [port]() { return PlaybackWithin(port, 10s); };
    kinds_.push_back({"PC's /api/health", health, {}});
    kinds_.push_back({"PC's bridge window (/ws/admin)", window, {}});
    kinds_.push_back({"PC's playback command", playback, {}});
    for (auto& kind : kinds_) {
      threads_.emplace_back([&kind](std::stop_token stop) {
        while (!stop.stop_requested()) {
          const auto next = Clock::now() + 1s;
          kind.Seconds.push_back(kind.Try());
          while (!stop.stop_requested() && Clock::now() < next) std::this_thread::sleep_for(10ms);
        }
      });
    }
  }
  void Stop() {
    for (auto& thread : threads_) thread.request_stop();
    threads_.clear();
  }
  /// Each door's tries, and the goal: every one answered within `seconds`.
  void Judge(double seconds) const {
    for (const auto& kind : kinds_) {
      int within = 0;
      int answered = 0;
      double slowest = 0;
      for (const auto& taken : kind.Seconds) {
        if (!taken) continue;
        ++answered;
        slowest = std::max(slowest, *taken);
        if (*taken <= seconds) ++within;
      }
      const auto tries = kind.Seconds.size();
      Goal(Printed("%s answered within %.0f s", kind.Name, seconds).c_str(),
           tries > 0 && within == static_cast<int>(tries),
           Printed("%d of %zu within, %d later, %zu never; slowest %.2f s", within, tries,
                   answered - within, tries - answered, slowest));
    }
  }

 private:
  struct Kind {
    const char* Name;
    std::function<std::optional<double>()> Try;
    std::vector<std::optional<double>> Seconds;  ///< each try's, none when unanswered
  };
  std::list<Kind> kinds_;
  std::vector<std::jthread> threads_;
};

/// Connections of the local network that each ask for /api/health with `Connection: close`, on a
/// thread of their own until Stop. Unread (no `linger`): the answer is never read (its bytes wait
/// in the client's buffer) and the client never closes: once the bridge has shut its side, the
/// client sends a byte every 250 ms, which a bridge still lingering reads and throws away and a
/// bridge that has closed its socket answers with a reset; the connection is replaced when that
/// comes (or after 10 s). Lingering: the answer is read, and the socket kept `linger` after the
/// bridge's end before it closes, its replacement already on its way.
class CloseAnswerFlood {
 public:
  CloseAnswerFlood(std::uint16_t port, std::vector<std::string> from,
                   std::optional<Clock::duration> linger)
      : port_(port),
        from_(std::move(from)),
        linger_(linger),
        thread_([this](std::stop_token stop) { Run(stop); }) {}

  void Stop() { thread_.Stop(); }
  void Print(const char* what) const {
    const double seconds = thread_.Seconds();
    std::printf(
        "%s: %zu in flight; in %.0f s, %d connections opened (%.0f a second), %d requests sent, "
        "%d shut by the bridge, %d reset or refused, %d connects failed",
        what, from_.size(), seconds, opened_, opened_ / seconds, asked_, ended_, reset_, failed_);
    if (linger_) std::printf("; %d lingering at most", mostLingering_);
    if (!linger_) std::printf("; %d not reset 10 s after the bridge shut them", unended_);
    for (const auto& [status, count] : answers_) std::printf("; %s %d", status.c_str(), count);
    std::printf("\n");
  }

 private:
  struct Connection {
    int Fd = -1;
    bool Asked = false;
    std::string In;
    bool Shut = false;  ///< the bridge has shut its side (unread connections)
    Clock::time_point ShutAt;
    Clock::time_point NextPoke;
  };

  void Run(std::stop_token stop) {
    const std::string request =
        "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    std::vector<Connection> current(from_.size());
    std::deque<std::pair<int, Clock::time_point>> lingering;
    std::vector<pollfd> waits(from_.size());
    // Unread connections wait for the bridge's end alone: the answer's bytes stay unread.
    const short reading = linger_ ? POLLIN | POLLRDHUP : POLLRDHUP;
    // The sockets kept lingering are this process's descriptors too: the flood leaves 512 of
    // them for the probes of this PC, which would otherwise fail to open a socket of their own.
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    const std::size_t most = limit.rlim_cur > 1024 ? limit.rlim_cur - 512 : limit.rlim_cur / 2;
    while (!stop.stop_requested()) {
      for (std::size_t i = 0; i < current.size(); ++i) {
        auto& connection = current[i];
        if (connection.Fd < 0 && lingering.size() + current.size() >= most) {
          waits[i] = {-1, 0, 0};
          continue;
        }
        if (connection.Fd < 0) {
          connection = Connection{};
          connection.Fd = ConnectFrom(port_, from_[i], Door::OwnAddress);
          connection.Fd >= 0 ? ++opened_ : ++failed_;
        }
        // One the bridge has shut is watched for its reset alone.
        const short events = connection.Shut ? 0 : reading | (connection.Asked ? 0 : POLLOUT);
        waits[i] = {connection.Fd, events, 0};
      }
      ::poll(waits.data(), waits.size(), 5);
      const auto now = Clock::now();
      for (std::size_t i = 0; i < current.size(); ++i) {
        auto& connection = current[i];
        const short events = waits[i].revents;
        if (connection.Fd >= 0 && connection.Shut && events == 0) {
          if (now - connection.ShutAt >= 10s) {
            ++unended_;
            ::close(connection.Fd);
            connection.Fd = -1;
          } else if (now >= connection.NextPoke) {
            if (::send(connection.Fd, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN) {
              ++reset_;
              ::close(connection.Fd);
              connection.Fd = -1;
              continue;
            }
            connection.NextPoke = now + 250ms;
          }
          continue;
        }
        if (connection.Fd < 0 || events == 0) continue;
        if ((events & (POLLERR | POLLHUP)) != 0) {
          ++reset_;
          ::close(connection.Fd);
          connection.Fd = -1;
          continue;
        }
        if (!connection.Asked && (events & POLLOUT) != 0) {
          connection.Asked = Send(connection.Fd, request);
          if (connection.Asked) ++asked_;
        }
        if (!linger_) {
          if ((events & POLLRDHUP) != 0 && !connection.Shut) {
            ++ended_;
            connection.Shut = true;
            connection.ShutAt = now;
            connection.NextPoke = now + 250ms;
          }
          continue;
        }
        if ((events & (POLLIN | POLLRDHUP)) == 0) continue;
        char chunk[4096];
        ssize_t got = 0;
        while ((got = ::recv(connection.Fd, chunk, sizeof chunk, MSG_DONTWAIT)) > 0) {
          connection.In.append(chunk, static_cast<std::size_t>(got));
        }
        if (got == 0) {
          ++ended_;
          const std::string status = StatusLine(connection.In);
          ++answers_[status.empty() ? "ended unanswered" : "answered " + status.substr(9)];
          lingering.emplace_back(connection.Fd, now + *linger_);
          connection.Fd = -1;
        }
      }
      mostLingering_ = std::max(mostLingering_, static_cast<int>(lingering.size()));
      while (!lingering.empty() && lingering.front().second <= now) {
        ::close(lingering.front().first);
        lingering.pop_front();
      }
    }
    for (const auto& connection : current) {
      if (connection.Fd >= 0) ::close(connection.Fd);
    }
    for (const auto& [fd, until] : lingering) ::close(fd);
  }

  const std::uint16_t port_;
  const std::vector<std::string> from_;
  const std::optional<Clock::duration> linger_;
  // Written by the thread, read once it has stopped.
  int opened_ = 0;
  int asked_ = 0;
  int ended_ = 0;
  int reset_ = 0;
  int failed_ = 0;
  int unended_ = 0;
  int mostLingering_ = 0;
  std::map<std::string, int> answers_;
  ClientThread thread_;
};

/// Runs this PC's probes beside `flood` for --seconds (20) from 2 s after it began, then prints
/// both with the goal: every probe answered within 1 s.
void ProbeBeside(const Options& options, std::uint16_t port, CloseAnswerFlood& flood,
                 const char* what) {
  std::this_thread::sleep_for(2s);
  PcProbes probes(port);
  std::this_thread::sleep_for(std::chrono::seconds(options.SecondsSet ? options.Seconds : 20));
  probes.Stop();
  flood.Stop();
  flood.Print(what);
  probes.Judge(1);
}

/// soon-veto: under a descriptor limit of --limit (256), one address (127.0.0.2) keeps
/// --connections (1,500) in flight, each asking /api/health with `Connection: close` and never
/// reading the answer, each replaced once the bridge has closed it (see CloseAnswerFlood; a
/// connection the bridge answered and shut stays in flight while the bridge lingers on it, as
/// one that will go by itself); the bridge listens on
/// 0.0.0.0. Every second for --seconds (20), from 2 s after the flood began, this PC's health,
/// bridge window and playback command. Goal: every probe answered within 1 s.
void SoonVeto(const Options& options, std::uint16_t, const fs::path& dataDir) {
  const rlim_t limit = options.LimitSet ? options.Limit : 256;
  const int count = options.Connections > 0 ? options.Connections : 1500;
  RaiseOwnDescriptorLimit(static_cast<rlim_t>(count) + 1024);
  const auto [port, wildcard] = WildcardListener(false);
  BridgeProcess bridge(options.Bridge, port, dataDir, limit, options.BridgeCpu, wildcard);
  WaitUntilServing(port);
  std::printf("bridge: %s on %s, descriptor limit %llu\n", options.Bridge.c_str(), wildcard,
              static_cast<unsigned long long>(limit));
  CloseAnswerFlood flood(port, std::vector<std::string>(count, "127.0.0.2"), std::nullopt);
  ProbeBeside(options, port, flood, "flood from 127.0.0.2, Connection: close, answers never read");
}

/// linger: clients that read their answer (/api/health with `Connection: close`) and keep the
/// socket 3 s after the bridge's end, each replaced at once. At --limit 1024: 200 IPv6 addresses
/// (fd00::1-c8, the bridge on [::]) with --connections (6,000) in flight; at 256: one address
/// (127.0.0.2, the bridge on 0.0.0.0) with --connections (1,500). Every second for --seconds
/// (20), this PC's health, bridge window and playback command. Goal: every probe answered within
/// 1 s. The IPv6 round needs `ip -6 route add local fd00::/64 dev lo` in the namespace.
void Linger(const Options& options, std::uint16_t, const fs::path& dataDir) {
  const rlim_t limit = options.LimitSet ? options.Limit : 1024;
  const bool wide = limit >= 1024;
  const int count = options.Connections > 0 ? options.Connections : wide ? 6000 : 1500;
  RaiseOwnDescriptorLimit(static_cast<rlim_t>(count) + 1024);
  const auto [port, wildcard] = WildcardListener(wide);
  BridgeProcess bridge(options.Bridge, port, dataDir, limit, options.BridgeCpu, wildcard);
  WaitUntilServing(port);
  if (wide) CheckIpv6Clients(port, Door::OwnAddress);
  std::vector<std::string> from;
  const auto addresses = wide ? LanAddresses(200, true) : std::vector<std::string>{"127.0.0.2"};
  for (int i = 0; i < count; ++i) from.push_back(addresses[i % addresses.size()]);
  std::printf("bridge: %s on %s, descriptor limit %llu\n", options.Bridge.c_str(), wildcard,
              static_cast<unsigned long long>(limit));
  CloseAnswerFlood flood(port, std::move(from), Clock::duration(3s));
  ProbeBeside(options, port, flood,
              wide ? "flood from fd00::1-c8, answers read, sockets kept 3 s after the bridge's end"
                   : "flood from 127.0.0.2, answers read, sockets kept 3 s after the bridge's end");
}

/// Makes process `pid` open /dev/null `count` times and keep the descriptors: gdb attaches in
/// batch mode and calls open in it. They stand for what a running bridge opens after its start
/// (outside fetches, files, logs, recordings), with no change to the program; an outside
/// service's URL pointed at a server that never answers would hold fetch sockets only while a
/// fetch is on, which the bench cannot keep steady. Throws when gdb is missing or failed.
void HoldDescriptors(pid_t pid, int count) {
  std::string command = "gdb -p " + std::to_string(pid) + " -batch -nx -q";
  for (int i = 0; i < count; ++i) command += " -ex 'call (int)open(\"/dev/null\",0)'";
  command += " >/dev/null 2>&1";
  const int before = OpenDescriptors(pid);
  if (std::system(command.c_str()) != 0 || OpenDescriptors(pid) < before + count) {
    throw std::runtime_error("gdb could not make the bridge open descriptors (is gdb there?)");
  }
}

/// One try of a plain /api/health from `from` to `to`: its line, and whether it came within 1 s.
Outcome HealthWithin1s(std::uint16_t port, const char* from, const char* to) {
  const auto latency = ProbeHealth(port, from, to);
  return {latency && latency->count() <= 1000,
          latency ? Printed("200 after %.1f ms", latency->count())
                  : std::string("no 200 (closed, or none within 5 s)")};
}

/// One round of fd-held: a fresh bridge at `limit` holding `held` descriptors more; one LAN host
/// opens websockets until refused; then this PC's health and another LAN host's.
void FdHeldRound(const Options& options, const fs::path& dataDir, rlim_t limit, int held) {
  const auto [port, wildcard] = WildcardListener(false);
  BridgeProcess bridge(options.Bridge, port, dataDir, limit, options.BridgeCpu, wildcard);
  WaitUntilServing(port);
  std::this_thread::sleep_for(1s);
  const int idle = OpenDescriptors(bridge.Pid());
  if (held > 0) HoldDescriptors(bridge.Pid(), held);
  const int holding = OpenDescriptors(bridge.Pid());
  KeptSeats seats;
  int opened = 0;
  std::string stop = "none refused";
  const auto start = Clock::now();
  while (opened < static_cast<int>(limit)) {
    auto seat = OpenLanSeat(port, "127.0.0.2", false);
    if (seat.Status != 101) {
      stop = seat.Status == 0 ? seat.Failure : Printed("answered %d", seat.Status);
      break;
    }
    seats.Add(std::move(seat), "seat");
    ++opened;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::this_thread::sleep_for(2s);
  std::printf(
      "limit %llu, %d descriptors held past the start (%d idle, %d then): 127.0.0.2 opened %d "
      "websockets in %.1f s, then %s; %d descriptors held\n",
      static_cast<unsigned long long>(limit), held, idle, holding, opened, seconds, stop.c_str(),
      OpenDescriptors(bridge.Pid()));
  int pc = 0;
  int lan = 0;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    const auto own = HealthWithin1s(port, "127.0.0.1", "127.0.0.1");
    const auto other = HealthWithin1s(port, "127.0.0.6", "127.0.0.6");
    pc += own.Met ? 1 : 0;
    lan += other.Met ? 1 : 0;
    std::printf("  try %d: PC's /api/health %s; 127.0.0.6's /api/health %s\n", attempt,
                own.Text.c_str(), other.Text.c_str());
    std::this_thread::sleep_for(1s);
  }
  seats.Stop();
  std::printf("  websockets of 127.0.0.2 the bridge closed meanwhile: %d\n", seats.Closed("seat"));
  Goal("PC's /api/health within 1 s", pc == 3, Printed("%d of 3", pc));
  Goal("another LAN host's /api/health within 1 s", lan == 3, Printed("%d of 3", lan));
}

/// fd-held: at descriptor limits of 256 and 1,024 (or --limit alone), with 0, 30 and 50
/// descriptors (or the counts of --flood, as 0,30) more held by the bridge after its start (see
/// HoldDescriptors), the bridge on 0.0.0.0: one LAN
/// host (127.0.0.2) opens websockets (/ws) one after another until the bridge refuses one (or
/// answers none within 5 s) and keeps them, reading everything; then 3 tries, a second apart, of
/// this PC's /api/health and of another LAN host's (127.0.0.6). Goal: 3 of 3 within 1 s each.
void FdHeld(const Options& options, std::uint16_t, const fs::path& dataDir) {
  std::vector<rlim_t> limits = {256, 1024};
  if (options.LimitSet) limits = {options.Limit};
  RaiseOwnDescriptorLimit(2 * limits.back() + 1024);
  std::printf("bridge: %s on 0.0.0.0\n", options.Bridge.c_str());
  std::vector<int> helds;
  const std::string counts = options.FloodSet ? options.Flood : "0,30,50";
  for (std::size_t at = 0; at < counts.size();) {
    const auto comma = std::min(counts.find(',', at), counts.size());
    helds.push_back(std::stoi(counts.substr(at, comma - at)));
    at = comma + 1;
  }
  for (const rlim_t limit : limits) {
    for (const int held : helds) FdHeldRound(options, dataDir, limit, held);
  }
}

}  // namespace

ScenarioTable DoorsAndSeats() {
  return {
      {"seat-slots", SeatSlots}, {"admin-windows", AdminWindows}, {"seat-closings", SeatClosings},
      {"seat-churn", SeatChurn}, {"soon-veto", SoonVeto},         {"linger", Linger},
      {"fd-held", FdHeld},       {"phone-return", PhoneReturn}};
}

}  // namespace aislewing::bench
