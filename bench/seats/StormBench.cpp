// A storm of "seats" lists against a running bridge: N seat websockets say hello once, and a few
// of them ("stormers") say hello again with a new seat label every couple of seconds, so every
// other seat's list of taken seats keeps changing. Meanwhile a probe asks for "/api/health" on a
// connection of its own every few milliseconds. Printed: the "seats" messages the seats received
// (in all, per second, bytes per seat), the seats the bridge dropped (goal: none; every seat here
// reads at once), whether every seat ended with the latest list, and the health answers' delays
// from when each ask was due (goal: p99 under 100 ms).
//
//   aislewing_seats_storm_bench [--host 127.0.0.1] [--port 7328] [--seats 960] [--stormers 80]
//                               [--every-ms 2000] [--seconds 30] [--threads 4] [--health-ms 20]

#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "seats/SeatClient.hpp"

namespace {

using Steady = std::chrono::steady_clock;
using aislewing::bench::ClientFrame;
using aislewing::bench::Percentile;
using aislewing::bench::Verdict;

struct Options {
  std::string Host = "127.0.0.1";
  std::string Port = "7328";
  int Seats = 960;
  int Stormers = 80;
  int EveryMs = 2000;
  int Seconds = 30;
  int Threads = 4;
  int HealthMs = 20;
  bool Help = false;
};

/// The seat label stormer `index` says hello with the `round`-th time.
std::string LabelOf(int index, int round) {
  std::string label = "S";
  label += std::to_string(index);
  label += 'R';
  label += std::to_string(round);
  return label;
}

std::string Hello(int index, const std::string& label) {
  std::string body = R"({"deviceId":"storm-)" + std::to_string(index) + "\"";
  if (!label.empty()) body += R"(,"seat":")" + label + "\"";
  return R"({"v":1,"type":"hello","body":)" + body + "}}";
}

/// The seat labels of a "seats" message, in their order.
std::vector<std::string> TakenLabels(std::string_view text) {
  std::vector<std::string> labels;
  const auto body = text.find("\"body\":");
  if (body == std::string_view::npos) return labels;
  constexpr std::string_view Key = "\"seat\":\"";
  for (auto at = text.find(Key, body); at != std::string_view::npos; at = text.find(Key, at)) {
    at += Key.size();
    const auto end = text.find('"', at);
    if (end == std::string_view::npos) break;
    labels.emplace_back(text.substr(at, end - at));
  }
  return labels;
}

/// What the seats of all threads counted.
struct Totals {
  std::atomic<std::int64_t> SeatsMessages{0};
  std::atomic<std::int64_t> SeatsBytes{0};
  std::atomic<std::int64_t> OtherMessages{0};
  std::atomic<std::int64_t> Hellos{0};
  std::atomic<int> Connected{0};
  std::atomic<int> Failed{0};
  /// Closed by the bridge while the storm ran.
  std::atomic<int> Dropped{0};
};

/// The seats one thread runs: it connects them, says each one's hello, sends the stormers' new
/// hellos when due, and reads everything at once with one epoll loop.
class StormSeats {
 public:
  StormSeats(const Options& options, Totals& totals, int first, int count)
      : options_(options),
        totals_(totals),
        first_(first),
        seats_(static_cast<std::size_t>(count)) {}
  StormSeats(const StormSeats&) = delete;
  StormSeats& operator=(const StormSeats&) = delete;
  ~StormSeats() {
    for (const auto& seat : seats_) {
      if (seat.Fd >= 0) ::close(seat.Fd);
    }
    if (poll_ >= 0) ::close(poll_);
  }

  /// Connects the seats; then, once `go` is set, storms until `stop`.
  void Run(const sockaddr_in& address, const std::string& hostHeader, const std::atomic<bool>& go,
           const std::atomic<bool>& storming, const std::atomic<bool>& stop) {
    poll_ = ::epoll_create1(0);
    for (std::size_t i = 0; i < seats_.size(); ++i) {
      Seat& seat = seats_[i];
      seat.Index = first_ + static_cast<int>(i);
      seat.Fd = aislewing::bench::OpenSeat(address, hostHeader, seat.In);
      if (seat.Fd < 0) {
        totals_.Failed.fetch_add(1);
        continue;
      }
      epoll_event event{};
      event.events = EPOLLIN;
      event.data.u64 = i;
      ::epoll_ctl(poll_, EPOLL_CTL_ADD, seat.Fd, &event);
      totals_.Connected.fetch_add(1);
    }
    while (!go.load()) Read(10);
    const auto start = Steady::now();
    const auto every = std::chrono::milliseconds(options_.EveryMs);
    for (Seat& seat : seats_) {
      if (seat.Fd < 0) continue;
      const bool stormer = seat.Index < options_.Stormers;
      SendHello(seat, stormer ? LabelOf(seat.Index, 0) : "");
      // The stormers' hellos are spread evenly over the period.
      if (stormer) seat.NextHello = start + every * seat.Index / options_.Stormers + every;
    }
    while (!stop.load()) {
      Read(5);
      if (!storming.load()) continue;
      const auto now = Steady::now();
      for (Seat& seat : seats_) {
        if (seat.Fd < 0 || seat.Index >= options_.Stormers || now < seat.NextHello) continue;
        SendHello(seat, LabelOf(seat.Index, ++seat.Round));
        seat.NextHello += every;
      }
    }
  }

  /// Seats whose last list is not the one the stormers' last hellos make (`rounds`: each
  /// stormer's last round).
  int StaleLists(const std::vector<int>& rounds) const {
    int stale = 0;
    for (const Seat& seat : seats_) {
      if (seat.Fd < 0) continue;
      std::set<std::string> expected;
      for (int s = 0; s < options_.Stormers; ++s) {
        if (s != seat.Index) expected.insert(LabelOf(s, rounds[static_cast<std::size_t>(s)]));
      }
      const std::set<std::string> got(seat.LastList.begin(), seat.LastList.end());
      if (got != expected) ++stale;
    }
    return stale;
  }

  /// The last round stormer `index` said hello with, if this thread runs it; else -1.
  int OwnRound(int index) const {
    const int at = index - first_;
    if (at < 0 || at >= static_cast<int>(seats_.size())) return -1;
    return seats_[static_cast<std::size_t>(at)].Round;
  }

 private:
  struct Seat {
    int Fd = -1;
    int Index = 0;
    int Round = 0;
    Steady::time_point NextHello;
    std::string In;
    std::string Fragments;
    std::vector<std::string> LastList;
  };

  void SendHello(Seat& seat, const std::string& label) {
    const std::string frame = ClientFrame(0x1, Hello(seat.Index, label));
    // Small enough for an empty send buffer; a seat whose buffer is full has been dropped.
    if (::send(seat.Fd, frame.data(), frame.size(), MSG_NOSIGNAL) > 0) totals_.Hellos.fetch_add(1);
  }

  void Read(int timeoutMs) {
    epoll_event events[256];
    const int ready = ::epoll_wait(poll_, events, 256, timeoutMs);
    for (int k = 0; k < ready; ++k) {
      Seat& seat = seats_[events[k].data.u64];
      if (!aislewing::bench::ReadAvailable(seat.Fd, seat.In)) {
        Drop(seat);
        continue;
      }
      const bool whole = aislewing::bench::TakeFrames(
          seat.In, seat.Fragments,
          [&](std::string_view text) {
            if (aislewing::bench::Member(text, "type") == "seats") {
              totals_.SeatsMessages.fetch_add(1, std::memory_order_relaxed);
              totals_.SeatsBytes.fetch_add(static_cast<std::int64_t>(text.size()),
                                           std::memory_order_relaxed);
              seat.LastList = TakenLabels(text);
            } else {
              totals_.OtherMessages.fetch_add(1, std::memory_order_relaxed);
            }
          },
          [&](std::string_view payload) {
            const std::string pong = ClientFrame(0xA, payload);
            ::send(seat.Fd, pong.data(), pong.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
          });
      if (!whole) Drop(seat);
    }
  }

  void Drop(Seat& seat) {
    totals_.Dropped.fetch_add(1);
    ::epoll_ctl(poll_, EPOLL_CTL_DEL, seat.Fd, nullptr);
    ::close(seat.Fd);
    seat.Fd = -1;
  }

  const Options& options_;
  Totals& totals_;
  const int first_;
  std::vector<Seat> seats_;
  int poll_ = -1;
};

/// Asks for "/api/health" on a new connection every `everyMs` until `stop`; the delays in ms, and
/// the asks that got no "200" answer. A delay runs from when the ask was due to its whole answer,
/// so a slow answer also counts for the asks it held up.
void ProbeHealth(const sockaddr_in& address, const std::string& hostHeader, int everyMs,
                 const std::atomic<bool>& stop, std::vector<double>& delays, int& failures) {
  const std::string request =
      "GET /api/health HTTP/1.1\r\nHost: " + hostHeader + "\r\nConnection: close\r\n\r\n";
  for (auto next = Steady::now(); !stop.load(); next += std::chrono::milliseconds(everyMs)) {
    std::this_thread::sleep_until(next);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    std::string answer;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) > 0) {
      char chunk[4096];
      pollfd wait{fd, POLLIN, 0};
      while (::poll(&wait, 1, 10'000) > 0) {
        const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
        if (got <= 0) break;
        answer.append(chunk, static_cast<std::size_t>(got));
      }
    }
    ::close(fd);
    if (answer.rfind("HTTP/1.1 200", 0) != 0) ++failures;
    delays.push_back(std::chrono::duration<double, std::milli>(Steady::now() - next).count());
  }
}

constexpr const char* Usage =
    "aislewing_seats_storm_bench [--host 127.0.0.1] [--port 7328] [--seats 960] [--stormers 80]\n"
    "                            [--every-ms 2000] [--seconds 30] [--threads 4] [--health-ms 20]\n"
    "  --seats      seat websockets; each says hello once\n"
    "  --stormers   how many of them say hello again with a new seat label every --every-ms\n"
    "  --seconds    how long the storm lasts\n"
    "  --threads    threads running the seats\n"
    "  --health-ms  how often the probe asks for /api/health\n";

Options ReadOptions(int argc, char** argv) {
  Options options;
  options.Help = !aislewing::bench::ReadOptionPairs(
      argc, argv, [&](std::string_view name, const std::string& value) {
        if (name == "--host") {
          options.Host = value;
        } else if (name == "--port") {
          options.Port = value;
        } else if (name == "--seats") {
          options.Seats = std::stoi(value);
        } else if (name == "--stormers") {
          options.Stormers = std::stoi(value);
        } else if (name == "--every-ms") {
          options.EveryMs = std::stoi(value);
        } else if (name == "--seconds") {
          options.Seconds = std::stoi(value);
        } else if (name == "--threads") {
          options.Threads = std::stoi(value);
        } else if (name == "--health-ms") {
          options.HealthMs = std::stoi(value);
        } else {
          return false;
        }
        return true;
      });
  options.Stormers = std::clamp(options.Stormers, 0, options.Seats);
  options.EveryMs = std::max(1, options.EveryMs);
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  try {
    options = ReadOptions(argc, argv);
  } catch (const std::exception& error) {
    std::cerr << error.what() << "\n" << Usage;
    return 2;
  }
  if (options.Help) {
    std::cout << Usage;
    return 0;
  }
  const auto resolved = aislewing::bench::Resolve(options.Host, options.Port);
  if (!resolved) {
    std::cerr << "Cannot resolve " << options.Host << ":" << options.Port << "\n";
    return 2;
  }
  const sockaddr_in address = *resolved;
  const std::string hostHeader = options.Host + ":" + options.Port;

  Totals totals;
  std::atomic<bool> go{false};
  std::atomic<bool> storming{false};
  std::atomic<bool> stop{false};
  const int threadCount = std::max(1, std::min(options.Threads, options.Seats));
  std::vector<std::unique_ptr<StormSeats>> groups;
  std::vector<std::thread> threads;
  for (int t = 0, first = 0; t < threadCount; ++t) {
    const int count = options.Seats / threadCount + (t < options.Seats % threadCount ? 1 : 0);
    groups.push_back(std::make_unique<StormSeats>(options, totals, first, count));
    threads.emplace_back(
        [&, group = groups.back().get()] { group->Run(address, hostHeader, go, storming, stop); });
    first += count;
  }
  const auto connectStart = Steady::now();
  while (totals.Connected.load() + totals.Failed.load() < options.Seats &&
         Steady::now() - connectStart < std::chrono::seconds(60)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Every seat says its first hello; the storm starts once their lists have gone out.
  go.store(true);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const std::int64_t seatsBefore = totals.SeatsMessages.load();
  const std::int64_t bytesBefore = totals.SeatsBytes.load();
  const std::int64_t hellosBefore = totals.Hellos.load();
  const int droppedBefore = totals.Dropped.load();

  std::vector<double> healthDelays;
  int healthFailures = 0;
  std::atomic<bool> probeStop{false};
  std::thread probe([&] {
    ProbeHealth(address, hostHeader, options.HealthMs, probeStop, healthDelays, healthFailures);
  });
  const auto stormStart = Steady::now();
  storming.store(true);
  std::this_thread::sleep_for(std::chrono::seconds(options.Seconds));
  storming.store(false);
  const double seconds = std::chrono::duration<double>(Steady::now() - stormStart).count();
  probeStop.store(true);
  probe.join();
  const std::int64_t seatsMessages = totals.SeatsMessages.load() - seatsBefore;
  const std::int64_t seatsBytes = totals.SeatsBytes.load() - bytesBefore;
  const std::int64_t hellos = totals.Hellos.load() - hellosBefore;
  const int dropped = totals.Dropped.load() - droppedBefore;
  // What the last hellos changed reaches every seat within moments.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  stop.store(true);
  for (auto& thread : threads) thread.join();

  std::vector<int> rounds(static_cast<std::size_t>(options.Stormers), 0);
  for (int s = 0; s < options.Stormers; ++s) {
    for (const auto& group : groups) {
      rounds[static_cast<std::size_t>(s)] =
          std::max(rounds[static_cast<std::size_t>(s)], group->OwnRound(s));
    }
  }
  int stale = 0;
  for (const auto& group : groups) stale += group->StaleLists(rounds);

  const int connected = totals.Connected.load();
  std::printf("seats: %d asked, %d connected, %d failed; %d stormers, a new label every %d ms\n",
              options.Seats, connected, totals.Failed.load(), options.Stormers, options.EveryMs);
  std::printf("storm: %.1f s, %lld hellos (%.1f/s)\n", seconds, static_cast<long long>(hellos),
              static_cast<double>(hellos) / seconds);
  std::printf("  \"seats\" received: %lld in all, %.0f/s, %.1f/s and %.1f KB/s per seat\n",
              static_cast<long long>(seatsMessages), static_cast<double>(seatsMessages) / seconds,
              static_cast<double>(seatsMessages) / seconds / std::max(1, connected),
              static_cast<double>(seatsBytes) / seconds / std::max(1, connected) / 1000.0);
  std::printf("  seats dropped by the bridge: %d [%s: none]\n", dropped, Verdict(dropped == 0));
  std::printf("  seats whose last list is not the latest: %d [%s: none]\n", stale,
              Verdict(stale == 0));
  std::sort(healthDelays.begin(), healthDelays.end());
  const double p99 = Percentile(healthDelays, 0.99);
  std::printf(
      "  /api/health: %zu asked, %d without 200; p50 %.1f ms, p99 %.1f ms [%s: under 100], "
      "max %.1f ms\n",
      healthDelays.size(), healthFailures, Percentile(healthDelays, 0.5), p99,
      Verdict(!healthDelays.empty() && p99 < 100 && healthFailures == 0),
      healthDelays.empty() ? 0 : healthDelays.back());
  return 0;
}
