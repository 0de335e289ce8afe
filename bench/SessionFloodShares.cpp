// The session flood bench's scenarios of shares: floods that hold seats or many addresses beside
// LAN hosts that upload and download, and how long a newcomer of the local network waits for its
// answer meanwhile; and, beside the same hosts, floods of clients that reopen and ask at once,
// close their own connections within milliseconds, leave answers unread, trickle next heads, or
// trickle bodies above the minimum rate from many addresses, none of which may cut a transfer
// that progresses; and a host that fetches on several connections at once, as a browser does,
// beside many addresses' idle connections, which go before its transfers.
//
// Every scenario here measures alike, on a bridge that listens on a wildcard (0.0.0.0, or [::]
// when IPv6 clients come) with the LAN hosts at their own address: its flood begins (seats first,
// each opened before the rest), and 2 s later, for --seconds (12), 127.0.0.4 posts 30 kB map
// reports (1,000 bytes every 0.3 s) one after another, the next as soon as the last ended, while
// 127.0.0.11 fetches the 3 MiB video of the bridge's client folder one fetch after another, at
// about 1 MB/s through a 32 KiB receive buffer, asking with keep-alive (a browser's or a video
// player's way; --fetch-close asks with `Connection: close`, each fetch on a connection of its
// own; several-at-once runs several series of each side by side, for 20 s unless --seconds says
// otherwise). What was begun in the window runs to its end. Each report and fetch is printed
// (bytes, whole or not, how it ended), with what the floods met, the connections waiting in the
// bridge's accept queues and the warnings it logged. Goals: every report read whole and answered
// 2xx, every download whole; with --runs N each run on a fresh bridge with a data folder of its
// own, judged over the runs. Each run prints the bridge's processor time over its window, which
// goals compare between builds. The IPv6 clients need `ip -6 route add local fd00::/64 dev lo` in
// the namespace.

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
#include <functional>
#include <list>
#include <map>
#include <optional>
#include <set>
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

/// What a keep-alive asker does once the bridge ended its connection (an ask lost with the old
/// one is not asked again).
enum class Reopen {
  /// Opens a new one the moment it ends, its next ask going out on it when due.
  AtOnce,
  /// Opens a new one the moment it ends and asks on it at once, as an HTTP client's that has a
  /// request waiting does.
  AtOnceAsking,
  /// Opens a new one only when its next ask is due, as a browser's pool of kept connections does.
  WhenDue,
};

/// Clients of the local network that each keep one connection open and ask /api/health on it
/// every `every` (from the last ask; at once when the answer came later), on a thread of their own
/// until Stop. One the bridge ends is opened again as `reopen` says. Their first asks are spread
/// over `firstWithin` (`every` when none). What the bridge ended is counted by what the client
/// was doing then, and by the second of the run.
class KeepAliveAskers {
 public:
  KeepAliveAskers(std::uint16_t port, std::vector<std::string> from, Clock::duration every,
                  Door door, Reopen reopen = Reopen::AtOnce,
                  std::optional<Clock::duration> firstWithin = std::nullopt)
      : port_(port),
        from_(std::move(from)),
        every_(every),
        firstWithin_(firstWithin.value_or(every)),
        door_(door),
        reopen_(reopen),
        start_(Clock::now()),
        thread_([this](std::stop_token stop) { Run(stop); }) {}

  void Stop() { thread_.Stop(); }
  void Print(const char* what) const {
    const std::set<std::string> addresses(from_.begin(), from_.end());
    std::printf(
        "%s: %zu clients from %zu address%s, each asking every %.1f s on one connection%s: %d "
        "connections opened in %.0f s, %d asks, %d answered",
        what, from_.size(), addresses.size(), addresses.size() == 1 ? "" : "es",
        std::chrono::duration<double>(every_).count(),
        reopen_ == Reopen::AtOnceAsking ? " and at once on a new one"
        : reopen_ == Reopen::WhenDue    ? ", opening one only when an ask is due"
                                        : "",
        opened_, thread_.Seconds(), asked_, answered_);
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
    if (reopen_ == Reopen::AtOnceAsking) asker.Next = now;
  }

  void Run(std::stop_token stop) {
    const std::string health = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    std::vector<Asker> askers(from_.size());
    for (std::size_t i = 0; i < askers.size(); ++i) {
      askers[i].Next =
          start_ + firstWithin_ * static_cast<long>(i) / static_cast<long>(askers.size());
    }
    std::vector<pollfd> waits(askers.size());
    while (!stop.stop_requested()) {
      auto now = Clock::now();
      for (std::size_t i = 0; i < askers.size(); ++i) {
        auto& asker = askers[i];
        if (asker.Fd < 0 && (reopen_ != Reopen::WhenDue || now >= asker.Next)) {
          asker.Fd = ConnectFrom(port_, from_[i], door_);
          asker.Opened = now;
          asker.Connected = false;
          if (asker.Fd >= 0) ++opened_;
        }
        const bool sending = !asker.Connected || (!asker.Asking && now >= asker.Next);
        waits[i] = {asker.Fd, static_cast<short>(POLLIN | POLLRDHUP | (sending ? POLLOUT : 0)), 0};
      }
      // An ask goes up to 5 ms late; an ended connection is opened again at once, or when its
      // ask is due.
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
  const Clock::duration firstWithin_;
  const Door door_;
  const Reopen reopen_;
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

/// What each client of a crowd does on its connection, which it opens again the moment the
/// connection ends (ended by the bridge, or by the client itself when it closes soon).
enum class Act {
  /// Asks /api/health as soon as it is connected and closes the connection 5-20 ms after it began
  /// connecting, answered or not.
  CloseSoon,
  /// Asks for the client folder's poster (ClientPosterBytes) on a kept connection through a 4 KiB
  /// receive buffer and never reads: its system cannot acknowledge the whole answer.
  FetchUnread,
  /// Asks /api/health once, reads the answer and keeps the connection, silent.
  IdleKept,
  /// Asks /api/health once, reads the answer, then sends a byte of a next head every 50 ms: a head
  /// that never ends, its last field growing.
  TrickleHead,
  /// Sends a map report's head declaring 32,768 bytes, then its body 100 bytes every 0.3 s: 333
  /// bytes a second, above the bridge's minimum body rate of 240.
  TrickleBody,
};

/// Clients that each do `Does` on one connection, one for each entry of `From`.
struct Crowd {
  Act Does = Act::IdleKept;
  std::vector<std::string> From;
};

/// The `count` IPv6 addresses fd00::`block`:1, fd00::`block`:2, … of the local network, a block
/// for each crowd so that no two share an address.
std::vector<std::string> Ipv6Block(int block, int count) {
  std::vector<std::string> from;
  for (int i = 0; i < count; ++i) from.push_back(Printed("fd00::%x:%x", block, i + 1));
  return from;
}

/// A crowd's clients (see Act), each connecting to its own address (the local network's door), on
/// a thread of their own until Stop: how often they connected, what they were answered, and what
/// each was doing when the bridge ended its connection.
class CrowdClients {
 public:
  CrowdClients(std::uint16_t port, Crowd crowd)
      : port_(port),
        crowd_(std::move(crowd)),
        thread_([this](std::stop_token stop) { Run(stop); }) {}

  void Stop() { thread_.Stop(); }
  void Print() const {
    std::set<std::string> addresses(crowd_.From.begin(), crowd_.From.end());
    std::printf(
        "  flood, %s: %zu clients from %zu address%s; connected %d times in %.0f s (%.0f "
        "a second), %d could not",
        What(), crowd_.From.size(), addresses.size(), addresses.size() == 1 ? "" : "es", opened_,
        thread_.Seconds(), opened_ / thread_.Seconds(), failed_);
    std::printf("; answers:");
    for (const auto& [status, count] : answers_) std::printf(" %s x%d;", status.c_str(), count);
    if (answers_.empty()) std::printf(" none;");
    if (crowd_.Does == Act::CloseSoon) {
      std::printf(
          " closed by themselves: %d, %.0f ms after connecting on average (%d of them "
          "answered first);",
          closedByClient_, closedByClient_ > 0 ? closedAfterMs_ / closedByClient_ : 0.0,
          answeredBeforeClose_);
    }
    std::printf(" ended by the bridge:");
    for (const auto& [how, count] : ended_) std::printf(" %s x%d;", how.c_str(), count);
    if (ended_.empty()) std::printf(" none;");
    std::printf("\n");
  }

 private:
  /// Where a client's connection stands.
  enum class Stage { Connecting, Asking, Unread, Idle, NextHead, Body };

  struct Client {
    int Fd = -1;
    Clock::time_point Opened;
    Stage At = Stage::Connecting;
    std::string Out;           ///< still to be sent
    std::string In;            ///< read, not yet a whole answer
    std::size_t Trickled = 0;  ///< bytes of the next head sent
    /// When it next sends a piece of its head or body, or, closing soon, closes.
    Clock::time_point Next;
    bool Answered = false;
  };

  static constexpr int UnreadReceiveBuffer = 4096;
  static constexpr auto HeadByteEvery = 50ms;
  static constexpr auto BodyPieceEvery = 300ms;
  static constexpr std::size_t BodyPieceBytes = 100;

  const char* What() const {
    switch (crowd_.Does) {
      case Act::CloseSoon:
        return "asking /api/health, closed by the client 5-20 ms after connecting";
      case Act::FetchUnread:
        return "fetching the poster through a 4 KiB receive buffer, reading nothing";
      case Act::IdleKept:
        return "idle on a kept connection after one answer";
      case Act::TrickleHead:
        return "a byte of a next head every 50 ms after one answer";
      case Act::TrickleBody:
        return "a report body at 333 B/s";
    }
    return "";
  }

  static const char* Doing(Stage stage) {
    switch (stage) {
      case Stage::Connecting:
        return "before it connected";
      case Stage::Asking:
        return "awaiting its answer";
      case Stage::Unread:
        return "holding its unread answer";
      case Stage::Idle:
        return "idle after its answer";
      case Stage::NextHead:
        return "trickling a next head";
      case Stage::Body:
        return "trickling its body";
    }
    return "";
  }

  void Open(Client& client, const std::string& from, Clock::time_point now, std::mt19937& random) {
    client = Client{};
    client.Fd = ConnectFrom(port_, from, Door::OwnAddress,
                            crowd_.Does == Act::FetchUnread ? UnreadReceiveBuffer : 0);
    if (client.Fd < 0) {
      ++failed_;
      return;
    }
    ++opened_;
    client.Opened = now;
    const std::string health = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    client.Out = crowd_.Does == Act::FetchUnread
                     ? "GET /poster.jpg HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                 : crowd_.Does == Act::TrickleBody ? BodyOpening("/api/benchmarks/map", 32768)
                                                   : health;
    std::uniform_int_distribution<int> soon(5, 20);
    client.Next =
        crowd_.Does == Act::CloseSoon ? now + std::chrono::milliseconds(soon(random)) : now;
  }

  void End(Client& client) {
    ++ended_[Doing(client.At)];
    ::close(client.Fd);
    client.Fd = -1;
  }

  short Events(const Client& client, Clock::time_point now) const {
    short events = POLLRDHUP;
    // An unread answer's client watches for the end alone.
    if (crowd_.Does != Act::FetchUnread) events |= POLLIN;
    const bool due =
        (client.At == Stage::NextHead || client.At == Stage::Body) && now >= client.Next;
    if (client.At == Stage::Connecting || !client.Out.empty() || due) events |= POLLOUT;
    return events;
  }

  /// Reads what came and sends what is due on `client`, whose poll gave `events`.
  void Step(Client& client, short events, Clock::time_point now) {
    if ((events & POLLIN) != 0) {
      char chunk[4096];
      ssize_t got = 0;
      while ((got = ::recv(client.Fd, chunk, sizeof chunk, MSG_DONTWAIT)) > 0) {
        client.In.append(chunk, static_cast<std::size_t>(got));
      }
      while (const auto whole = AnswerLength(client.In)) {
        ++answers_[StatusLine(client.In).substr(9)];
        client.In.erase(0, whole);
        if (client.At != Stage::Asking) continue;
        client.Answered = true;
        if (crowd_.Does != Act::TrickleHead) {
          client.At = Stage::Idle;
          continue;
        }
        client.At = Stage::NextHead;
        client.Next = now + HeadByteEvery;
      }
      if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return End(client);
    } else if ((events & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
      return End(client);
    }
    if ((events & POLLOUT) == 0) return;
    if (!client.Out.empty()) {
      const auto sent =
          ::send(client.Fd, client.Out.data(), client.Out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent > 0) client.Out.erase(0, static_cast<std::size_t>(sent));
      if (!client.Out.empty() || client.At != Stage::Connecting) return;
      client.At = crowd_.Does == Act::FetchUnread   ? Stage::Unread
                  : crowd_.Does == Act::TrickleBody ? Stage::Body
                                                    : Stage::Asking;
      if (client.At == Stage::Body) client.Next = now + BodyPieceEvery;
      return;
    }
    // Once its opening is out, only a trickling head or body has more to send, when due.
    if (now < client.Next) return;
    if (client.At == Stage::NextHead) {
      static const std::string head = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Wait: ";
      const char byte = client.Trickled < head.size() ? head[client.Trickled] : 'w';
      if (Send(client.Fd, std::string_view(&byte, 1))) {
        ++client.Trickled;
        client.Next += HeadByteEvery;
      }
    } else if (client.At == Stage::Body) {
      if (Send(client.Fd, std::string(BodyPieceBytes, ' '))) client.Next += BodyPieceEvery;
    }
  }

  void Run(std::stop_token stop) {
    std::mt19937 random(13);
    std::vector<Client> clients(crowd_.From.size());
    std::vector<pollfd> waits(clients.size());
    // Closing soon needs the millisecond; the rest keep their pace within 5 ms.
    const int tickMs = crowd_.Does == Act::CloseSoon ? 1 : 5;
    while (!stop.stop_requested()) {
      auto now = Clock::now();
      for (std::size_t i = 0; i < clients.size(); ++i) {
        auto& client = clients[i];
        if (client.Fd >= 0 && crowd_.Does == Act::CloseSoon && now >= client.Next) {
          ++closedByClient_;
          closedAfterMs_ += std::chrono::duration<double, std::milli>(now - client.Opened).count();
          answeredBeforeClose_ += client.Answered ? 1 : 0;
          ::close(client.Fd);
          client.Fd = -1;
        }
        if (client.Fd < 0) Open(client, crowd_.From[i], now, random);
        waits[i] = {client.Fd, Events(client, now), 0};
      }
      ::poll(waits.data(), waits.size(), tickMs);
      now = Clock::now();
      for (std::size_t i = 0; i < clients.size(); ++i) {
        if (clients[i].Fd >= 0 && waits[i].revents != 0) Step(clients[i], waits[i].revents, now);
      }
    }
    for (const auto& client : clients) {
      if (client.Fd >= 0) ::close(client.Fd);
    }
  }

  const std::uint16_t port_;
  const Crowd crowd_;
  // Written by the thread, read once it has stopped.
  int opened_ = 0;
  int failed_ = 0;
  int closedByClient_ = 0;
  int answeredBeforeClose_ = 0;
  double closedAfterMs_ = 0;  ///< summed over the connections the clients closed
  std::map<std::string, int> answers_;
  std::map<std::string, int> ended_;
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
  /// IPv6 addresses (fd00::1, …) keeping AskersEach keep-alive connections each, asking every
  /// AskEvery on each, their first asks spread over AskFirstWithin (AskEvery when none).
  int Askers = 0;
  int AskersEach = 1;
  Clock::duration AskEvery = 5s;
  std::optional<Clock::duration> AskFirstWithin = {};
  /// What the askers do once the bridge ended a connection.
  Reopen AskersReopen = Reopen::AtOnce;
  /// A LAN newcomer asks /api/health on a fresh connection every 250 ms (see newcomers).
  bool Newcomer = false;
  /// Crowds of clients of the local network, each doing what its Act says.
  std::vector<Crowd> Crowds = {};
  /// The measured hosts begin a second before the floods, so that their first report and
  /// download are under way when the floods come (else they are newcomers beside them).
  bool MeasuredFirst = false;
  /// The measured hosts' series at once: ReportFrom's reports, each series one report after
  /// another, and FetchFrom's downloads, each series on a connection of its own, which read
  /// FetchBytesPerSecond in all.
  int ReportsAtOnce = 1;
  int FetchesAtOnce = 1;
  /// The window's length in seconds, unless --seconds gives it.
  int Seconds = 12;

  std::vector<std::string> AskersFrom() const {
    std::vector<std::string> from;
    for (const auto& address : LanAddresses(Askers, true)) {
      from.insert(from.end(), AskersEach, address);
    }
    return from;
  }
  int ClientsInCrowds() const {
    int count = 0;
    for (const auto& crowd : Crowds) count += static_cast<int>(crowd.From.size());
    return count;
  }
  /// Whether some of its clients leave from IPv6 addresses: the bridge then listens on [::].
  bool Ipv6() const {
    return Askers > 0 || std::any_of(Crowds.begin(), Crowds.end(), [](const Crowd& crowd) {
             return !crowd.From.empty() && crowd.From.front().find(':') != std::string::npos;
           });
  }
};

/// The client folder's video fetched from one LAN address, one fetch after another (the next as
/// soon as the last ended), each read at `bytesPerSecond` through a small receive buffer.
/// Kept alive, the next fetch asks on the last one's connection when that one ended whole and the
/// bridge has not closed it since; else on a new connection.
class FetchSeries {
 public:
  FetchSeries(std::uint16_t port, const char* from, bool keepAlive, double bytesPerSecond)
      : port_(port), from_(from), keepAlive_(keepAlive), bytesPerSecond_(bytesPerSecond) {}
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
    if (Going()) ReadPaced(fetches_.back(), bytesPerSecond_);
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
  bool FirstWhole() const { return !fetches_.empty() && fetches_.front().Whole(); }
  const std::vector<SlowFetch>& Fetches() const { return fetches_; }
  void PrintEach(const char* what) const {
    for (std::size_t i = 0; i < fetches_.size(); ++i) {
      const auto& fetch = fetches_[i];
      std::printf(
          "  %s %zu (begun at %.1f s, %s connection): %s; %zu body bytes, %s, %s after "
          "%.1f s\n",
          what, i + 1, begun_[i], reused_[i] ? "kept" : "new",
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
    fetch.Port = LocalPort(fetch.Fd);
    const std::string request = std::string("GET /flight.mp4 HTTP/1.1\r\nHost: 127.0.0.1\r\n") +
                                (keepAlive_ ? "" : "Connection: close\r\n") + "\r\n";
    if (fetch.Fd < 0 || !Send(fetch.Fd, request)) {
      // A connect its system gave up on waited on a full queue first, SYN after SYN.
      fetch.Ending = fetch.Fd < 0 ? "could not connect" : "could not ask";
      fetch.Seconds = std::chrono::duration<double>(Clock::now() - now).count();
    }
    fetches_.push_back(std::move(fetch));
    begun_.push_back(std::chrono::duration<double>(now - start_).count());
    reused_.push_back(reused);
  }

  const std::uint16_t port_;
  const char* const from_;
  const bool keepAlive_;
  const double bytesPerSecond_;
  Clock::time_point start_;
  std::vector<SlowFetch> fetches_;
  std::vector<double> begun_;  ///< each fetch's start, in seconds from the first
  std::vector<bool> reused_;   ///< each fetch asked on the last one's connection
};

/// Series of one measured host side by side (its reports, or its downloads on connections of their
/// own), each stepped in turn and their figures taken together.
template <typename Series>
class SideBySide {
 public:
  /// `count` series, each made of `made`.
  template <typename... Made>
  explicit SideBySide(int count, const Made&... made) {
    for (int i = 0; i < count; ++i) series_.emplace_back(made...);
  }

  void Step(bool beginning = true) {
    for (auto& series : series_) series.Step(beginning);
  }
  bool Going() const {
    return std::any_of(series_.begin(), series_.end(),
                       [](const Series& series) { return series.Going(); });
  }
  /// The sum of `figure` over the series.
  template <typename Figure>
  int Sum(Figure figure) const {
    int sum = 0;
    for (const auto& series : series_) sum += static_cast<int>(std::invoke(figure, series));
    return sum;
  }
  /// Whether `figure` holds for every series.
  template <typename Figure>
  bool All(Figure figure) const {
    return std::all_of(series_.begin(), series_.end(),
                       [&](const Series& series) { return std::invoke(figure, series); });
  }
  /// Each series' lines, as `what` alone or, of several, with the series' number.
  void PrintEach(const char* what) const {
    std::size_t number = 0;
    for (const auto& series : series_) {
      ++number;
      series.PrintEach(Named(what, number).c_str());
    }
  }
  std::list<Series>& Each() { return series_; }
  const std::list<Series>& Each() const { return series_; }
  /// How `what` of the series numbered `number` (from 1) is named, as PrintEach names it.
  std::string Named(const char* what, std::size_t number) const {
    return series_.size() == 1 ? std::string(what)
                               : Printed("%s [%zu of %zu]", what, number, series_.size());
  }

 private:
  std::list<Series> series_;  ///< a list, as a series is neither copied nor moved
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

/// Why the bridge ended each connection of the measured hosts, as its log names them (it follows
/// those hosts' addresses: FollowedHosts), by address and port.
class BridgeEnds {
 public:
  /// The measured hosts, whose connections' ends the bridge is asked to log.
  static std::string FollowedHosts() {
    return Printed("%s;%s;%s", ReportFrom, FetchFrom, NewcomerFrom);
  }

  /// Reads the lines of the bridge's log in `dataDir`.
  explicit BridgeEnds(const fs::path& dataDir) {
    std::error_code error;
    for (fs::directory_iterator entry(dataDir / "logs", error);
         !error && entry != fs::directory_iterator(); entry.increment(error)) {
      std::ifstream log(entry->path());
      for (std::string line; std::getline(log, line);) {
        if (line.ends_with('\r')) line.pop_back();
        // "Connection 127.0.0.4 port 40312 ended 152 ms after its accept, while …: why"
        const auto at = line.find(": Connection ");
        if (at == std::string::npos) continue;
        const auto address = at + 13;
        const auto port = line.find(" port ", address);
        const auto ended = line.find(" ended ", port);
        if (port == std::string::npos || ended == std::string::npos) continue;
        ends_[{line.substr(address, port - address), line.substr(port + 6, ended - port - 6)}] =
            line.substr(ended + 7);
      }
    }
  }

  /// What the bridge said of the connection from `address` that left from `port`.
  std::string Of(const std::string& address, std::uint16_t port) const {
    const auto end = ends_.find({address, std::to_string(port)});
    if (end == ends_.end()) {
      return "the bridge logged no end of it (never accepted, still open, or an older bridge)";
    }
    return "the bridge: ended " + end->second;
  }

  /// How many of each host's connections ended for each cause (what they were doing and why).
  std::map<std::string, std::map<std::string, int>> Causes() const {
    std::map<std::string, std::map<std::string, int>> causes;
    for (const auto& [connection, end] : ends_) {
      const auto doing = end.find("while ");
      const auto status = end.find("; its last answer");
      // A handshake that ended late (its SYN-ACK sent again) is told apart.
      const bool late = end.find("SYN-ACK") != std::string::npos;
      ++causes[connection.first]
              [(late ? "handshake late, " : "") +
               (doing == std::string::npos ? end : end.substr(doing, status - doing))];
    }
    return causes;
  }

 private:
  std::map<std::pair<std::string, std::string>, std::string> ends_;
};

/// For each measured connection that was cut or had no answer, why the bridge ended it.
void PrintBridgeEnds(const fs::path& dataDir, const SideBySide<UploadSeries>& reports,
                     const SideBySide<FetchSeries>& fetches, const ProbeFigures& newcomer) {
  const BridgeEnds ends(dataDir);
  for (const auto& [host, causes] : ends.Causes()) {
    std::printf("  the bridge ended %s's connections:", host.c_str());
    for (const auto& [cause, count] : causes) std::printf(" %s x%d;", cause.c_str(), count);
    std::printf("\n");
  }
  std::size_t number = 0;
  for (const auto& series : reports.Each()) {
    const auto named = reports.Named("report", ++number);
    const auto& uploads = series.Uploads();
    for (std::size_t i = 0; i < uploads.size(); ++i) {
      const auto& upload = uploads[i];
      if (upload.ReadAndAnswered() && upload.Status().starts_with("HTTP/1.1 2")) continue;
      if (upload.Port() == 0) continue;
      std::printf("  %s %zu, port %u: %s; %s\n", named.c_str(), i + 1, upload.Port(),
                  ends.Of(ReportFrom, upload.Port()).c_str(), upload.Wire().c_str());
    }
  }
  number = 0;
  for (const auto& series : fetches.Each()) {
    const auto named = fetches.Named("fetch", ++number);
    const auto& fetched = series.Fetches();
    for (std::size_t i = 0; i < fetched.size(); ++i) {
      if (fetched[i].Whole() || fetched[i].Port == 0) continue;
      std::printf("  %s %zu, port %u: %s\n", named.c_str(), i + 1, fetched[i].Port,
                  ends.Of(FetchFrom, fetched[i].Port).c_str());
    }
  }
  for (const auto port : newcomer.UnansweredPorts) {
    if (port == 0) continue;
    std::printf("  newcomer with no answer, port %u: %s\n", port,
                ends.Of(NewcomerFrom, port).c_str());
  }
}

/// What one run measured.
struct RunFigures {
  std::size_t Reports = 0;
  int ReportsWhole = 0;
  std::size_t Fetches = 0;
  int FetchesWhole = 0;
  ProbeFigures Newcomer;
  /// The bridge's processor time over the window, and the window's length, in seconds.
  double CpuSeconds = 0;
  double WindowSeconds = 0;

  /// The first report read whole and answered 2xx, the first download whole: with
  /// Mix::MeasuredFirst, those under way when the floods came.
  bool FirstReportWhole = false;
  bool FirstFetchWhole = false;

  bool ReportsMet() const { return Reports > 0 && ReportsWhole == static_cast<int>(Reports); }
  bool FetchesMet() const { return Fetches > 0 && FetchesWhole == static_cast<int>(Fetches); }
};

/// One run of `mix` on a fresh bridge with its data in `dataDir` and the client folder `client`.
RunFigures ShareRun(const Options& options, const fs::path& dataDir, const fs::path& client,
                    const Mix& mix) {
  const bool ipv6 = mix.Ipv6();
  const auto [listenerPort, wildcard] = WildcardListener(ipv6);
  const std::uint16_t port = listenerPort;
  BridgeProcess bridge(
      options.Bridge, port, dataDir, mix.Limit, options.BridgeCpu, wildcard,
      {"--ClientRoot", client.string(), "--Logging:Connections", BridgeEnds::FollowedHosts()});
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
  const std::function<PacedUpload()> report = [port] {
    return PacedUpload::Report(port, ReportFrom, 30000, 1000, 300ms, ReportFrom);
  };
  SideBySide<UploadSeries> reports(mix.ReportsAtOnce, report, std::optional<Clock::duration>());
  SideBySide<FetchSeries> fetches(mix.FetchesAtOnce, port, FetchFrom, !options.FetchClose,
                                  FetchBytesPerSecond / mix.FetchesAtOnce);
  // The downloads have a thread of their own, so that a report's connect, which waits while the
  // bridge's accept queue is full, never keeps a download from being read.
  enum class Fetching { Not, Beginning, Ending };
  std::atomic<Fetching> fetching = Fetching::Not;
  std::atomic<bool> fetchGoing = false;
  std::jthread fetchThread([&](std::stop_token ending) {
    while (!ending.stop_requested()) {
      const auto now = fetching.load();
      if (now != Fetching::Not) fetches.Step(now == Fetching::Beginning);
      fetchGoing = fetches.Going();
      std::this_thread::sleep_for(1ms);
    }
  });
  const auto stopFetching = [&] {
    fetchThread.request_stop();
    if (fetchThread.joinable()) fetchThread.join();
  };
  if (mix.MeasuredFirst) {
    fetching = Fetching::Beginning;
    for (const auto lead = Clock::now() + 1s; Clock::now() < lead;) {
      reports.Step();
      std::this_thread::sleep_for(1ms);
    }
    fetching = Fetching::Ending;
  }
  // Stepped while the floods build up: what is under way then goes on.
  const auto stepMeasured = [&](Clock::duration span) {
    for (const auto until = Clock::now() + span; Clock::now() < until;) {
      if (mix.MeasuredFirst) reports.Step(false);
      std::this_thread::sleep_for(1ms);
    }
  };
  auto silent = TrickledBodies::Silent(
      port, std::vector<std::string>(static_cast<std::size_t>(mix.Silent), mix.SilentFrom),
      Door::OwnAddress);
  KeepAliveAskers askers(port, mix.AskersFrom(), mix.AskEvery, Door::OwnAddress, mix.AskersReopen,
                         mix.AskFirstWithin);
  std::list<CrowdClients> crowds;
  for (const auto& crowd : mix.Crowds) crowds.emplace_back(port, crowd);
  stepMeasured(2s);

  QueueWatch queue(port);
  std::atomic<bool> stopProbes = false;
  std::atomic<bool> probed = false;
  ProbeFigures newcomer;
  std::jthread probing;
  if (mix.Newcomer) {
    probing = std::jthread([&] {
      newcomer = Probe(port, stopProbes, NewcomerFrom, NewcomerFrom);
      probed = true;
    });
  }
  const int seconds = options.SecondsSet ? options.Seconds : mix.Seconds;
  const double cpuBefore = CpuSeconds(bridge.Pid());
  const auto windowStart = Clock::now();
  const auto end = windowStart + std::chrono::seconds(seconds);
  fetching = Fetching::Beginning;
  while (Clock::now() < end) {
    reports.Step();
    std::this_thread::sleep_for(1ms);
  }
  fetching = Fetching::Ending;
  const double cpuWindow = CpuSeconds(bridge.Pid()) - cpuBefore;
  // A step can outlast the window: a report's connect waits while the bridge's queue is full.
  const double windowSeconds = std::chrono::duration<double>(Clock::now() - windowStart).count();
  stopProbes = true;
  // The newcomer's last connect may wait for seconds on a full queue: the reports keep their pace
  // meanwhile.
  while (probing.joinable() && !probed) {
    reports.Step(false);
    std::this_thread::sleep_for(1ms);
  }
  if (probing.joinable()) probing.join();
  // What began in the window runs to its end, the flood going on meanwhile.
  const auto giveUp = Clock::now() + 60s;
  while ((reports.Going() || fetchGoing) && Clock::now() < giveUp) {
    reports.Step(false);
    std::this_thread::sleep_for(1ms);
  }
  stopFetching();
  for (auto& series : fetches.Each()) series.GiveUp("no end within 60 s of the window's");
  queue.Stop();
  silent.Stop();
  askers.Stop();
  for (auto& crowd : crowds) crowd.Stop();
  seats.Stop();

  reports.PrintEach("30 kB report from 127.0.0.4");
  fetches.PrintEach("fetch");
  if (mix.Newcomer) {
    Print(Printed("newcomer %s's /api/health", NewcomerFrom).c_str(), newcomer);
    std::printf(
        "  newcomer: median %.3f s, p90 %.3f s, p99 %.3f s, %d of %d with no 200 within 5 s\n",
        newcomer.P50Ms / 1000, newcomer.P90Ms / 1000, newcomer.P99Ms / 1000,
        newcomer.Sent - newcomer.Answered, newcomer.Sent);
  }
  if (mix.Seats > 0) {
    std::printf("  seats of %s the bridge closed: %d of %d\n", SeatsFrom, seats.Closed("seat"),
                opened);
  }
  if (mix.Silent > 0) silent.Print(Printed("  silent connections from %s", mix.SilentFrom).c_str());
  if (mix.Askers > 0) askers.Print("  keep-alive clients of fd00::/64");
  for (const auto& crowd : crowds) crowd.Print();
  queue.Print();
  PrintWarnings(dataDir);
  PrintBridgeEnds(dataDir, reports, fetches, newcomer);

  RunFigures figures;
  figures.Reports = static_cast<std::size_t>(reports.Sum(&UploadSeries::Begun));
  figures.ReportsWhole = reports.Sum(&UploadSeries::WholeAndAnswered2xx);
  figures.Fetches = static_cast<std::size_t>(fetches.Sum(&FetchSeries::Count));
  figures.FetchesWhole = fetches.Sum(&FetchSeries::Whole);
  figures.FirstReportWhole = reports.All(&UploadSeries::FirstWholeAndAnswered2xx);
  figures.FirstFetchWhole = fetches.All(&FetchSeries::FirstWhole);
  figures.Newcomer = newcomer;
  figures.CpuSeconds = cpuWindow;
  figures.WindowSeconds = windowSeconds;
  std::printf(
      "  the bridge's processor time over the window (%.1f s, %d asked): %.2f s (%.2f of a "
      "core)\n",
      windowSeconds, seconds, cpuWindow, cpuWindow / windowSeconds);
  std::printf("  reports read whole and answered 2xx: %d of %zu; downloads whole: %d of %zu\n",
              figures.ReportsWhole, figures.Reports, figures.FetchesWhole, figures.Fetches);
  return figures;
}

/// `mix` --runs times, each on a fresh bridge with a data folder of its own: every run's figures.
std::vector<RunFigures> ShareRuns(const Options& options, const fs::path& dataDir, Mix mix) {
  if (options.LimitSet) mix.Limit = options.Limit;
  RaiseOwnDescriptorLimit(static_cast<rlim_t>(mix.Seats + mix.Silent + mix.Askers * mix.AskersEach +
                                              mix.ClientsInCrowds()) +
                          256);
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

/// The reports and downloads of `runs` taken together: in how many runs every one was whole, and
/// how many of all were.
struct SharesTally {
  explicit SharesTally(const std::vector<RunFigures>& runs) : Runs(runs.size()) {
    for (const auto& run : runs) {
      ReportsMet += run.ReportsMet() ? 1 : 0;
      FetchesMet += run.FetchesMet() ? 1 : 0;
      Reports += run.Reports;
      Fetches += run.Fetches;
      ReportsWhole += run.ReportsWhole;
      FetchesWhole += run.FetchesWhole;
    }
  }
  std::string ReportsLine() const {
    return Printed("in %d of %zu runs (%d of %zu reports)", ReportsMet, Runs, ReportsWhole,
                   Reports);
  }
  std::string FetchesLine() const {
    return Printed("in %d of %zu runs (%d of %zu downloads)", FetchesMet, Runs, FetchesWhole,
                   Fetches);
  }

  std::size_t Runs = 0;
  int ReportsMet = 0;
  int FetchesMet = 0;
  std::size_t Reports = 0;
  std::size_t Fetches = 0;
  int ReportsWhole = 0;
  int FetchesWhole = 0;
};

/// The goals of the reports and downloads over `runs`: the reports answered in `reportRuns` of
/// them at least, the downloads whole in `fetchRuns`.
void JudgeShares(const std::vector<RunFigures>& runs, int reportRuns, int fetchRuns) {
  const SharesTally tally(runs);
  Goal("every report read whole and answered 2xx", tally.ReportsMet >= reportRuns,
       tally.ReportsLine());
  Goal("every download whole", tally.FetchesMet >= fetchRuns, tally.FetchesLine());
}

/// The entry of --flood among `floods` (`first` when none is given).
template <typename FloodPlan>
const FloodPlan& Chosen(const Options& options, const std::map<std::string, FloodPlan>& floods,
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
  struct FloodPlan {
    Mix Held;
    /// f10f588's median beside this flood here, the newcomer's reference.
    double ReferenceMedianMs;
  };
  const std::map<std::string, FloodPlan> floods = {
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
  const FloodPlan& flood = Chosen(options, floods, "a");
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

/// Each run's newcomer and the bridge's processor time over its window, which the goals compare
/// between builds; with `medianWithinS`, the goal of the newcomer's median within that many
/// seconds in every run.
void JudgeNewcomer(const std::vector<RunFigures>& runs, std::optional<double> medianWithinS) {
  std::string waits;
  std::string cpu;
  int within = 0;
  for (const auto& run : runs) {
    waits += Printed("%s%.3f/%.3f/%.3f", waits.empty() ? "" : ", ", run.Newcomer.P50Ms / 1000,
                     run.Newcomer.P90Ms / 1000, run.Newcomer.P99Ms / 1000);
    cpu += Printed("%s%.2f s (%.2f of a core)", cpu.empty() ? "" : ", ", run.CpuSeconds,
                   run.CpuSeconds / run.WindowSeconds);
    within +=
        medianWithinS && run.Newcomer.Answered > 0 && run.Newcomer.P50Ms <= *medianWithinS * 1000
            ? 1
            : 0;
  }
  std::printf("  newcomer's median/p90/p99 in each run: %s s\n", waits.c_str());
  std::printf("  the bridge's processor time over each run's window: %s\n", cpu.c_str());
  if (medianWithinS) {
    Goal(Printed("newcomer's median within %.1f s", *medianWithinS).c_str(),
         within == static_cast<int>(runs.size()),
         Printed("in %d of %zu runs", within, runs.size()));
  }
}

// ask-at-once: clients that reopen and ask at once. The keep-alive askers of seat-skew and alike
// open a connection the bridge ended again at once and ask on it at once, as an HTTP client with
// a request waiting does. --flood picks the flood, beside the measured hosts and a newcomer as
// newcomers' (see the top of the file):
//   seats-256 (default)  at a descriptor limit of 256, 127.0.0.2 holds 150 seats and 60 IPv6
//                        addresses (fd00::1-3c) keep one connection each, asking /api/health
//                        every 5 s (seat-skew a's flood).
//   seats-1024           at 1,024, 890 seats and 120 such addresses (fd00::1-78): seat-skew c's.
//   alike                at 256, 300 such addresses (fd00::1-12c) asking every 0.2 s: alike's.
// Run it with --busy: the bridge then shares its core as beside a simulator. Goals: every report
// answered and every download whole in every run (alike: the downloads in 9 of 10 runs or
// better); the newcomer's median within 0.5 s in every run.
void AskAtOnce(const Options& options, std::uint16_t, const fs::path& dataDir) {
  struct FloodPlan {
    Mix Held;
    /// The downloads are judged over 9 of 10 runs, as under alike.
    bool NineOfTen = false;
  };
  const std::map<std::string, FloodPlan> floods = {
      {"seats-256",
       {{.Limit = 256,
         .Seats = 150,
         .Askers = 60,
         .AskersReopen = Reopen::AtOnceAsking,
         .Newcomer = true}}},
      {"seats-1024",
       {{.Limit = 1024,
         .Seats = 890,
         .Askers = 120,
         .AskersReopen = Reopen::AtOnceAsking,
         .Newcomer = true}}},
      {"alike",
       {{.Limit = 256,
         .Askers = 300,
         .AskEvery = 200ms,
         .AskersReopen = Reopen::AtOnceAsking,
         .Newcomer = true},
        true}},
  };
  const FloodPlan& flood = Chosen(options, floods, "seats-256");
  const auto runs = ShareRuns(options, dataDir, flood.Held);
  JudgeNewcomer(runs, 0.5);
  JudgeShares(runs, options.Runs, flood.NineOfTen ? (options.Runs * 9 + 9) / 10 : options.Runs);
}

// self-closing: a flood that closes its own connections within milliseconds. At 256, 600 clients
// each ask /api/health as soon as they are connected and close the connection 5-20 ms after they
// began connecting, answered or not, the next opened at once; beside the measured hosts and a
// newcomer as newcomers' (see the top of the file). --flood: one-address (the default), all 600
// from 127.0.0.3; 20-addresses, 30 each from 127.0.1.1-20. The 600 are two crowds of 300, a thread
// each, so that the bench keeps their pace (each crowd prints how long its connections lived).
// Goals: every report answered and every download whole in every run; the newcomer's median
// within 0.5 s in every run.
void SelfClosing(const Options& options, std::uint16_t, const fs::path& dataDir) {
  const auto halves = [](const std::vector<std::string>& hosts) {
    std::vector<std::string> from;
    for (std::size_t i = 0; i < 300; ++i) from.push_back(hosts[i % hosts.size()]);
    return std::vector<Crowd>{{Act::CloseSoon, from}, {Act::CloseSoon, from}};
  };
  const std::map<std::string, Mix> mixes = {
      {"one-address", {.Limit = 256, .Newcomer = true, .Crowds = halves({OtherFrom})}},
      {"20-addresses", {.Limit = 256, .Newcomer = true, .Crowds = halves(LanAddresses(20))}},
  };
  const auto runs = ShareRuns(options, dataDir, Chosen(options, mixes, "one-address"));
  JudgeNewcomer(runs, 0.5);
  JudgeShares(runs, options.Runs, options.Runs);
}

// unread-answers: answers nobody reads. IPv6 addresses each ask for the client folder's 8 KiB
// poster on a kept connection through a 4 KiB receive buffer and never read it, so that their
// system cannot acknowledge the whole answer; one the bridge ends is opened again at once and
// asks again. Beside the measured hosts and a newcomer as newcomers' (see the top of the file).
// --flood picks the flood:
//   300-ipv6 (default)  at 256, 300 such addresses (fd00::1:1-12c).
//   40-beside-seats     at 256, 40 such addresses (fd00::1:1-28) beside 200 seats asked for by
//                       127.0.0.2 (the slots take about 160).
// Goals: every report answered and every download whole in every run; the newcomer's median
// within 0.5 s in every run.
void UnreadAnswers(const Options& options, std::uint16_t, const fs::path& dataDir) {
  const std::map<std::string, Mix> mixes = {
      {"300-ipv6",
       {.Limit = 256, .Newcomer = true, .Crowds = {{Act::FetchUnread, Ipv6Block(1, 300)}}}},
      {"40-beside-seats",
       {.Limit = 256,
        .Seats = 200,
        .Newcomer = true,
        .Crowds = {{Act::FetchUnread, Ipv6Block(1, 40)}}}},
  };
  const auto runs = ShareRuns(options, dataDir, Chosen(options, mixes, "300-ipv6"));
  JudgeNewcomer(runs, 0.5);
  JudgeShares(runs, options.Runs, options.Runs);
}

// head-trickle: a newcomer behind a mix. At 256, 100 IPv6 addresses (fd00::1:1-64) each ask
// /api/health once and idle on the kept connection, and 200 more (fd00::2:1-c8) each ask once and
// then send a byte of a next head every 50 ms, a head that never ends; each is opened again, and
// asks once again, when the bridge ends it. Beside the measured hosts and a newcomer as
// newcomers' (see the top of the file). Goals: every report answered and every download whole in
// every run; the newcomer's median within 0.5 s, and its p99 no worse than 544c8f7's beside the
// same flood (ReferenceP99Ms, the most it was first recorded with here; docs/benchmarks.md sets
// the builds' own runs beside it), in every run.
void HeadTrickle(const Options& options, std::uint16_t, const fs::path& dataDir) {
  constexpr double ReferenceP99Ms = 80;
  const auto runs = ShareRuns(
      options, dataDir,
      {.Limit = 256,
       .Newcomer = true,
       .Crowds = {{Act::IdleKept, Ipv6Block(1, 100)}, {Act::TrickleHead, Ipv6Block(2, 200)}}});
  JudgeNewcomer(runs, 0.5);
  int within = 0;
  for (const auto& run : runs) {
    within += run.Newcomer.Answered > 0 && run.Newcomer.P99Ms <= ReferenceP99Ms ? 1 : 0;
  }
  Goal(Printed("newcomer's p99 within %.3f s (544c8f7's)", ReferenceP99Ms / 1000).c_str(),
       within == static_cast<int>(runs.size()), Printed("in %d of %zu runs", within, runs.size()));
  JudgeShares(runs, options.Runs, options.Runs);
}

// sybil-trickle: a host of many addresses whose every connection progresses. At 256, 300 IPv6
// addresses (fd00::1:1-12c) each send a map report's head declaring 32,768 bytes and then its
// body at 333 B/s (100 bytes every 0.3 s, above the bridge's minimum body rate of 240), each
// opened again when the bridge ends it; beside a newcomer as newcomers' and the measured hosts
// (see the top of the file), which begin a second before the flood. Goals: the report and the
// download under way when the flood came answered and whole, in every run: what progresses is
// never cut. Such a host makes later reports, downloads and newcomers wait for room: their waits
// are printed, not judged.
void SybilTrickle(const Options& options, std::uint16_t, const fs::path& dataDir) {
  const auto runs = ShareRuns(options, dataDir,
                              {.Limit = 256,
                               .Newcomer = true,
                               .Crowds = {{Act::TrickleBody, Ipv6Block(1, 300)}},
                               .MeasuredFirst = true});
  JudgeNewcomer(runs, std::nullopt);
  int reports = 0;
  int fetches = 0;
  for (const auto& run : runs) {
    reports += run.FirstReportWhole ? 1 : 0;
    fetches += run.FirstFetchWhole ? 1 : 0;
  }
  const auto total = static_cast<int>(runs.size());
  Goal("the report under way when the flood came answered 2xx", reports == total,
       Printed("in %d of %d runs", reports, total));
  Goal("the download under way when the flood came whole", fetches == total,
       Printed("in %d of %d runs", fetches, total));
}

// several-at-once: a host that fetches several files at once, as a browser loading a page does,
// beside others' connections that idle. 127.0.0.11 fetches the video on --fetches (6) connections
// at once, one fetch after another on each, kept alive, reading about 1 MB/s in all; 127.0.0.4
// posts its reports two at once, one after another in each; beside them a newcomer as newcomers'
// (see the top of the file), over a window of 20 s unless --seconds says otherwise. --flood picks
// what the others hold:
//   250-ipv6 (default)  at a descriptor limit of 256, 250 IPv6 addresses (fd00::1-fa) keep one
//                       keep-alive connection each, asking /api/health every 60 s (first within
//                       the flood's first second, so that each idles after an answer); one the
//                       bridge closed is opened again only when its next ask is due, as a
//                       browser's pool does (--reopen-at-once: the moment it is closed).
//   120-ipv6-two        at 256, 120 such addresses (fd00::1-78) keeping two such connections each.
//   one-address         at 256, fd00::1 keeping 250 such connections.
//   1000-ipv6           at 1,024, 1,000 such addresses (fd00::1-3e8) keeping one each.
//   sybil               at 256, 250 IPv6 addresses (fd00::1:1-fa) each keep a map report's body
//                       going at 333 B/s, above the minimum rate (sybil-trickle's clients); the
//                       measured hosts begin a second before them.
// Goals (all but sybil): every report answered and every download whole in every run; the
// newcomer's median within 0.1 s in every run. sybil's figures are printed, not judged: such a
// host may take a transfer from one holding several, while nothing idles.
void SeveralAtOnce(const Options& options, std::uint16_t, const fs::path& dataDir) {
  struct FloodPlan {
    Mix Held;
    bool Judged = true;
  };
  const auto beside = [&options](Mix held) {
    held.Newcomer = true;
    held.ReportsAtOnce = 2;
    held.FetchesAtOnce = options.Fetches;
    held.Seconds = 20;
    return held;
  };
  const auto idleKept = [&beside, &options](rlim_t limit, int addresses, int each) {
    return FloodPlan{
        beside({.Limit = limit,
                .Askers = addresses,
                .AskersEach = each,
                .AskEvery = 60s,
                .AskFirstWithin = 1s,
                .AskersReopen = options.ReopenAtOnce ? Reopen::AtOnce : Reopen::WhenDue})};
  };
  const std::map<std::string, FloodPlan> floods = {
      {"250-ipv6", idleKept(256, 250, 1)},
      {"120-ipv6-two", idleKept(256, 120, 2)},
      {"one-address", idleKept(256, 1, 250)},
      {"1000-ipv6", idleKept(1024, 1000, 1)},
      {"sybil",
       {beside({.Crowds = {{Act::TrickleBody, Ipv6Block(1, 250)}}, .MeasuredFirst = true}), false}},
  };
  const FloodPlan& flood = Chosen(options, floods, "250-ipv6");
  std::printf(
      "127.0.0.11 fetches on %d connections at once, 127.0.0.4 posts 2 reports at once; idle "
      "clients reopen %s\n",
      options.Fetches, options.ReopenAtOnce ? "at once" : "when an ask is due");
  const auto runs = ShareRuns(options, dataDir, flood.Held);
  if (flood.Judged) {
    JudgeNewcomer(runs, 0.1);
    JudgeShares(runs, options.Runs, options.Runs);
    return;
  }
  JudgeNewcomer(runs, std::nullopt);
  const SharesTally tally(runs);
  const auto firstWhole = std::count_if(runs.begin(), runs.end(), [](const RunFigures& run) {
    return run.FirstReportWhole && run.FirstFetchWhole;
  });
  std::printf(
      "  not judged: every report read whole and answered 2xx %s; every download whole %s; the "
      "reports and downloads under way when the flood came all whole in %td of %zu runs\n",
      tally.ReportsLine().c_str(), tally.FetchesLine().c_str(), firstWhole, runs.size());
}

}  // namespace

ScenarioTable Shares() {
  return {{"seat-skew", SeatSkew},           {"alike", Alike},
          {"newcomers", Newcomers},          {"ask-at-once", AskAtOnce},
          {"self-closing", SelfClosing},     {"unread-answers", UnreadAnswers},
          {"head-trickle", HeadTrickle},     {"sybil-trickle", SybilTrickle},
          {"several-at-once", SeveralAtOnce}};
}

}  // namespace aislewing::bench
