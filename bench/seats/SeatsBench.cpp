// Load program for a running bridge: connects N seat websockets to "/ws", counts what each
// receives, measures the delivery delay of every message from its envelope's send time, and reads
// the bridge's CPU time and resident memory from /proc (goals: under one core with 1,000 seats,
// resident under 30 MB idle and 64 MB with 1,000 seats). The seats are read by a few threads, each
// with one epoll loop and its own frame parser, and the client's own CPU is printed: a starved
// client would show its own lag as delivery delay.
//
// Two windows of the same length follow each other. In the first the bridge has its cores to
// itself: every seat's position rate and the delivery delay are measured there, against the
// goals (every seat at least 9.9 positions a second; p99 at most 25 ms up to 1,000 seats, 30 ms
// up to 5,000, 50 ms beyond). In the second, a baseline runs beside it: a plain epoll loop sends a
// "pos" message as received from the bridge, framed as the bridge frames it, to as many loopback
// sockets at the same 10 Hz with non-blocking sends, its sending thread on the bridge's cores.
// Printed: the bridge's CPU per delivered message over the baseline's in that window (goal at
// most 1.2), so both senders share the same cores, neighbours and machine load.
//
// The baseline's sending and reading sides are two child processes of their own, forked before
// anything else starts: each process then holds one socket per seat at most, so 10,000 seats fit
// a descriptor limit of 20,000 (`ulimit -n 20000` first). Pin the bridge and this program to
// different cores for steady figures.
//
//   aislewing_seats_bench [--host 127.0.0.1] [--port 7328] [--seats 1000] [--seconds 10]
//                         [--pid <bridge pid>] [--threads 4] [--round-us 0]
//
// Without --pid the bridge is the process named "aislewing".

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/Clock.hpp"
#include "common/DateTimeOffset.hpp"
#include "platform/ProcPortTable.hpp"
#include "seats/SeatClient.hpp"

namespace {

using Steady = std::chrono::steady_clock;
using aislewing::bench::Percentile;
using aislewing::bench::Verdict;

struct Options {
  std::string Host = "127.0.0.1";
  std::string Port = "7328";
  int Seats = 1000;
  int Seconds = 10;
  int Pid = 0;
  int Threads = 4;
  int RoundUs = 0;
  bool Help = false;
};

/// The two measuring windows: the bridge alone, then beside the baseline.
constexpr int WindowCount = 2;

/// What one seat counted inside one measuring window.
struct SeatCounts {
  std::int64_t Messages = 0;
  std::int64_t Positions = 0;
  /// Positions read together with an earlier one of the same seat.
  std::int64_t LatePositions = 0;
  std::int64_t Bytes = 0;
  /// Longest wait between two messages, in ms.
  double LongestGapMs = 0;
};

/// The delays of one window, in ms.
struct WindowDelays {
  std::vector<double> All;
  std::vector<double> Positions;
};

/// The measuring window open now and the delays seen in each; shared by every seat.
class Recorder {
 public:
  /// Opens window `index` (0 or 1).
  void Open(int index) { window_.store(index + 1); }
  void Close() { window_.store(0); }
  /// The open window's index; -1 between windows.
  int Window() const { return window_.load(std::memory_order_relaxed) - 1; }
  /// Keeps the first "pos" message offered, for the baseline to send.
  void SamplePosition(std::string_view text) {
    std::lock_guard lock(mutex_);
    if (position_.empty()) position_ = text;
  }
  std::string Position() {
    std::lock_guard lock(mutex_);
    return position_;
  }
  void AddDelays(int index, const WindowDelays& delays) {
    std::lock_guard lock(mutex_);
    WindowDelays& into = delays_[static_cast<std::size_t>(index)];
    into.All.insert(into.All.end(), delays.All.begin(), delays.All.end());
    into.Positions.insert(into.Positions.end(), delays.Positions.begin(), delays.Positions.end());
  }
  WindowDelays Delays(int index) {
    std::lock_guard lock(mutex_);
    return delays_[static_cast<std::size_t>(index)];
  }

 private:
  std::mutex mutex_;
  std::atomic<int> window_{0};
  std::array<WindowDelays, WindowCount> delays_;
  std::string position_;
};

std::int64_t UtcNowTicks() {
  return aislewing::SystemClock::Instance().UtcNow().UtcTicks();
}

/// Waits for ready sockets as a reading thread of a seat client does. With no round it sleeps in
/// epoll_wait until a message comes, and on loopback every message that finds it asleep costs the
/// sending process a wake-up of this thread. With a round, while messages keep coming it reads in
/// rounds: it sleeps out the round, then takes whatever is ready, so a burst wakes it once (as
/// seats on other machines cost their sender no wake-up); each message may wait up to a round.
class ReadyWaiter {
 public:
  ReadyWaiter(int poll, int roundUs) : poll_(poll), roundUs_(roundUs), events_(1024) {}
  /// Ready events, none after 50 ms without any.
  int Wait() {
    int ready = 0;
    if (roundUs_ > 0 && inBurst_) {
      ::usleep(static_cast<useconds_t>(roundUs_));
      ready = ::epoll_wait(poll_, events_.data(), static_cast<int>(events_.size()), 0);
    } else {
      ready = ::epoll_wait(poll_, events_.data(), static_cast<int>(events_.size()), 50);
    }
    inBurst_ = ready > 0;
    return ready;
  }
  const epoll_event& Event(int k) const { return events_[static_cast<std::size_t>(k)]; }

 private:
  int poll_;
  int roundUs_;
  bool inBurst_ = false;
  std::vector<epoll_event> events_;
};

/// The seats one client thread reads: it connects them one after the other, then reads them all
/// with one epoll loop, parsing the server's frames itself. Far lighter per message than a
/// general websocket client, so the client's own lag does not pass for the bridge's delay.
class SeatReader {
 public:
  SeatReader(Recorder& recorder, std::atomic<int>& connected, std::atomic<int>& failed, int roundUs)
      : recorder_(recorder), connected_(connected), failed_(failed), roundUs_(roundUs) {}
  SeatReader(const SeatReader&) = delete;
  SeatReader& operator=(const SeatReader&) = delete;
  ~SeatReader() {
    for (const auto& seat : seats_) {
      if (seat.Fd >= 0) ::close(seat.Fd);
    }
    if (poll_ >= 0) ::close(poll_);
  }

  /// Connects `count` seats, then reads until `stop`.
  void Run(const sockaddr_in& address, const std::string& hostHeader, int count,
           const std::atomic<bool>& stop) {
    poll_ = ::epoll_create1(0);
    seats_.resize(static_cast<std::size_t>(count));
    for (std::size_t i = 0; i < seats_.size(); ++i) {
      if (!Connect(seats_[i], address, hostHeader)) {
        Fail(seats_[i]);
        continue;
      }
      epoll_event event{};
      event.events = EPOLLIN;
      event.data.u64 = i;
      ::epoll_ctl(poll_, EPOLL_CTL_ADD, seats_[i].Fd, &event);
      connected_.fetch_add(1);
      // The bridge may have sent its first message together with the handshake's answer.
      Parse(seats_[i]);
    }
    ReadyWaiter waiter(poll_, roundUs_);
    while (!stop.load(std::memory_order_relaxed)) {
      const int ready = waiter.Wait();
      for (int k = 0; k < ready; ++k) {
        SeatSocket& seat = seats_[waiter.Event(k).data.u64];
        if (!aislewing::bench::ReadAvailable(seat.Fd, seat.In) && !stop.load()) Fail(seat);
        Parse(seat);
      }
    }
  }

  /// The counts of every seat in window `index`; call after Run has returned.
  std::vector<SeatCounts> Counts(int index) const {
    std::vector<SeatCounts> counts;
    for (const auto& seat : seats_) counts.push_back(seat.Counts[static_cast<std::size_t>(index)]);
    return counts;
  }
  void Flush() {
    for (int w = 0; w < WindowCount; ++w)
      recorder_.AddDelays(w, delays_[static_cast<std::size_t>(w)]);
  }

 private:
  struct SeatSocket {
    int Fd = -1;
    /// Bytes read and not parsed yet.
    std::string In;
    /// The fragments of a message still being received.
    std::string Fragments;
    std::array<SeatCounts, WindowCount> Counts;
    std::optional<Steady::time_point> LastMessage;
    /// The window LastMessage was read in.
    int LastWindow = -1;
    /// Positions taken out of the input by the parse under way.
    int PositionsThisRead = 0;
    bool Failed = false;
  };

  static bool Connect(SeatSocket& seat, const sockaddr_in& address, const std::string& hostHeader) {
    seat.Fd = aislewing::bench::OpenSeat(address, hostHeader, seat.In);
    return seat.Fd >= 0;
  }

  /// Takes every whole frame out of the seat's input: messages are counted, pings answered.
  void Parse(SeatSocket& seat) {
    seat.PositionsThisRead = 0;
    const bool whole = aislewing::bench::TakeFrames(
        seat.In, seat.Fragments, [&](std::string_view text) { OnMessage(seat, text); },
        [&](std::string_view payload) {
          const std::string pong = aislewing::bench::ClientFrame(0xA, payload);
          ::send(seat.Fd, pong.data(), pong.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        });
    if (!whole) Fail(seat);
  }

  void OnMessage(SeatSocket& seat, std::string_view text) {
    const auto now = Steady::now();
    const int window = recorder_.Window();
    if (window < 0) {
      // The baseline sends a "pos" as the bridge sent it; one is kept before the windows open.
      if (!sampled_ && aislewing::bench::Member(text, "type") == "pos") {
        recorder_.SamplePosition(text);
        sampled_ = true;
      }
      seat.LastMessage.reset();
      return;
    }
    const auto nowTicks = UtcNowTicks();
    SeatCounts& counts = seat.Counts[static_cast<std::size_t>(window)];
    WindowDelays& delays = delays_[static_cast<std::size_t>(window)];
    ++counts.Messages;
    counts.Bytes += static_cast<std::int64_t>(text.size());
    const bool position = aislewing::bench::Member(text, "type") == "pos";
    if (position) {
      ++counts.Positions;
      if (seat.PositionsThisRead++ > 0) ++counts.LatePositions;
    }
    if (const auto sent = aislewing::bench::Member(text, "sent")) {
      aislewing::DateTimeOffset at;
      if (aislewing::DateTimeOffset::TryParseWire(*sent, at)) {
        const double delayMs = static_cast<double>(nowTicks - at.UtcTicks()) / 10'000.0;
        delays.All.push_back(delayMs);
        if (position) delays.Positions.push_back(delayMs);
      }
    }
    if (seat.LastMessage && seat.LastWindow == window) {
      const double gapMs =
          std::chrono::duration<double, std::milli>(now - *seat.LastMessage).count();
      counts.LongestGapMs = std::max(counts.LongestGapMs, gapMs);
    }
    seat.LastMessage = now;
    seat.LastWindow = window;
  }

  void Fail(SeatSocket& seat) {
    if (seat.Failed) return;
    seat.Failed = true;
    failed_.fetch_add(1);
    if (seat.Fd >= 0) {
      ::epoll_ctl(poll_, EPOLL_CTL_DEL, seat.Fd, nullptr);
      ::close(seat.Fd);
      seat.Fd = -1;
    }
  }

  Recorder& recorder_;
  std::atomic<int>& connected_;
  std::atomic<int>& failed_;
  const int roundUs_;
  int poll_ = -1;
  bool sampled_ = false;
  std::vector<SeatSocket> seats_;
  std::array<WindowDelays, WindowCount> delays_;
};

/// CPU time (user + system) and resident memory of a process.
struct ProcessSample {
  double CpuSeconds = 0;
  double RssMb = 0;
};

std::optional<ProcessSample> ReadProcess(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return std::nullopt;
  // Fields after the command name, which is in parentheses and may hold spaces.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(line.substr(close + 2));
  std::vector<std::string> values;
  for (std::string value; fields >> value;) values.push_back(value);
  // utime and stime are fields 14 and 15 of the whole line, 12 and 13 after the name.
  if (values.size() < 13) return std::nullopt;
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  ProcessSample sample;
  sample.CpuSeconds = (std::stod(values[11]) + std::stod(values[12])) / ticks;

  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string row; std::getline(status, row);) {
    if (row.rfind("VmRSS:", 0) == 0) sample.RssMb = std::stod(row.substr(6)) / 1024.0;
  }
  return sample;
}

int FindBridge() {
  aislewing::platform::ProcProcessList processes;
  for (const auto& process : processes.List()) {
    if (process.Name == "aislewing") return process.Pid;
  }
  return 0;
}

/// The frame a server writes for a short text message (under 4096 bytes: one unmasked frame).
std::string Frame(const std::string& text) {
  std::string frame(1, '\x81');
  if (text.size() < 126) {
    frame.push_back(static_cast<char>(text.size()));
  } else {
    frame += {'\x7E', static_cast<char>(text.size() >> 8), static_cast<char>(text.size() & 0xFF)};
  }
  return frame + text;
}

double ThreadCpuSeconds() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

/// CPU time of the given threads together.
double ThreadsCpuSeconds(std::vector<std::thread>& threads) {
  double total = 0;
  for (auto& thread : threads) {
    clockid_t clock{};
    timespec now{};
    if (::pthread_getcpuclockid(thread.native_handle(), &clock) != 0) continue;
    if (::clock_gettime(clock, &now) != 0) continue;
    total += static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
  }
  return total;
}

struct BaselineResult {
  double CpuSeconds = 0;
  double Delivered = 0;
};

/// The cores a process may run on; nullopt when they cannot be read.
std::optional<cpu_set_t> CoresOf(int pid) {
  cpu_set_t cores;
  CPU_ZERO(&cores);
  if (::sched_getaffinity(pid, sizeof cores, &cores) != 0) return std::nullopt;
  return cores;
}

/// Reads or writes all of `size` bytes on a pipe; false when the other end went away.
bool ReadAll(int fd, void* data, std::size_t size) {
  auto* at = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t got = ::read(fd, at, size);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    at += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

bool WriteAll(int fd, const void* data, std::size_t size) {
  const auto* at = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t put = ::write(fd, at, size);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    at += put;
    size -= static_cast<std::size_t>(put);
  }
  return true;
}

/// What the baseline's sending process is told when its window opens.
struct BaselineStart {
  int Seconds = 0;
  bool Pinned = false;
  cpu_set_t Cores{};
  std::uint32_t FrameBytes = 0;
};

/// The baseline: one thread with an epoll loop sends a frame to `seats` loopback sockets ten
/// times a second with non-blocking sends, keeping what a socket would not take until it is
/// writable again; as many threads as the seat client has read the far ends. The sending side and
/// the reading side are child processes of their own, so neither holds more than one socket per
/// seat. It runs in the second window, its sending thread on the bridge's cores, so both senders
/// share the same cores, neighbours and machine load.
///
/// Made before this program starts any thread: the children are forked from a single thread.
class Baseline {
 public:
  Baseline(int seats, int readerThreads, int roundUs) : seats_(seats) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener, 4096);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    sender_ = Fork(
        [&](int commands, int answers) { return SenderMain(listener, seats, commands, answers); });
    reader_ = Fork([&](int commands, int answers) {
      ::close(listener);
      return ReaderMain(address, seats, std::max(1, readerThreads), roundUs, commands, answers);
    });
    ::close(listener);
  }
  Baseline(const Baseline&) = delete;
  Baseline& operator=(const Baseline&) = delete;
  ~Baseline() {
    for (Child* child : {&sender_, &reader_}) {
      ::close(child->Commands);
      ::close(child->Answers);
      if (child->Pid > 0) ::waitpid(child->Pid, nullptr, 0);
    }
  }

  /// Waits until both sides have their sockets; false when either failed.
  bool Ready() {
    int connected = 0;
    if (!ReadAll(reader_.Answers, &connected, sizeof connected) || connected < seats_) {
      // Short of descriptors: the sending side would wait for the missing ones for ever.
      if (sender_.Pid > 0) ::kill(sender_.Pid, SIGKILL);
      return false;
    }
    int accepted = 0;
    return ReadAll(sender_.Answers, &accepted, sizeof accepted) && accepted == connected;
  }

  /// Starts sending `frame` for `seconds`, the sending thread on `senderCores`.
  void Start(const std::string& frame, int seconds, const std::optional<cpu_set_t>& senderCores) {
    frameBytes_ = frame.size();
    BaselineStart start;
    start.Seconds = seconds;
    start.Pinned = senderCores.has_value();
    if (senderCores) start.Cores = *senderCores;
    start.FrameBytes = static_cast<std::uint32_t>(frame.size());
    WriteAll(sender_.Commands, &start, sizeof start);
    WriteAll(sender_.Commands, frame.data(), frame.size());
  }

  /// Waits for the sending to end; the sending thread's CPU time and the messages delivered.
  BaselineResult Finish() {
    BaselineResult result;
    if (!ReadAll(sender_.Answers, &result.CpuSeconds, sizeof result.CpuSeconds)) return {};
    // What the sockets still held at the end arrives within moments on loopback.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const char stop = 1;
    std::int64_t bytes = 0;
    if (!WriteAll(reader_.Commands, &stop, 1) || !ReadAll(reader_.Answers, &bytes, sizeof bytes))
      return {};
    result.Delivered = static_cast<double>(bytes) / static_cast<double>(frameBytes_);
    return result;
  }

 private:
  struct Child {
    pid_t Pid = -1;
    int Commands = -1;  ///< this program writes, the child reads
    int Answers = -1;   ///< the child writes, this program reads
  };

  template <typename Main>
  static Child Fork(const Main& main) {
    int commands[2];
    int answers[2];
    if (::pipe(commands) != 0 || ::pipe(answers) != 0) return {};
    Child child;
    child.Pid = ::fork();
    if (child.Pid == 0) {
      ::close(commands[1]);
      ::close(answers[0]);
      ::_exit(main(commands[0], answers[1]));
    }
    ::close(commands[0]);
    ::close(answers[1]);
    child.Commands = commands[1];
    child.Answers = answers[0];
    return child;
  }

  static int SenderMain(int listener, int seats, int commands, int answers) {
    std::vector<int> senders;
    for (int i = 0; i < seats; ++i) {
      const int server = ::accept(listener, nullptr, nullptr);
      if (server < 0) break;
      const int one = 1;
      ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      ::fcntl(server, F_SETFL, O_NONBLOCK);
      senders.push_back(server);
    }
    ::close(listener);
    const int accepted = static_cast<int>(senders.size());
    WriteAll(answers, &accepted, sizeof accepted);
    BaselineStart start;
    if (!ReadAll(commands, &start, sizeof start)) return 1;
    std::string frame(start.FrameBytes, '\0');
    if (!ReadAll(commands, frame.data(), frame.size())) return 1;
    if (start.Pinned) ::sched_setaffinity(0, sizeof start.Cores, &start.Cores);
    const double cpuSeconds = Send(senders, frame, start.Seconds);
    WriteAll(answers, &cpuSeconds, sizeof cpuSeconds);
    return 0;
  }

  /// Sends `frame` to every socket ten times a second for `seconds`; returns the CPU time spent.
  static double Send(const std::vector<int>& senders, const std::string& frame, int seconds) {
    const int poll = ::epoll_create1(0);
    std::vector<std::string> pending(senders.size());
    std::vector<epoll_event> events(1024);
    const auto send = [&](std::size_t i, const char* data, std::size_t size) {
      const ssize_t sent = ::send(senders[i], data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
      const std::size_t done = sent > 0 ? static_cast<std::size_t>(sent) : 0;
      if (done == size) return;
      pending[i].append(data + done, size - done);
      epoll_event event{};
      event.events = EPOLLOUT;
      event.data.u64 = i;
      ::epoll_ctl(poll, EPOLL_CTL_ADD, senders[i], &event);
    };
    const auto start = Steady::now();
    const double cpuStart = ThreadCpuSeconds();
    for (auto tick = start; tick < start + std::chrono::seconds(seconds);
         tick += std::chrono::milliseconds(100)) {
      for (std::size_t i = 0; i < senders.size(); ++i) {
        if (pending[i].empty()) {
          send(i, frame.data(), frame.size());
        } else {
          pending[i] += frame;
        }
      }
      // Until the next tick, finish what sockets would not take at once.
      for (auto now = Steady::now(); now < tick + std::chrono::milliseconds(100);
           now = Steady::now()) {
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
                              tick + std::chrono::milliseconds(100) - now)
                              .count();
        const int ready = ::epoll_wait(poll, events.data(), static_cast<int>(events.size()),
                                       static_cast<int>(std::max<std::int64_t>(1, wait)));
        for (int k = 0; k < ready; ++k) {
          const std::size_t i = events[k].data.u64;
          std::string rest = std::move(pending[i]);
          pending[i].clear();
          ::epoll_ctl(poll, EPOLL_CTL_DEL, senders[i], nullptr);
          send(i, rest.data(), rest.size());
        }
      }
    }
    const double cpuSeconds = ThreadCpuSeconds() - cpuStart;
    ::close(poll);
    return cpuSeconds;
  }

  static int ReaderMain(const sockaddr_in& address, int seats, int threadCount, int roundUs,
                        int commands, int answers) {
    std::vector<int> readers;
    for (int i = 0; i < seats; ++i) {
      const int client = ::socket(AF_INET, SOCK_STREAM, 0);
      if (::connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(client);
        break;
      }
      ::fcntl(client, F_SETFL, O_NONBLOCK);
      readers.push_back(client);
    }
    const int connected = static_cast<int>(readers.size());
    WriteAll(answers, &connected, sizeof connected);
    std::atomic<bool> stop{false};
    std::atomic<std::int64_t> received{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t) {
      threads.emplace_back([&, t] {
        // Every `threadCount`-th far end from `t` on, as a seat client thread reads its share.
        const int poll = ::epoll_create1(0);
        for (std::size_t i = static_cast<std::size_t>(t); i < readers.size();
             i += static_cast<std::size_t>(threadCount)) {
          epoll_event event{};
          event.events = EPOLLIN;
          event.data.fd = readers[i];
          ::epoll_ctl(poll, EPOLL_CTL_ADD, readers[i], &event);
        }
        ReadyWaiter waiter(poll, roundUs);
        std::vector<char> buffer(1 << 16);
        while (!stop.load()) {
          const int ready = waiter.Wait();
          for (int i = 0; i < ready; ++i) {
            for (ssize_t got;
                 (got = ::read(waiter.Event(i).data.fd, buffer.data(), buffer.size())) > 0;) {
              received.fetch_add(got);
              if (static_cast<std::size_t>(got) < buffer.size()) break;
            }
          }
        }
        ::close(poll);
      });
    }
    char command = 0;
    ReadAll(commands, &command, 1);
    stop.store(true);
    for (auto& thread : threads) thread.join();
    const std::int64_t bytes = received.load();
    WriteAll(answers, &bytes, sizeof bytes);
    for (const int fd : readers) ::close(fd);
    return 0;
  }

  Child sender_;
  Child reader_;
  const int seats_;
  std::size_t frameBytes_ = 1;
};

constexpr const char* Usage =
    "aislewing_seats_bench [--host 127.0.0.1] [--port 7328] [--seats 1000] [--seconds 10]\n"
    "                      [--pid <bridge pid>] [--threads 4] [--round-us 0]\n"
    "  --seats    seat websockets to connect to the bridge's /ws\n"
    "  --seconds  length of each of the two windows (bridge alone, then beside the baseline)\n"
    "  --pid      the bridge's process (default: the process named aislewing); without one, no\n"
    "             CPU, memory or baseline figures\n"
    "  --threads  threads reading the seats (and the baseline's far ends)\n"
    "  --round-us read in rounds of this many microseconds while messages keep coming, so a\n"
    "             burst wakes a reading thread once; 0 (default): woken by every message that\n"
    "             finds it asleep, a cost loopback puts on the sender\n"
    "Needs about one descriptor per seat in this process and in each of the baseline's two\n"
    "child processes: `ulimit -n 20000` allows 10,000 seats.\n";

Options ReadOptions(int argc, char** argv) {
  Options options;
  options.Help = !aislewing::bench::ReadOptionPairs(
      argc, argv, [&](std::string_view name, const std::string& value) {
        if (name == "--host")
          options.Host = value;
        else if (name == "--port")
          options.Port = value;
        else if (name == "--seats")
          options.Seats = std::stoi(value);
        else if (name == "--seconds")
          options.Seconds = std::stoi(value);
        else if (name == "--pid")
          options.Pid = std::stoi(value);
        else if (name == "--threads")
          options.Threads = std::stoi(value);
        else if (name == "--round-us")
          options.RoundUs = std::stoi(value);
        else
          return false;
        return true;
      });
  return options;
}

/// The delivery p99 asked for at this many seats, in ms.
double DelayGoalMs(int seats) {
  return seats <= 1000 ? 25 : seats <= 5000 ? 30 : 50;
}

/// What one window measured.
struct WindowFigures {
  double Seconds = 0;
  std::vector<SeatCounts> Seats;
  WindowDelays Delays;
  double ClientCpuSeconds = 0;
  std::optional<ProcessSample> BridgeBefore;
  std::optional<ProcessSample> BridgeAfter;
  std::int64_t Messages() const {
    std::int64_t messages = 0;
    for (const auto& counts : Seats) messages += counts.Messages;
    return messages;
  }
  double BridgeCpuSeconds() const {
    return BridgeBefore && BridgeAfter ? BridgeAfter->CpuSeconds - BridgeBefore->CpuSeconds : 0;
  }
};

/// Prints the seats' rates and delays of one window; returns the bridge's CPU per message in us.
double PrintWindow(WindowFigures& window, int seats, int pid, std::size_t clientThreads) {
  const std::int64_t messages = window.Messages();
  std::int64_t bytes = 0;
  std::int64_t positions = 0;
  std::int64_t latePositions = 0;
  std::vector<double> positionRates;
  double longestGapMs = 0;
  int starved = 0;
  for (const auto& counts : window.Seats) {
    bytes += counts.Bytes;
    positions += counts.Positions;
    latePositions += counts.LatePositions;
    const double rate = static_cast<double>(counts.Positions) / window.Seconds;
    positionRates.push_back(rate);
    longestGapMs = std::max(longestGapMs, counts.LongestGapMs);
    // A seat fed at the tick gets about ten positions a second; under eight, or a silence of
    // half a second, is a starved seat.
    if (rate < 8.0 || counts.LongestGapMs > 500) ++starved;
  }
  std::sort(positionRates.begin(), positionRates.end());
  const double minRate = positionRates.empty() ? 0 : positionRates.front();
  std::printf("  window: %.2f s\n", window.Seconds);
  std::printf("  delivered: %.0f messages/s in all, %.1f MB/s, %.2f messages/s per seat\n",
              static_cast<double>(messages) / window.Seconds,
              static_cast<double>(bytes) / window.Seconds / 1e6,
              static_cast<double>(messages) / window.Seconds / std::max(1, seats));
  std::printf(
      "  pos per seat: min %.2f/s [%s], median %.2f/s, max %.2f/s; longest silence %.0f ms\n",
      minRate, Verdict(minRate >= 9.9), Percentile(positionRates, 0.5),
      positionRates.empty() ? 0 : positionRates.back(), longestGapMs);
  std::printf("  starved seats: %d\n", starved);
  auto& delays = window.Delays.All;
  std::sort(delays.begin(), delays.end());
  const double p99 = Percentile(delays, 0.99);
  const double goal = DelayGoalMs(seats);
  std::printf(
      "  delivery delay: p50 %.2f ms, p90 %.2f ms, p99 %.2f ms [%s: at most %.0f], "
      "max %.2f ms\n",
      Percentile(delays, 0.5), Percentile(delays, 0.9), p99,
      Verdict(!delays.empty() && p99 <= goal), goal, delays.empty() ? 0 : delays.back());
  auto& positionDelays = window.Delays.Positions;
  std::sort(positionDelays.begin(), positionDelays.end());
  std::printf("  delivery delay of \"pos\" alone: p50 %.2f ms, p99 %.2f ms, max %.2f ms\n",
              Percentile(positionDelays, 0.5), Percentile(positionDelays, 0.99),
              positionDelays.empty() ? 0 : positionDelays.back());
  // A client short of CPU reads late and shows its own lag as delivery delay.
  std::printf("  bench client: CPU %.3f cores on %zu threads\n",
              window.ClientCpuSeconds / window.Seconds, clientThreads);
  // Each position goes out on its tick: two of one seat found in one read waited, either in
  // this client's socket for a reader (the client's lag, shown as delivery delay) or in the
  // bridge's queue for the seat.
  std::printf("  read late: %.2f%% of positions were read together with the seat's previous one\n",
              positions > 0
                  ? 100.0 * static_cast<double>(latePositions) / static_cast<double>(positions)
                  : 0.0);
  if (!window.BridgeBefore || !window.BridgeAfter || messages == 0) return 0;
  const double cores = window.BridgeCpuSeconds() / window.Seconds;
  const double perMessageUs = window.BridgeCpuSeconds() / static_cast<double>(messages) * 1e6;
  std::printf(
      "  bridge pid %d: CPU %.3f cores [%s: under one core up to 1,000 seats], %.2f us per "
      "delivered message\n",
      pid, cores, Verdict(seats > 1000 || cores < 1.0), perMessageUs);
  return perMessageUs;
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
  const int pid = options.Pid != 0 ? options.Pid : FindBridge();
  if (pid == 0) std::cerr << "No process named aislewing; CPU and memory are not measured\n";

  const auto idle = pid != 0 ? ReadProcess(pid) : std::nullopt;
  const int threadCount = std::max(1, std::min(options.Threads, options.Seats));
  // Forked while this program has one thread; its sockets connect meanwhile.
  std::unique_ptr<Baseline> baseline;
  if (pid != 0) baseline = std::make_unique<Baseline>(options.Seats, threadCount, options.RoundUs);

  Recorder recorder;
  std::atomic<int> connected{0};
  std::atomic<int> failed{0};
  const auto resolved = aislewing::bench::Resolve(options.Host, options.Port);
  if (!resolved) {
    std::cerr << "Cannot resolve " << options.Host << ":" << options.Port << "\n";
    return 2;
  }
  const sockaddr_in address = *resolved;
  const std::string hostHeader = options.Host + ":" + options.Port;

  std::atomic<bool> stop{false};
  std::vector<std::unique_ptr<SeatReader>> readers;
  std::vector<std::thread> threads;
  const auto connectStart = Steady::now();
  for (int t = 0; t < threadCount; ++t) {
    const int count = options.Seats / threadCount + (t < options.Seats % threadCount ? 1 : 0);
    readers.push_back(std::make_unique<SeatReader>(recorder, connected, failed, options.RoundUs));
    threads.emplace_back([&, reader = readers.back().get(), count] {
      reader->Run(address, hostHeader, count, stop);
    });
  }
  while (connected.load() + failed.load() < options.Seats &&
         Steady::now() - connectStart < std::chrono::seconds(60)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const double connectSeconds = std::chrono::duration<double>(Steady::now() - connectStart).count();
  if (baseline && !baseline->Ready()) {
    std::cerr << "The baseline could not open its sockets; it is left out\n";
    baseline.reset();
  }
  // Let the first snapshots drain before measuring the steady state.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const std::string position = recorder.Position();

  std::array<WindowFigures, WindowCount> windows;
  BaselineResult baselineResult;
  for (int w = 0; w < WindowCount; ++w) {
    WindowFigures& window = windows[static_cast<std::size_t>(w)];
    const bool withBaseline = w == 1 && baseline && !position.empty();
    window.BridgeBefore = pid != 0 ? ReadProcess(pid) : std::nullopt;
    const double clientBefore = ThreadsCpuSeconds(threads);
    const auto windowStart = Steady::now();
    recorder.Open(w);
    if (withBaseline) baseline->Start(Frame(position), options.Seconds, CoresOf(pid));
    std::this_thread::sleep_for(std::chrono::seconds(options.Seconds));
    recorder.Close();
    window.Seconds = std::chrono::duration<double>(Steady::now() - windowStart).count();
    window.BridgeAfter = pid != 0 ? ReadProcess(pid) : std::nullopt;
    window.ClientCpuSeconds = ThreadsCpuSeconds(threads) - clientBefore;
    if (withBaseline) baselineResult = baseline->Finish();
  }

  stop.store(true);
  for (auto& thread : threads) thread.join();
  for (const auto& reader : readers) reader->Flush();
  for (int w = 0; w < WindowCount; ++w) {
    WindowFigures& window = windows[static_cast<std::size_t>(w)];
    for (const auto& reader : readers) {
      for (const auto& counts : reader->Counts(w)) window.Seats.push_back(counts);
    }
    window.Delays = recorder.Delays(w);
  }
  readers.clear();
  baseline.reset();

  std::printf("seats: %d asked, %d connected, %d failed [%s], connected in %.2f s\n", options.Seats,
              connected.load(), failed.load(), Verdict(failed.load() == 0), connectSeconds);
  std::printf("the bridge alone:\n");
  PrintWindow(windows[0], options.Seats, pid, threads.size());
  std::printf("beside the baseline on the bridge's cores:\n");
  const double bridgeUs = PrintWindow(windows[1], options.Seats, pid, threads.size());
  if (bridgeUs > 0 && baselineResult.Delivered > 0) {
    const double baselineUs = baselineResult.CpuSeconds / baselineResult.Delivered * 1e6;
    std::printf(
        "  CPU per delivered message: bridge %.2f us, epoll baseline %.2f us "
        "(%.0f messages of %zu bytes, same window)\n",
        bridgeUs, baselineUs, baselineResult.Delivered, Frame(position).size());
    const double ratio = bridgeUs / baselineUs;
    std::printf("  bridge / baseline CPU per message: %.2f  [%s: at most 1.2]\n", ratio,
                Verdict(ratio <= 1.2));
  }
  if (idle && windows[0].BridgeAfter) {
    const double idleMb = idle.value_or(ProcessSample{}).RssMb;
    const double withSeats = windows[0].BridgeAfter->RssMb;
    std::printf("bridge RSS: idle %.1f MB [%s], with seats %.1f MB [%s]\n", idleMb,
                Verdict(idleMb < 30), withSeats, Verdict(withSeats < 64));
  }
  return 0;
}
