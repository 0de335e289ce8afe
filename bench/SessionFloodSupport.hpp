#pragma once

// What the session flood bench's scenarios share: the command line's options, the uploads and
// trickling bodies that measure or flood the bridge, the addresses that stand for LAN hosts, and
// the goal lines every scenario prints. The scenarios themselves come in families, a file each:
// heads and bodies (SessionFloodHeads.cpp), room at scale (SessionFloodRoom.cpp), doors and seats
// (SessionFloodDoors.cpp), shares (SessionFloodShares.cpp); SessionFloodBench.cpp reads the
// command line and runs one.

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "LoopbackBridge.hpp"
#include "WebSocketFlood.hpp"

namespace aislewing::bench {

namespace fs = std::filesystem;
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
  /// The bridge listens on 0.0.0.0 and the LAN hosts connect to their own address, the local
  /// network's door, leaving 127.0.0.1 to this PC (rate-gaming; the newer scenarios always).
  bool LanDoor = false;
  /// The size of the chunks of departed-cpu's and trim-rest's whole bodies: one byte, the
  /// costliest framing to judge.
  std::size_t ChunkBytes = 1;
  /// How many times a scenario that can repeat runs its whole round, each on a fresh bridge.
  int Runs = 1;
  /// The shares scenarios' downloads ask with `Connection: close` rather than keep-alive.
  bool FetchClose = false;
  /// several-at-once's downloads at once, from one host.
  int Fetches = 6;
  /// several-at-once's idle clients open a connection the bridge closed again at once, not when
  /// their next ask is due.
  bool ReopenAtOnce = false;
  /// A busy thread shares the bridge's core (BridgeCpu) with it, as a simulator's does.
  bool Busy = false;
  /// The core of the measured hosts' threads, which the floods' threads keep off, so that the
  /// floods the bench makes never starve what it measures; none when -1.
  int MeasureCpu = -1;
  bool SecondsSet = false;
  bool LimitSet = false;
  bool FloodSet = false;
};

/// Whether the bridge has closed `fd` or written to it (which it does only before closing, for
/// the requests sent here).
bool Spoke(int fd);

/// Waits until the bridge serves and has been idle for 2 s: its resident memory then, in MB.
double IdleResidentMb(const BridgeProcess& bridge, std::uint16_t port);

/// The port `fd` left from, by which the bridge's log names its connection (0 when none).
std::uint16_t LocalPort(int fd);

/// What the client's own system says of the connection `fd`: how many of the bytes sent on it
/// the bridge's system acknowledged, and how many segments it sent again (a request the bridge
/// never took in shows here).
std::string WireOf(int fd);

/// A map benchmark report's body: `length` bytes of JSON.
std::string ReportBody(std::size_t length);

/// A whole answer's length in `bytes` (head and body by its Content-Length), 0 while incomplete.
std::size_t AnswerLength(const std::string& bytes);

/// Whether `answer` holds a whole status line, and that line.
std::string StatusLine(const std::string& answer);

/// printf into a string.
[[gnu::format(printf, 1, 2)]] std::string Printed(const char* format, ...);

/// The line that opens a scenario's figures: which bridge ran, at which descriptor limit.
void PrintBridge(const Options& options, rlim_t limit);

/// A goal's line: PASS or FAIL, what it asks and what was measured.
void Goal(const char* goal, bool met, const std::string& measured);

/// The `index`th address of a flood's LAN hosts: 127.0.1.1, 127.0.1.2, … 127.0.1.250, 127.0.2.1,
/// … (apart from 127.0.0.x, where the PC, the probes and the measured LAN host are).
std::string LanAddress(int index);

/// The first `count` LAN addresses: IPv4 ones (as LanAddress gives them), or, with `ipv6`, ones of
/// fd00::/64 (fd00::1, fd00::2, …).
std::vector<std::string> LanAddresses(int count, bool ipv6 = false);

/// Throws unless a client can leave from fd00::1 (by `door`) and be answered: the IPv6 LAN hosts
/// need `ip -6 route add local fd00::/64 dev lo` in the bench's namespace.
void CheckIpv6Clients(std::uint16_t port, Door door = Door::Loopback);

/// A request head with a body of `declared` bytes, or in chunks when none, followed by the first
/// `sent` bytes of its body.
std::string BodyOpening(const char* target, std::optional<std::size_t> declared,
                        std::size_t sent = 1, const char* type = "application/json");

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
  /// A map benchmark report of `length` bytes of JSON, from a seat's address `from` (to `to`).
  static PacedUpload Report(std::uint16_t port, const char* from, std::size_t length,
                            std::size_t piece, std::chrono::milliseconds every,
                            const char* to = "127.0.0.1") {
    return PacedUpload(port, from, "/api/benchmarks/map", "application/json", ReportBody(length),
                       piece, every, length, to);
  }

  PacedUpload(std::uint16_t port, const char* from, const char* target, const char* type,
              std::string body, std::size_t piece, std::chrono::milliseconds every,
              std::size_t stopAfter, const char* to = "127.0.0.1")
      : body_(std::move(body)), piece_(piece), every_(every), stopAfter_(stopAfter) {
    const auto connecting = Clock::now();
    fd_ = Connect(port, from, false, 0, to);
    // A door whose queue stays full times the handshake out (its system drops every SYN while
    // the queue is full, and sends it again after 1, 3, 7, … s): the upload is never answered.
    if (fd_ < 0) {
      connected_ = false;
      ended_ = Clock::now() - connecting;
      return;
    }
    const std::string head =
        std::string("POST ") + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " + type +
        "\r\nContent-Length: " + std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n";
    if (!Send(fd_, head)) throw std::runtime_error("the upload's head did not go out");
    port_ = LocalPort(fd_);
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
        ended_(other.ended_),
        connected_(other.connected_),
        port_(other.port_),
        wire_(std::move(other.wire_)) {}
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
      wire_ = WireOf(fd_);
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
  /// The port it left from (0 when it could not connect).
  std::uint16_t Port() const { return port_; }
  /// What its system said of it as it ended (WireOf), or says now while it goes on.
  std::string Wire() const { return fd_ >= 0 ? WireOf(fd_) : wire_; }
  /// From the head to the answer, or to the bridge's close.
  double Seconds() const { return std::chrono::duration<double>(ended_).count(); }
  void Print(const char* what) const {
    const std::string status = answer_.substr(0, answer_.find("\r\n"));
    if (!connected_) {
      std::printf("%s: could not connect (its system gave up after %.1f s)\n", what,
                  std::chrono::duration<double>(ended_).count());
      return;
    }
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
  bool connected_ = true;
  std::uint16_t port_ = 0;
  std::string wire_;
};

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

/// A thread that spins on core `cpu` until it goes: the bridge pinned there shares its one core
/// with it, as it does on a PC whose simulator keeps that core busy.
class BusyCore {
 public:
  explicit BusyCore(int cpu);

 private:
  std::jthread thread_;
};

/// From here on, the calling thread (and those it makes but flood threads) runs on core `cpu`
/// alone, and every ClientThread made after it on the cores the process had, less that one.
void MeasureOn(int cpu);

/// Moves the calling thread off the measured hosts' core (MeasureOn), if there is one.
void LeaveMeasureCore();

/// The thread that a flood's clients (or a watch of the bridge) run on, from its construction
/// until Stop. It is the last member of the class whose work it runs, so that it ends before what
/// that work uses goes; and as it is neither copied nor moved, that class stays where the work
/// found it.
class ClientThread {
 public:
  explicit ClientThread(std::function<void(std::stop_token)> run)
      : start_(Clock::now()), thread_([run = std::move(run)](std::stop_token stop) {
          LeaveMeasureCore();
          run(std::move(stop));
        }) {}
  ClientThread(const ClientThread&) = delete;
  ClientThread& operator=(const ClientThread&) = delete;

  /// Ends the work and waits for it; then Seconds tells how long it ran.
  void Stop() {
    thread_.request_stop();
    if (!thread_.joinable()) return;
    thread_.join();
    seconds_ = std::chrono::duration<double>(Clock::now() - start_).count();
  }
  double Seconds() const { return seconds_; }

 private:
  const Clock::time_point start_;
  double seconds_ = 0;
  std::jthread thread_;
};

/// Connections that each send a request head and the start of its body, then `piece` bytes more
/// at a time (one, or enough to keep just above the bridge's minimum rate), `least` to `most`
/// apart at random, and never end it; a connection the bridge ends is opened again at once, as a
/// hostile host's would be. They run on a thread of their own until Stop.
class TrickledBodies {
 public:
  /// One connection for each entry of `from`, leaving from that address.
  TrickledBodies(std::uint16_t port, std::vector<std::string> from, std::string opening,
                 std::chrono::milliseconds least, std::chrono::milliseconds most,
                 std::size_t piece = 1, Door door = Door::Loopback)
      : port_(port),
        from_(std::move(from)),
        opening_(std::move(opening)),
        least_(least),
        most_(most),
        piece_(piece, ' '),
        door_(door),
        thread_([this](std::stop_token stop) { Run(stop); }) {}

  /// Silent connections, one for each entry of `from`: connected, they send nothing, and one the
  /// bridge ends is opened again at once. Each counts as begun once connected.
  static TrickledBodies Silent(std::uint16_t port, std::vector<std::string> from, Door door) {
    return TrickledBodies(port, std::move(from), std::string(), 24h, 24h, 0, door);
  }

  /// Whether every connection has sent its opening.
  bool AllBegun() const { return begun_ == static_cast<int>(from_.size()); }
  /// Waits until every connection has sent its opening, 30 s at most.
  void WaitAllBegun() const {
    const auto giveUp = Clock::now() + 30s;
    while (!AllBegun() && Clock::now() < giveUp) std::this_thread::sleep_for(10ms);
  }
  /// Closes every connection; then Print tells what they met.
  void Stop() { thread_.Stop(); }
  void Print(const char* what) const {
    const double seconds = thread_.Seconds();
    std::printf(
        "%s: %zu connections, %d of them began; opened %d times in %.0f s (%.0f a second), %d "
        "ended by the bridge",
        what, from_.size(), begun_.load(), connects_, seconds, connects_ / seconds, ended_);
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
          connection = Connection{ConnectFrom(port_, from_[i], door_), 0, now};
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
        } else if (!Send(connection.Fd, piece_)) {
          continue;
        }
        // Its opening is out (an empty one as soon as it connected).
        if (!begun[i]) ++begun_;
        begun[i] = true;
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
  const Door door_;
  std::atomic<int> begun_ = 0;
  // Written by the thread, read once it has stopped.
  int connects_ = 0;
  int ended_ = 0;
  std::map<std::string, int> endings_;
  ClientThread thread_;
};

/// The same upload begun again every `every` while the run lasts, or, with none, one after another
/// (the next as soon as the last ended), each let run to its answer. An upload's connect, which
/// waits while the bridge's accept queue is full, is made on a thread of its own, so that the
/// uploads under way meanwhile keep their pace.
class UploadSeries {
 public:
  UploadSeries(std::function<PacedUpload()> begin, std::optional<Clock::duration> every)
      : begin_(std::move(begin)), every_(every) {}

  /// Begins the next upload when one is due (while `beginning`), then steps every one begun.
  void Step(bool beginning = true) {
    const auto now = Clock::now();
    if (connecting_.valid() &&
        connecting_.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
      uploads_.push_back(connecting_.get());
    }
    const bool due = !connecting_.valid() &&
                     (begun_.empty() || (every_ ? now >= next_ : uploads_.back().Ended()));
    if (beginning && due) {
      if (begun_.empty()) start_ = now;
      connecting_ = std::async(std::launch::async, begin_);
      begun_.push_back(std::chrono::duration<double>(now - start_).count());
      if (every_) next_ = now + *every_;
    }
    for (auto& upload : uploads_) upload.Step();
  }
  /// Whether an upload begun is still connecting or waiting for its answer.
  bool Going() const {
    return connecting_.valid() ||
           std::any_of(uploads_.begin(), uploads_.end(),
                       [](const PacedUpload& upload) { return !upload.Ended(); });
  }
  /// How many began (one still connecting counts), and how many of them were read whole and
  /// answered 2xx.
  std::size_t Begun() const { return uploads_.size() + (connecting_.valid() ? 1 : 0); }
  bool FirstWholeAndAnswered2xx() const {
    return !uploads_.empty() && uploads_.front().ReadAndAnswered() &&
           uploads_.front().Status().starts_with("HTTP/1.1 2");
  }
  int WholeAndAnswered2xx() const {
    return static_cast<int>(std::count_if(uploads_.begin(), uploads_.end(), [](const auto& upload) {
      return upload.ReadAndAnswered() && upload.Status().starts_with("HTTP/1.1 2");
    }));
  }
  /// Every upload begun and connected, in the order they began.
  const std::vector<PacedUpload>& Uploads() const { return uploads_; }
  /// Each upload's line, numbered, with the second of the run it began in.
  void PrintEach(const char* what) const {
    for (std::size_t i = 0; i < uploads_.size(); ++i) {
      std::printf("  ");
      uploads_[i].Print(Printed("%s %zu (begun at %.0f s)", what, i + 1, begun_[i]).c_str());
    }
    if (connecting_.valid()) {
      std::printf("  %s %zu (begun at %.0f s): still connecting when the run ended\n", what,
                  uploads_.size() + 1, begun_.back());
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
  std::optional<Clock::duration> every_;
  Clock::time_point start_;
  Clock::time_point next_;
  std::vector<PacedUpload> uploads_;
  std::vector<double> begun_;            ///< each upload's start, in seconds from the first
  std::future<PacedUpload> connecting_;  ///< the upload begun last, while it connects
};

/// Steps every upload once; true while one of them still goes on (a finished one steps no more).
bool StepAll(std::initializer_list<PacedUpload*> uploads);

/// The PC's own small admin request: a playback command of 17 bytes from 127.0.0.1.
PacedUpload PlaybackCommand(std::uint16_t port);

/// An install from the PC of `length` bytes sent as fast as the bridge takes them.
PacedUpload FastInstall(std::uint16_t port, std::size_t length);

/// The goal's line of an install that must be read whole and answered.
void JudgeInstall(const char* goal, const PacedUpload& install, std::size_t length);

/// Runs `upload` until it ends or `within` passes.
PacedUpload RunUpload(PacedUpload upload, Clock::duration within);

// The doors of a bridge that listens on a wildcard (0.0.0.0, or [::]): hosts of the local network
// connect to their own address, which the bridge takes as one of its host's, while this PC's
// clients leave from and connect to 127.0.0.1, its own door.

/// A port free on every address, and the wildcard the bridge listens on for `ipv6` clients or not.
std::pair<std::uint16_t, const char*> WildcardListener(bool ipv6);

/// Waits until `fd` is ready for `events` or `deadline` passes; the events that came (0 when none).
short WaitFor(int fd, short events, Clock::time_point deadline);

/// A websocket opened on a plain socket (a LAN host's, through the local network's door, unless
/// asked otherwise): the bridge's answer (101 when it opened, 0 when none came) and, when asked
/// for, how long the first frame took.
struct LanSeat {
  int Fd = -1;
  int Status = 0;
  std::string Failure;  ///< why no answer came, when none did
  std::optional<double> FirstMessageMs;
  std::string In;  ///< frame bytes read and not yet taken
  std::size_t Skip = 0;
};

/// Opens a seat (or another websocket of `path`) from `from` by `door` (a LAN host's own address
/// unless given), giving the connection, the answer and the first frame 5 s each.
LanSeat OpenLanSeat(std::uint16_t port, const std::string& from, bool firstMessage,
                    const char* path = "/ws", Door door = Door::OwnAddress);

/// Reads all that `seat` has been sent: how the bridge ended it ("close frame N", or "ended
/// without a close frame"), or nothing while it is open.
std::string ReadSeat(LanSeat& seat);

/// Seats of the local network that stay and read everything the bridge sends, on a thread of
/// their own until Stop: which of them the bridge closed, how and when.
class KeptSeats {
 public:
  KeptSeats() : thread_([this](std::stop_token stop) { Run(stop); }) {}
  ~KeptSeats() {
    Stop();
    for (const auto& kept : seats_) {
      if (kept.Seat.Fd >= 0) ::close(kept.Seat.Fd);
    }
  }

  /// Keeps `seat` (an open one) under the name `label`.
  void Add(LanSeat seat, std::string label) {
    const std::lock_guard lock(mutex_);
    seats_.push_back({std::move(seat), std::move(label), false});
  }
  void Stop() { thread_.Stop(); }
  /// Every seat the bridge closed so far: its name, how, and when in seconds from `origin`.
  std::vector<std::string> Endings(Clock::time_point origin) const;
  /// How many of the seats named with `prefix` the bridge closed.
  int Closed(const std::string& prefix) const;

 private:
  struct Kept {
    LanSeat Seat;
    std::string Label;
    bool Ended = false;
  };

  void Run(std::stop_token stop);

  mutable std::mutex mutex_;
  std::vector<Kept> seats_;
  std::vector<std::tuple<std::string, std::string, Clock::time_point>> endings_;
  ClientThread thread_;
};

/// The client folder of a bridge that serves a 3 MiB video and an 8 KiB poster, made in
/// `dataDir`: give it to the bridge as --ClientRoot. The video is /flight.mp4, of
/// ClientVideoBytes; the poster /poster.jpg, of ClientPosterBytes.
fs::path MakeClientFolder(const fs::path& dataDir);
inline constexpr std::size_t ClientVideoBytes = 3 * 1024 * 1024;
inline constexpr std::size_t ClientPosterBytes = 8 * 1024;

/// One fetch of a file, read at a steady pace through a small receive buffer.
struct SlowFetch {
  std::string From;
  int Fd = -1;
  /// The port its connection left from, by which the bridge's log names it.
  std::uint16_t Port = 0;
  /// The connection stays for the next fetch (the request asked for keep-alive): the fetch ends
  /// with its body's last byte, not with the bridge's close.
  bool KeepAlive = false;
  Clock::time_point Start;
  std::string Head;                 ///< the answer's head, until whole
  std::optional<std::size_t> Body;  ///< the body's declared length, once the head is whole
  std::size_t Received = 0;         ///< of the body
  std::string Status;
  std::string Ending;  ///< how it ended; empty while it goes on
  double Seconds = 0;

  bool Whole() const { return Body && Received == *Body; }
};

/// Reads what `fetch` may take by now at `bytesPerSecond` from its start; ends it when the bridge
/// closed or reset it, or, kept alive, when its body is whole.
void ReadPaced(SlowFetch& fetch, double bytesPerSecond);

/// A scenario: it starts its own bridges on `port` with their data in `dataDir`, measures and
/// prints its figures and goals.
using Scenario = std::function<void(const Options&, std::uint16_t port, const fs::path& dataDir)>;
using ScenarioTable = std::map<std::string, Scenario>;

/// heads, upload, slow-upload, drain, chunk-line, body-hold, stuck-answers, keep-alive,
/// body-trickle and slow-fetch.
ScenarioTable HeadsAndBodies();
/// admin-hold, install-hold, sybil, room-scan, rate-gaming, room-memory, departed, departed-cpu,
/// trim-rest, trim-burst and shed-cost.
ScenarioTable RoomAtScale();
/// seat-slots, admin-windows, seat-closings, seat-churn, soon-veto, linger, fd-held and
/// phone-return.
ScenarioTable DoorsAndSeats();
/// seat-skew, alike, newcomers, ask-at-once, self-closing, unread-answers, head-trickle,
/// sybil-trickle and several-at-once.
ScenarioTable Shares();

}  // namespace aislewing::bench
