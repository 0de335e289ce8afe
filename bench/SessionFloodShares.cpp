// The session flood bench's scenarios of shares: floods that hold seats or many addresses beside
// LAN hosts that upload and download, and how long a newcomer of the local network waits for its
// answer meanwhile.
//
// Every scenario here measures alike, on a bridge that listens on a wildcard (0.0.0.0, or [::]
// when IPv6 clients come) with the LAN hosts at their own address: its flood begins (seats first,
// each opened before the rest), and 2 s later, for --seconds (12), 127.0.0.4 posts 30 kB map
// reports (1,000 bytes every 0.3 s) one after another, the next as soon as the last ended, while
// 127.0.0.11 fetches the 3 MiB video of the bridge's client folder one fetch after another, at
// about 1 MB/s through a 32 KiB receive buffer, asking with keep-alive (a browser's or a video
// player's way; --fetch-close asks with `Connection: close`, each fetch on a connection of its
// own). What was begun in the window runs to its end. Each report and fetch is printed (bytes,
// whole or not, how it ended), with what the floods met, the connections waiting in the bridge's
// accept queues and the warnings it logged. Goals: every report read whole and answered 2xx, every
// download whole; with --runs N each run on a fresh bridge with a data folder of its own, judged
// over the runs. The IPv6 clients need `ip -6 route add local fd00::/64 dev lo` in the namespace.

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "BridgeWatch.hpp"
#include "SessionFloodSupport.hpp"
#include "WebSocketFlood.hpp"

namespace aislewing::bench {

namespace {

/// The measured hosts of the local network, and those of the floods that hold seats or silent
/// connections; the many-address floods leave from fd00::/64.
constexpr const char* ReportFrom = "127.0.0.4";
constexpr const char* FetchFrom = "127.0.0.11";
constexpr const char* NewcomerFrom = "127.0.0.5";
constexpr const char* SeatsFrom = "127.0.0.2";
constexpr const char* OtherFrom = "127.0.0.3";
constexpr double FetchBytesPerSecond = 1e6;
constexpr int FetchReceiveBuffer = 32 * 1024;

/// Clients of the local network that each keep one connection open and ask /api/health on it
/// every `every` (from the last ask; at once when the answer came later), on a thread of their own
/// until Stop. One the bridge ends is opened again the moment it ends, the next ask going out on
/// it when due (an ask lost with the old one is not asked again). Their first asks are spread over
/// `every`. What the bridge ended is counted by what the client was doing then, and by the second
/// of the run.
class KeepAliveAskers {
 public:
  KeepAliveAskers(std::uint16_t port, std::vector<std::string> from, Clock::duration every,
                  Door door)
      : port_(port),
        from_(std::move(from)),
        every_(every),
        door_(door),
        start_(Clock::now()),
        thread_([this](std::stop_token stop) { Run(stop); }) {}

  void Stop() { thread_.Stop(); }
  void Print(const char* what) const {
    std::printf(
        "%s: %zu clients, each asking every %.1f s on one connection: %d connections opened in "
        "%.0f s, %d asks, %d answered",
        what, from_.size(), std::chrono::duration<double>(every_).count(), opened_,
        thread_.Seconds(), asked_, answered_);
    for (const auto& [status, count] : statuses_) std::printf(" (%s x%d)", status.c_str(), count);
    std::printf("; ended by the bridge:");
    for (const auto& [how, count] : ends_) std::printf(" %s x%d;", how.c_str(), count);
    if (ends_.empty()) std::printf(" none;");
    std::printf(" by the second:");
    for (const int count : endsBySecond_) std::printf(" %d", count);
    std::printf("\n");
  }

 private:
  struct Asker {
    int Fd = -1;
    Clock::time_point Opened;
    bool Connected = false;
    bool AskedOnIt = false;  ///< an ask went out on this connection
    bool Asking = false;
    std::string In;
    Clock::time_point Next;
  };

  void End(Asker& asker, Clock::time_point now) {
    const auto age = now - asker.Opened;
    const std::string doing = !asker.Connected  ? "before it connected"
                              : asker.Asking    ? "awaiting an answer (the ask lost)"
                              : asker.AskedOnIt ? "idle after an answer"
                                                : "connected, nothing asked yet";
    ++ends_[doing + (age < 100ms ? ", within 0.1 s of its connect"
                     : age < 1s  ? ", 0.1-1 s after its connect"
                                 : ", 1 s or more after its connect")];
    const auto second =
        static_cast<std::size_t>(std::chrono::duration<double>(now - start_).count());
    if (endsBySecond_.size() <= second) endsBySecond_.resize(second + 1);
    ++endsBySecond_[second];
    ::close(asker.Fd);
    asker.Fd = -1;
    asker.Asking = false;
    asker.AskedOnIt = false;
    asker.In.clear();
  }

  void Run(std::stop_token stop) {
    const std::string health = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    std::vector<Asker> askers(from_.size());
    for (std::size_t i = 0; i < askers.size(); ++i) {
      askers[i].Next = start_ + every_ * static_cast<long>(i) / static_cast<long>(askers.size());
    }
    std::vector<pollfd> waits(askers.size());
    while (!stop.stop_requested()) {
      auto now = Clock::now();
      for (std::size_t i = 0; i < askers.size(); ++i) {
        auto& asker = askers[i];
        if (asker.Fd < 0) {
          asker.Fd = ConnectFrom(port_, from_[i], door_);
          asker.Opened = now;
          asker.Connected = false;
          if (asker.Fd >= 0) ++opened_;
        }
        const bool sending = !asker.Connected || (!asker.Asking && now >= asker.Next);
        waits[i] = {asker.Fd, static_cast<short>(POLLIN | POLLRDHUP | (sending ? POLLOUT : 0)), 0};
      }
      // An ask goes up to 5 ms late; an ended connection is opened again at once.
      ::poll(waits.data(), waits.size(), 5);
      now = Clock::now();
      for (std::size_t i = 0; i < askers.size(); ++i) {
        auto& asker = askers[i];
        const short events = waits[i].revents;
        if (asker.Fd < 0 || events == 0) continue;
        if ((events & (POLLIN | POLLRDHUP | POLLHUP | POLLERR)) != 0) {
          char chunk[4096];
          ssize_t got = 0;
          while ((got = ::recv(asker.Fd, chunk, sizeof chunk, MSG_DONTWAIT)) > 0) {
            asker.In.append(chunk, static_cast<std::size_t>(got));
          }
          while (const auto whole = AnswerLength(asker.In)) {
            ++answered_;
            ++statuses_[StatusLine(asker.In).substr(9)];
            asker.In.erase(0, whole);
            asker.Asking = false;
          }
          if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
            End(asker, now);
            continue;
          }
        }
        if ((events & POLLOUT) == 0) continue;
        asker.Connected = true;
        if (!asker.Asking && now >= asker.Next && Send(asker.Fd, health)) {
          asker.Asking = true;
          asker.AskedOnIt = true;
          ++asked_;
          asker.Next = std::max(asker.Next + every_, now);
        }
      }
    }
    for (const auto& asker : askers) {
      if (asker.Fd >= 0) ::close(asker.Fd);
    }
  }

  const std::uint16_t port_;
  const std::vector<std::string> from_;
  const Clock::duration every_;
  const Door door_;
  const Clock::time_point start_;
  // Written by the thread, read once it has stopped.
  int opened_ = 0;
  int asked_ = 0;
  int answered_ = 0;
  std::map<std::string, int> statuses_;
  std::map<std::string, int> ends_;
  std::vector<int> endsBySecond_;
  ClientThread thread_;
};

/// What a scenario floods the bridge with beside its measured hosts.
struct Mix {
  rlim_t Limit = 256;
  /// Seats (/ws) opened from SeatsFrom before anything else, kept and read.
  int Seats = 0;
  /// Silent connections from `SilentFrom`, reopened when the bridge ends them.
  int Silent = 0;
  const char* SilentFrom = OtherFrom;
  /// IPv6 addresses (fd00::1, …) keeping one keep-alive connection each, asking every AskEvery.
  int Askers = 0;
  Clock::duration AskEvery = 5s;
  /// A LAN newcomer asks /api/health on a fresh connection every 250 ms (see newcomers).
  bool Newcomer = false;
};

/// The client folder's video fetched from one LAN address, one fetch after another (the next as
/// soon as the last ended), each read at FetchBytesPerSecond through a small receive buffer.
/// Kept alive, the next fetch asks on the last one's connection when that one ended whole and the
/// bridge has not closed it since; else on a new connection.
class FetchSeries {
 public:
  FetchSeries(std::uint16_t port, const char* from, bool keepAlive)
      : port_(port), from_(from), keepAlive_(keepAlive) {}
  ~FetchSeries() {
    for (const auto& fetch : fetches_) {
      if (fetch.Fd >= 0) ::close(fetch.Fd);
    }
  }
  FetchSeries(const FetchSeries&) = delete;
  FetchSeries& operator=(const FetchSeries&) = delete;

  /// Begins the next fetch when the last ended (while `beginning`), then reads what is due.
  void Step(bool beginning = true) {
    if (beginning && !Going()) Begin();
    if (Going()) ReadPaced(fetches_.back(), FetchBytesPerSecond);
  }
  bool Going() const { return !fetches_.empty() && fetches_.back().Ending.empty(); }
  /// Ends a fetch still going.
  void GiveUp(const char* why) {
    if (!Going()) return;
    auto& fetch = fetches_.back();
    fetch.Ending = why;
    fetch.Seconds = std::chrono::duration<double>(Clock::now() - fetch.Start).count();
  }
  std::size_t Count() const { return fetches_.size(); }
  int Whole() const {
    return static_cast<int>(std::count_if(fetches_.begin(), fetches_.end(),
                                          [](const SlowFetch& fetch) { return fetch.Whole(); }));
  }
  void PrintEach() const {
    for (std::size_t i = 0; i < fetches_.size(); ++i) {
      const auto& fetch = fetches_[i];
      std::printf(
          "  fetch %zu (begun at %.1f s, %s connection): %s; %zu body bytes, %s, %s after "
          "%.1f s\n",
          i + 1, begun_[i], reused_[i] ? "kept" : "new",
          fetch.Status.empty() ? "no answer" : fetch.Status.c_str(), fetch.Received,
          fetch.Whole() ? "whole" : "not whole", fetch.Ending.c_str(), fetch.Seconds);
    }
  }

 private:
  void Begin() {
    const auto now = Clock::now();
    if (fetches_.empty()) start_ = now;
    SlowFetch fetch;
    fetch.From = from_;
    fetch.KeepAlive = keepAlive_;
    fetch.Start = now;
    bool reused = false;
    if (!fetches_.empty() && fetches_.back().Fd >= 0) {
      auto& last = fetches_.back();
      reused = keepAlive_ && last.Whole() && !Spoke(last.Fd);
      if (reused) {
        fetch.Fd = std::exchange(last.Fd, -1);
      } else {
        ::close(std::exchange(last.Fd, -1));
      }
    }
    if (!reused) fetch.Fd = Connect(port_, from_, false, FetchReceiveBuffer, from_);
    const std::string request = std::string("GET /flight.mp4 HTTP/1.1\r\nHost: 127.0.0.1\r\n") +
                                (keepAlive_ ? "" : "Connection: close\r\n") + "\r\n";
    if (fetch.Fd < 0 || !Send(fetch.Fd, request)) {
      fetch.Ending = fetch.Fd < 0 ? "could not connect" : "could not ask";
    }
    fetches_.push_back(std::move(fetch));
    begun_.push_back(std::chrono::duration<double>(now - start_).count());
    reused_.push_back(reused);
  }

  const std::uint16_t port_;
  const char* const from_;
  const bool keepAlive_;
  Clock::time_point start_;
  std::vector<SlowFetch> fetches_;
  std::vector<double> begun_;  ///< each fetch's start, in seconds from the first
  std::vector<bool> reused_;   ///< each fetch asked on the last one's connection
};

/// The connections waiting in the bridge's accept queues on `port`, where a newcomer waits behind
/// them, sampled every second on a thread of its own until Stop (a sample reads the line of every
/// socket of the namespace in /proc/net, which costs the bench's core more often).
class QueueWatch {
 public:
  explicit QueueWatch(std::uint16_t port)
      : thread_([this, port](std::stop_token stop) {
          while (!stop.stop_requested()) {
            samples_.push_back(SocketsOnPort(port).Queued);
            const auto next = Clock::now() + 1s;
            while (!stop.stop_requested() && Clock::now() < next) {
              std::this_thread::sleep_for(20ms);
            }
          }
        }) {}
  void Stop() { thread_.Stop(); }
  void Print() {
    if (samples_.empty()) return;
    std::sort(samples_.begin(), samples_.end());
    std::printf("  connections waiting in the bridge's accept queues: median %d, p90 %d, most %d\n",
                samples_[samples_.size() / 2], samples_[samples_.size() * 9 / 10], samples_.back());
  }

 private:
  std::vector<int> samples_;  ///< written by the thread, read once it has stopped
  ClientThread thread_;
};

/// The warnings the bridge logged in its data folder `dataDir` once it was listening (a repeated
/// warning is logged at most once a minute, with its count).
void PrintWarnings(const fs::path& dataDir) {
  std::error_code error;
  for (fs::directory_iterator entry(dataDir / "logs", error);
       !error && entry != fs::directory_iterator(); entry.increment(error)) {
    std::ifstream log(entry->path());
    bool listening = false;
    for (std::string line; std::getline(log, line);) {
      if (line.ends_with('\r')) line.pop_back();
      listening = listening || line.find("listening on port") != std::string::npos;
      if (listening &&
          (line.find(" warn ") != std::string::npos || line.find(" fail ") != std::string::npos)) {
        std::printf("  bridge log: %s\n", line.c_str());
      }
    }
  }
}

/// What one run measured.
struct RunFigures {
  std::size_t Reports = 0;
  int ReportsWhole = 0;
  std::size_t Fetches = 0;
  int FetchesWhole = 0;
  ProbeFigures Newcomer;

  bool ReportsMet() const { return Reports > 0 && ReportsWhole == static_cast<int>(Reports); }
  bool FetchesMet() const { return Fetches > 0 && FetchesWhole == static_cast<int>(Fetches); }
};

/// One run of `mix` on a fresh bridge with its data in `dataDir` and the client folder `client`.
RunFigures ShareRun(const Options& options, const fs::path& dataDir, const fs::path& client,
                    const Mix& mix) {
  const bool ipv6 = mix.Askers > 0;
  const auto [listenerPort, wildcard] = WildcardListener(ipv6);
  const std::uint16_t port = listenerPort;
  BridgeProcess bridge(options.Bridge, port, dataDir, mix.Limit, options.BridgeCpu, wildcard,
                       {"--ClientRoot", client.string()});
  WaitUntilServing(port);
  if (ipv6) CheckIpv6Clients(port, Door::OwnAddress);
  std::printf("bridge: %s on %s, descriptor limit %llu\n", options.Bridge.c_str(), wildcard,
              static_cast<unsigned long long>(mix.Limit));
  // The seats come first, while the slots have room: opened one after another until as many are
  // open or the bridge refuses one.
  KeptSeats seats;
  int opened = 0;
  std::string stop = "none refused";
  while (opened < mix.Seats) {
    auto seat = OpenLanSeat(port, SeatsFrom, false);
    if (seat.Status != 101) {
      stop = seat.Status == 0 ? seat.Failure : Printed("answered %d", seat.Status);
      break;
    }
    seats.Add(std::move(seat), "seat");
    ++opened;
  }
  if (mix.Seats > 0) {
    std::printf("  %s asked for %d seats: %d opened, then %s\n", SeatsFrom, mix.Seats, opened,
                stop.c_str());
  }
  auto silent = TrickledBodies::Silent(
      port, std::vector<std::string>(static_cast<std::size_t>(mix.Silent), mix.SilentFrom),
      Door::OwnAddress);
  KeepAliveAskers askers(port, LanAddresses(mix.Askers, true), mix.AskEvery, Door::OwnAddress);
  std::this_thread::sleep_for(2s);

  QueueWatch queue(port);
  std::atomic<bool> stopProbes = false;
  ProbeFigures newcomer;
  std::jthread probing;
  if (mix.Newcomer) {
    probing = std::jthread([&] { newcomer = Probe(port, stopProbes, NewcomerFrom, NewcomerFrom); });
  }
  UploadSeries reports(
      [port] { return PacedUpload::Report(port, ReportFrom, 30000, 1000, 300ms, ReportFrom); },
      std::nullopt);
  FetchSeries fetches(port, FetchFrom, !options.FetchClose);
  const int seconds = options.SecondsSet ? options.Seconds : 12;
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < end) {
    reports.Step();
    fetches.Step();
    std::this_thread::sleep_for(1ms);
  }
  stopProbes = true;
  if (probing.joinable()) probing.join();
  // What began in the window runs to its end, the flood going on meanwhile.
  const auto giveUp = Clock::now() + 60s;
  while ((reports.Going() || fetches.Going()) && Clock::now() < giveUp) {
    reports.Step(false);
    fetches.Step(false);
    std::this_thread::sleep_for(1ms);
  }
  fetches.GiveUp("no end within 60 s of the window's");
  queue.Stop();
  silent.Stop();
  askers.Stop();
  seats.Stop();

  reports.PrintEach("30 kB report from 127.0.0.4");
  fetches.PrintEach();
  if (mix.Newcomer) {
    Print(Printed("newcomer %s's /api/health", NewcomerFrom).c_str(), newcomer);
    std::printf("  newcomer: median %.3f s, p90 %.3f s, %d of %d with no 200 within 5 s\n",
                newcomer.P50Ms / 1000, newcomer.P90Ms / 1000, newcomer.Sent - newcomer.Answered,
                newcomer.Sent);
  }
  if (mix.Seats > 0) {
    std::printf("  seats of %s the bridge closed: %d of %d\n", SeatsFrom, seats.Closed("seat"),
                opened);
  }
  if (mix.Silent > 0) silent.Print(Printed("  silent connections from %s", mix.SilentFrom).c_str());
  if (mix.Askers > 0) askers.Print("  keep-alive clients of fd00::/64");
  queue.Print();
  PrintWarnings(dataDir);

  RunFigures figures;
  figures.Reports = reports.Begun();
  figures.ReportsWhole = reports.WholeAndAnswered2xx();
  figures.Fetches = fetches.Count();
  figures.FetchesWhole = fetches.Whole();
  figures.Newcomer = newcomer;
  std::printf("  reports read whole and answered 2xx: %d of %zu; downloads whole: %d of %zu\n",
              figures.ReportsWhole, figures.Reports, figures.FetchesWhole, figures.Fetches);
  return figures;
}

/// `mix` --runs times, each on a fresh bridge with a data folder of its own: every run's figures.
std::vector<RunFigures> ShareRuns(const Options& options, const fs::path& dataDir, Mix mix) {
  if (options.LimitSet) mix.Limit = options.Limit;
  RaiseOwnDescriptorLimit(static_cast<rlim_t>(mix.Seats + mix.Silent + mix.Askers) + 256);
  const fs::path client = MakeClientFolder(dataDir);
  std::printf("downloads ask with %s\n", options.FetchClose ? "Connection: close" : "keep-alive");
  std::vector<RunFigures> runs;
  for (int run = 1; run <= options.Runs; ++run) {
    if (options.Runs > 1) std::printf("run %d of %d\n", run, options.Runs);
    runs.push_back(ShareRun(options, dataDir / Printed("run-%d", run), client, mix));
    std::fflush(stdout);
  }
  return runs;
}

/// The goals of the reports and downloads over `runs`: the reports answered in `reportRuns` of
/// them at least, the downloads whole in `fetchRuns`.
void JudgeShares(const std::vector<RunFigures>& runs, int reportRuns, int fetchRuns) {
  int reportsMet = 0;
  int fetchesMet = 0;
  std::size_t reports = 0;
  std::size_t fetches = 0;
  int reportsWhole = 0;
  int fetchesWhole = 0;
  for (const auto& run : runs) {
    reportsMet += run.ReportsMet() ? 1 : 0;
    fetchesMet += run.FetchesMet() ? 1 : 0;
    reports += run.Reports;
    fetches += run.Fetches;
    reportsWhole += run.ReportsWhole;
    fetchesWhole += run.FetchesWhole;
  }
  const auto total = runs.size();
  Goal("every report read whole and answered 2xx", reportsMet >= reportRuns,
       Printed("in %d of %zu runs (%d of %zu reports)", reportsMet, total, reportsWhole, reports));
  Goal(
      "every download whole", fetchesMet >= fetchRuns,
      Printed("in %d of %zu runs (%d of %zu downloads)", fetchesMet, total, fetchesWhole, fetches));
}

/// The entry of --flood among `floods` (`first` when none is given).
template <typename Flood>
const Flood& Chosen(const Options& options, const std::map<std::string, Flood>& floods,
                    const char* first) {
  const auto name = options.FloodSet ? options.Flood : std::string(first);
  const auto flood = floods.find(name);
  if (flood == floods.end()) throw std::invalid_argument("unknown --flood " + name);
  std::printf("flood %s\n", name.c_str());
  return flood->second;
}

// seat-skew: websockets skew the share. --flood picks what holds the bridge beside the measured
// hosts (see the top of the file):
//   a (default)  at a descriptor limit of 256, 127.0.0.2 holds 150 seats, reading what they are
//                sent, and 60 IPv6 addresses (fd00::1-3c) keep one keep-alive connection each,
//                asking /api/health every 5 s: nothing a flood.
//   b            at 256, 127.0.0.2 asks for 300 seats (the slots take about 160) and 127.0.0.3
//                keeps 1,000 silent connections (connected, sending nothing, reopened when the
//                bridge closes them).
//   c            at 1,024, 890 seats from 127.0.0.2 and 120 IPv6 addresses (fd00::1-78) each
//                keeping one keep-alive connection, asking every 5 s.
// Goals: every report answered and every download whole, in every run.
void SeatSkew(const Options& options, std::uint16_t, const fs::path& dataDir) {
  const std::map<std::string, Mix> mixes = {
      {"a", {.Limit = 256, .Seats = 150, .Askers = 60}},
      {"b", {.Limit = 256, .Seats = 300, .Silent = 1000}},
      {"c", {.Limit = 1024, .Seats = 890, .Askers = 120}},
  };
  const auto runs = ShareRuns(options, dataDir, Chosen(options, mixes, "a"));
  JudgeShares(runs, options.Runs, options.Runs);
}

// alike: every address holds alike. At a descriptor limit of 256, 300 IPv6 addresses (fd00::1-12c)
// each keep one keep-alive connection asking /api/health every 0.2 s, reopening it at once when
// the bridge closes it, beside the measured hosts (see the top of the file). Goals: every report
// answered in every run; every (keep-alive) download whole in 9 of 10 runs or better.
void Alike(const Options& options, std::uint16_t, const fs::path& dataDir) {
  const auto runs = ShareRuns(options, dataDir, {.Limit = 256, .Askers = 300, .AskEvery = 200ms});
  JudgeShares(runs, options.Runs, (options.Runs * 9 + 9) / 10);
}

// newcomers: how long a LAN newcomer waits. Beside the measured hosts (see the top of the file),
// 127.0.0.5 opens a new connection every 250 ms (or once the last was answered, when later),
// asks /api/health and closes it once answered: the median and p90 of the time from its connect
// to the answer's head, and how many had no 200 within 5 s. --flood picks the flood:
//   a (default)  at a descriptor limit of 256, 127.0.0.2 holds 300 seats (the slots take about
//                160) and 1,000 silent connections (reopened when the bridge closes them), beside
//                40 IPv6 addresses (fd00::1-28) keeping one keep-alive connection each, asking
//                every 5 s.
//   b            at 1,024, 900 seats and 3,000 silent connections from 127.0.0.2.
//   c            at 1,024, 3,000 silent connections from 127.0.0.2 alone.
// Goals: the newcomer's median within 1.25 times f10f588's here (ReferenceMedianMs), in every
// run; every report answered and every download whole, in every run.
void Newcomers(const Options& options, std::uint16_t, const fs::path& dataDir) {
  struct Flood {
    Mix Held;
    /// f10f588's median beside this flood here, the newcomer's reference.
    double ReferenceMedianMs;
  };
  const std::map<std::string, Flood> floods = {
      {"a",
       {{.Limit = 256,
         .Seats = 300,
         .Silent = 1000,
         .SilentFrom = SeatsFrom,
         .Askers = 40,
         .Newcomer = true},
        370}},
      {"b",
       {{.Limit = 1024, .Seats = 900, .Silent = 3000, .SilentFrom = SeatsFrom, .Newcomer = true},
        620}},
      {"c", {{.Limit = 1024, .Silent = 3000, .SilentFrom = SeatsFrom, .Newcomer = true}, 220}},
  };
  const Flood& flood = Chosen(options, floods, "a");
  const double referenceMs = flood.ReferenceMedianMs;
  const auto runs = ShareRuns(options, dataDir, flood.Held);
  int within = 0;
  std::string medians;
  for (const auto& run : runs) {
    within += run.Newcomer.P50Ms <= 1.25 * referenceMs && run.Newcomer.Answered > 0 ? 1 : 0;
    medians += Printed("%s%.3f", medians.empty() ? "" : ", ", run.Newcomer.P50Ms / 1000);
  }
  Goal(Printed("newcomer's median within %.3f s (1.25 x %.3f)", 1.25 * referenceMs / 1000,
               referenceMs / 1000)
           .c_str(),
       within == static_cast<int>(runs.size()),
       Printed("in %d of %zu runs; medians %s s", within, runs.size(), medians.c_str()));
  JudgeShares(runs, options.Runs, options.Runs);
}

}  // namespace

ScenarioTable Shares() {
  return {{"seat-skew", SeatSkew}, {"alike", Alike}, {"newcomers", Newcomers}};
}

}  // namespace aislewing::bench
