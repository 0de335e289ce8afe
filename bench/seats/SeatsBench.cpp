// Load program for a running bridge: connects N seat websockets to "/ws", counts what each
// receives, measures the delivery delay of every message from its envelope's send time, and reads
// the bridge's CPU time and resident memory from /proc. Prints the figures beside the goals:
// every seat fed at the 10 Hz tick, delivery p99 under 25 ms, under one core, RSS under 64 MB
// with 1000 seats and under 30 MB idle. The seats are read by a few threads, each with one epoll
// loop and its own frame parser, and the client's own CPU is printed: a starved client would
// show its own lag as delivery delay.
//
// In the same window, a baseline: a plain epoll loop in this program sends a "pos" message as
// received from the bridge, framed as the bridge frames it, to as many loopback sockets at the
// same 10 Hz with non-blocking sends, its sending thread on the bridge's cores. Printed: the
// bridge's CPU per delivered message over the baseline's (goal at most 1.3 at 1000 and 5000
// seats). Pin the bridge and this program to different cores for steady figures.
//
//   aislewing_seats_bench [--host 127.0.0.1] [--port 7328] [--seats 1000] [--seconds 10]
//                         [--pid <bridge pid>] [--threads 4]
//
// Without --pid the bridge is the process named "aislewing".

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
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

namespace {

using Steady = std::chrono::steady_clock;

struct Options {
  std::string Host = "127.0.0.1";
  std::string Port = "7328";
  int Seats = 1000;
  int Seconds = 10;
  int Pid = 0;
  int Threads = 4;
};

/// What one seat counted inside the measuring window.
struct SeatCounts {
  std::int64_t Messages = 0;
  std::int64_t Positions = 0;
  std::int64_t Bytes = 0;
  /// Longest wait between two messages, in ms.
  double LongestGapMs = 0;
};

/// The measuring window and the delays seen in it; shared by every seat.
class Recorder {
 public:
  void Open() {
    {
      std::lock_guard lock(mutex_);
      delaysMs_.clear();
    }
    open_.store(true);
  }
  void Close() { open_.store(false); }
  bool IsOpen() const { return open_.load(std::memory_order_relaxed); }
  /// Keeps the first "pos" message offered, for the baseline to send.
  void SamplePosition(std::string_view text) {
    std::lock_guard lock(mutex_);
    if (position_.empty()) position_ = text;
  }
  std::string Position() {
    std::lock_guard lock(mutex_);
    return position_;
  }
  void AddDelays(const std::vector<double>& delaysMs, const std::vector<double>& positionDelaysMs) {
    std::lock_guard lock(mutex_);
    delaysMs_.insert(delaysMs_.end(), delaysMs.begin(), delaysMs.end());
    positionDelaysMs_.insert(positionDelaysMs_.end(), positionDelaysMs.begin(),
                             positionDelaysMs.end());
  }
  std::vector<double> Delays() {
    std::lock_guard lock(mutex_);
    return delaysMs_;
  }
  std::vector<double> PositionDelays() {
    std::lock_guard lock(mutex_);
    return positionDelaysMs_;
  }

 private:
  std::mutex mutex_;
  std::atomic<bool> open_{false};
  std::vector<double> delaysMs_;
  std::vector<double> positionDelaysMs_;
  std::string position_;
};

std::int64_t UtcNowTicks() {
  return aislewing::SystemClock::Instance().UtcNow().UtcTicks();
}

/// The text of a top-level member `"name":"…"` near the start of the envelope.
std::optional<std::string_view> Member(std::string_view text, std::string_view name) {
  for (auto at = text.find(name); at != std::string_view::npos && at <= 129;
       at = text.find(name, at + 1)) {
    const auto after = at + name.size();
    if (at == 0 || text[at - 1] != '"' || text.substr(after, 3) != "\":\"") continue;
    const auto end = text.find('"', after + 3);
    if (end == std::string_view::npos) return std::nullopt;
    return text.substr(after + 3, end - after - 3);
  }
  return std::nullopt;
}

/// The seats one client thread reads: it connects them one after the other, then reads them all
/// with one epoll loop, parsing the server's frames itself. Far lighter per message than a
/// general websocket client, so the client's own lag does not pass for the bridge's delay.
class SeatReader {
 public:
  SeatReader(Recorder& recorder, std::atomic<int>& connected, std::atomic<int>& failed)
      : recorder_(recorder), connected_(connected), failed_(failed) {}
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
    std::vector<epoll_event> events(256);
    std::vector<char> buffer(1 << 16);
    while (!stop.load(std::memory_order_relaxed)) {
      const int ready = ::epoll_wait(poll_, events.data(), static_cast<int>(events.size()), 50);
      for (int k = 0; k < ready; ++k) {
        SeatSocket& seat = seats_[events[k].data.u64];
        for (;;) {
          const ssize_t got = ::recv(seat.Fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
          if (got > 0) {
            seat.In.append(buffer.data(), static_cast<std::size_t>(got));
            // A short read emptied the socket; epoll reports it again when more comes.
            if (static_cast<std::size_t>(got) < buffer.size()) break;
            continue;
          }
          if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
          if (got < 0 && errno == EINTR) continue;
          if (!stop.load()) Fail(seat);
          break;
        }
        Parse(seat);
      }
    }
  }

  /// The counts of every seat; call after Run has returned.
  std::vector<SeatCounts> Counts() const {
    std::vector<SeatCounts> counts;
    for (const auto& seat : seats_) counts.push_back(seat.Counts);
    return counts;
  }
  void Flush() { recorder_.AddDelays(delays_, positionDelays_); }

 private:
  struct SeatSocket {
    int Fd = -1;
    /// Bytes read and not parsed yet.
    std::string In;
    /// The fragments of a message still being received.
    std::string Fragments;
    SeatCounts Counts;
    std::optional<Steady::time_point> LastMessage;
    bool Failed = false;
  };

  static bool Connect(SeatSocket& seat, const sockaddr_in& address, const std::string& hostHeader) {
    seat.Fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (seat.Fd < 0) return false;
    if (::connect(seat.Fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      return false;
    }
    const std::string request = "GET /ws HTTP/1.1\r\nHost: " + hostHeader +
                                "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                "Sec-WebSocket-Version: 13\r\n\r\n";
    if (::send(seat.Fd, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
      return false;
    }
    std::string answer;
    char chunk[4096];
    std::size_t end = std::string::npos;
    while ((end = answer.find("\r\n\r\n")) == std::string::npos && answer.size() < 65536) {
      const ssize_t got = ::recv(seat.Fd, chunk, sizeof chunk, 0);
      if (got <= 0) return false;
      answer.append(chunk, static_cast<std::size_t>(got));
    }
    if (end == std::string::npos || answer.rfind("HTTP/1.1 101", 0) != 0) return false;
    seat.In = answer.substr(end + 4);
    ::fcntl(seat.Fd, F_SETFL, O_NONBLOCK);
    return true;
  }

  /// Takes every whole frame out of the seat's input: messages are counted, pings answered.
  void Parse(SeatSocket& seat) {
    std::size_t at = 0;
    for (;;) {
      const std::size_t available = seat.In.size() - at;
      if (available < 2) break;
      const auto* head = reinterpret_cast<const std::uint8_t*>(seat.In.data() + at);
      if ((head[1] & 0x80) != 0) return Fail(seat);  // a server never masks
      std::uint64_t length = head[1] & 0x7F;
      std::size_t headBytes = 2;
      if (length >= 126) {
        headBytes = length == 126 ? 4 : 10;
        if (available < headBytes) break;
        length = 0;
        for (std::size_t k = 2; k < headBytes; ++k) length = (length << 8) | head[k];
      }
      if (available - headBytes < length) break;
      const std::string_view payload(seat.In.data() + at + headBytes,
                                     static_cast<std::size_t>(length));
      const bool final = (head[0] & 0x80) != 0;
      switch (head[0] & 0x0F) {
        case 0x1:
        case 0x2:
          if (final) {
            OnMessage(seat, payload);
          } else {
            seat.Fragments.assign(payload);
          }
          break;
        case 0x0:
          seat.Fragments.append(payload);
          if (final) {
            OnMessage(seat, seat.Fragments);
            seat.Fragments.clear();
          }
          break;
        case 0x9:
          Pong(seat, payload);
          break;
        default:
          break;
      }
      at += headBytes + static_cast<std::size_t>(length);
    }
    seat.In.erase(0, at);
  }

  /// Answers a ping with its payload, masked with a zero key as a client must mask.
  static void Pong(const SeatSocket& seat, std::string_view payload) {
    std::string frame = {'\x8A', static_cast<char>(0x80 | payload.size()), 0, 0, 0, 0};
    frame += payload;
    ::send(seat.Fd, frame.data(), frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  }

  void OnMessage(SeatSocket& seat, std::string_view text) {
    const auto now = Steady::now();
    if (!recorder_.IsOpen()) {
      // The baseline sends a "pos" as the bridge sent it; one is kept before the window opens.
      if (!sampled_ && Member(text, "type") == "pos") {
        recorder_.SamplePosition(text);
        sampled_ = true;
      }
      seat.LastMessage.reset();
      return;
    }
    const auto nowTicks = UtcNowTicks();
    SeatCounts& counts = seat.Counts;
    ++counts.Messages;
    counts.Bytes += static_cast<std::int64_t>(text.size());
    const bool position = Member(text, "type") == "pos";
    if (position) ++counts.Positions;
    if (const auto sent = Member(text, "sent")) {
      aislewing::DateTimeOffset at;
      if (aislewing::DateTimeOffset::TryParseWire(*sent, at)) {
        const double delayMs = static_cast<double>(nowTicks - at.UtcTicks()) / 10'000.0;
        delays_.push_back(delayMs);
        if (position) positionDelays_.push_back(delayMs);
      }
    }
    if (seat.LastMessage) {
      const double gapMs =
          std::chrono::duration<double, std::milli>(now - *seat.LastMessage).count();
      counts.LongestGapMs = std::max(counts.LongestGapMs, gapMs);
    }
    seat.LastMessage = now;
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
  int poll_ = -1;
  bool sampled_ = false;
  std::vector<SeatSocket> seats_;
  std::vector<double> delays_;
  std::vector<double> positionDelays_;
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

double Percentile(std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  const auto index = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(index, sorted.size() - 1)];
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

/// The baseline: one thread with an epoll loop sends `frame` to `seats` loopback sockets ten
/// times a second with non-blocking sends, keeping what a socket would not take until it is
/// writable again; as many threads as the seat client has read the far ends. It runs in the same
/// window as the bridge is measured, and its sending thread on the bridge's cores, so both senders
/// share the same cores, neighbours and machine load.
class Baseline {
 public:
  /// `readerThreads` read the far ends, as many as the seat client has.
  Baseline(int seats, int readerThreads)
      : readerCount_(static_cast<std::size_t>(std::max(1, readerThreads))) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener, 4096);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    for (int i = 0; i < seats; ++i) {
      const int client = ::socket(AF_INET, SOCK_STREAM, 0);
      if (::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(client);
        break;
      }
      const int server = ::accept(listener, nullptr, nullptr);
      const int one = 1;
      ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      ::fcntl(server, F_SETFL, O_NONBLOCK);
      ::fcntl(client, F_SETFL, O_NONBLOCK);
      senders_.push_back(server);
      readers_.push_back(client);
    }
    ::close(listener);
  }
  Baseline(const Baseline&) = delete;
  Baseline& operator=(const Baseline&) = delete;
  ~Baseline() {
    Finish();
    for (const int fd : senders_) ::close(fd);
    for (const int fd : readers_) ::close(fd);
  }

  /// Starts sending `frame` for `seconds`, the sending thread on `senderCores_`.
  void Start(const std::string& frame, int seconds, const std::optional<cpu_set_t>& senderCores) {
    frame_ = frame;
    seconds_ = seconds;
    senderCores_ = senderCores;
    for (std::size_t t = 0; t < readerCount_; ++t) {
      readerThreads_.emplace_back([this, t] { Read(t, readerCount_); });
    }
    sender_ = std::thread([this] { Send(); });
  }

  /// Waits for the sending to end; the sending thread's CPU time and the messages delivered.
  BaselineResult Finish() {
    if (sender_.joinable()) sender_.join();
    stop_.store(true);
    for (auto& reader : readerThreads_) reader.join();
    readerThreads_.clear();
    return result_;
  }

 private:
  /// Reads every `stride`-th far end from `first` on, as a seat client thread reads its share.
  void Read(std::size_t first, std::size_t stride) {
    const int poll = ::epoll_create1(0);
    for (std::size_t i = first; i < readers_.size(); i += stride) {
      epoll_event event{};
      event.events = EPOLLIN;
      event.data.fd = readers_[i];
      ::epoll_ctl(poll, EPOLL_CTL_ADD, readers_[i], &event);
    }
    std::vector<epoll_event> events(256);
    std::vector<char> buffer(1 << 16);
    while (!stop_.load()) {
      const int ready = ::epoll_wait(poll, events.data(), static_cast<int>(events.size()), 50);
      for (int i = 0; i < ready; ++i) {
        for (ssize_t got; (got = ::read(events[i].data.fd, buffer.data(), buffer.size())) > 0;) {
          receivedBytes_.fetch_add(got);
          if (static_cast<std::size_t>(got) < buffer.size()) break;
        }
      }
    }
    ::close(poll);
  }

  void Send() {
    if (senderCores_)
      ::pthread_setaffinity_np(::pthread_self(), sizeof *senderCores_, &*senderCores_);
    const int poll = ::epoll_create1(0);
    std::vector<std::string> pending(senders_.size());
    std::vector<epoll_event> events(1024);
    const auto send = [&](std::size_t i, const char* data, std::size_t size) {
      const ssize_t sent = ::send(senders_[i], data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
      const std::size_t done = sent > 0 ? static_cast<std::size_t>(sent) : 0;
      if (done == size) return true;
      pending[i].append(data + done, size - done);
      epoll_event event{};
      event.events = EPOLLOUT;
      event.data.u64 = i;
      ::epoll_ctl(poll, EPOLL_CTL_ADD, senders_[i], &event);
      return false;
    };
    const auto start = Steady::now();
    const double cpuStart = ThreadCpuSeconds();
    const std::int64_t bytesStart = receivedBytes_.load();
    for (auto tick = start; tick < start + std::chrono::seconds(seconds_);
         tick += std::chrono::milliseconds(100)) {
      for (std::size_t i = 0; i < senders_.size(); ++i) {
        if (pending[i].empty()) {
          send(i, frame_.data(), frame_.size());
        } else {
          pending[i] += frame_;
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
          ::epoll_ctl(poll, EPOLL_CTL_DEL, senders_[i], nullptr);
          send(i, rest.data(), rest.size());
        }
      }
    }
    result_.CpuSeconds = ThreadCpuSeconds() - cpuStart;
    result_.Delivered = static_cast<double>(receivedBytes_.load() - bytesStart) /
                        static_cast<double>(frame_.size());
    ::close(poll);
  }

  std::vector<int> senders_;
  std::vector<int> readers_;
  std::string frame_;
  int seconds_ = 0;
  std::optional<cpu_set_t> senderCores_;
  std::atomic<bool> stop_{false};
  std::atomic<std::int64_t> receivedBytes_{0};
  BaselineResult result_;
  std::size_t readerCount_ = 1;
  std::vector<std::thread> readerThreads_;
  std::thread sender_;
};

Options ReadOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view name = argv[i];
    const std::string value = argv[i + 1];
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
    else
      throw std::invalid_argument("unknown option " + std::string(name));
  }
  return options;
}

const char* Verdict(bool ok) {
  return ok ? "ok" : "MISSED";
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  try {
    options = ReadOptions(argc, argv);
  } catch (const std::exception& error) {
    std::cerr << error.what() << "\n";
    return 2;
  }
  const int pid = options.Pid != 0 ? options.Pid : FindBridge();
  if (pid == 0) std::cerr << "No process named aislewing; CPU and memory are not measured\n";

  const auto idle = pid != 0 ? ReadProcess(pid) : std::nullopt;

  Recorder recorder;
  std::atomic<int> connected{0};
  std::atomic<int> failed{0};
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(options.Host.c_str(), options.Port.c_str(), &hints, &found) != 0 ||
      found == nullptr) {
    std::cerr << "Cannot resolve " << options.Host << ":" << options.Port << "\n";
    return 2;
  }
  sockaddr_in address{};
  std::memcpy(&address, found->ai_addr, sizeof address);
  ::freeaddrinfo(found);
  const std::string hostHeader = options.Host + ":" + options.Port;

  const int threadCount = std::max(1, std::min(options.Threads, options.Seats));
  std::atomic<bool> stop{false};
  std::vector<std::unique_ptr<SeatReader>> readers;
  std::vector<std::thread> threads;
  const auto connectStart = Steady::now();
  for (int t = 0; t < threadCount; ++t) {
    const int count = options.Seats / threadCount + (t < options.Seats % threadCount ? 1 : 0);
    readers.push_back(std::make_unique<SeatReader>(recorder, connected, failed));
    threads.emplace_back([&, reader = readers.back().get(), count] {
      reader->Run(address, hostHeader, count, stop);
    });
  }
  while (connected.load() + failed.load() < options.Seats &&
         Steady::now() - connectStart < std::chrono::seconds(60)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const double connectSeconds = std::chrono::duration<double>(Steady::now() - connectStart).count();
  // Let the first snapshots drain before measuring the steady state.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const std::string position = recorder.Position();
  std::unique_ptr<Baseline> baseline;
  if (pid != 0 && !position.empty())
    baseline = std::make_unique<Baseline>(options.Seats, threadCount);

  const auto before = pid != 0 ? ReadProcess(pid) : std::nullopt;
  const double clientBefore = ThreadsCpuSeconds(threads);
  const auto windowStart = Steady::now();
  recorder.Open();
  if (baseline) baseline->Start(Frame(position), options.Seconds, CoresOf(pid));
  std::this_thread::sleep_for(std::chrono::seconds(options.Seconds));
  recorder.Close();
  const double windowSeconds = std::chrono::duration<double>(Steady::now() - windowStart).count();
  const auto after = pid != 0 ? ReadProcess(pid) : std::nullopt;
  const double clientAfter = ThreadsCpuSeconds(threads);
  const BaselineResult baselineResult = baseline ? baseline->Finish() : BaselineResult{};

  stop.store(true);
  for (auto& thread : threads) thread.join();
  std::vector<SeatCounts> seatCounts;
  for (const auto& reader : readers) {
    reader->Flush();
    for (const auto& counts : reader->Counts()) seatCounts.push_back(counts);
  }
  readers.clear();
  baseline.reset();

  std::int64_t messages = 0;
  std::int64_t bytes = 0;
  std::vector<double> positionRates;
  double longestGapMs = 0;
  int starved = 0;
  for (const auto& counts : seatCounts) {
    messages += counts.Messages;
    bytes += counts.Bytes;
    const double rate = static_cast<double>(counts.Positions) / windowSeconds;
    positionRates.push_back(rate);
    longestGapMs = std::max(longestGapMs, counts.LongestGapMs);
    // A seat fed at the tick gets about ten positions a second; under eight, or a silence of
    // half a second, is a starved seat.
    if (rate < 8.0 || counts.LongestGapMs > 500) ++starved;
  }
  std::sort(positionRates.begin(), positionRates.end());
  auto delays = recorder.Delays();
  std::sort(delays.begin(), delays.end());

  std::printf("seats: %d asked, %d connected, %d failed, connected in %.2f s\n", options.Seats,
              connected.load(), failed.load(), connectSeconds);
  std::printf("window: %.2f s\n", windowSeconds);
  std::printf("delivered: %.0f messages/s in all, %.1f MB/s, %.2f messages/s per seat\n",
              static_cast<double>(messages) / windowSeconds,
              static_cast<double>(bytes) / windowSeconds / 1e6,
              static_cast<double>(messages) / windowSeconds / std::max(1, options.Seats));
  std::printf("pos per seat: min %.2f/s, median %.2f/s, max %.2f/s; longest silence %.0f ms\n",
              positionRates.empty() ? 0 : positionRates.front(), Percentile(positionRates, 0.5),
              positionRates.empty() ? 0 : positionRates.back(), longestGapMs);
  std::printf("starved seats: %d  [%s]\n", starved, Verdict(starved == 0 && failed.load() == 0));
  const double p99 = Percentile(delays, 0.99);
  std::printf("delivery delay: p50 %.2f ms, p90 %.2f ms, p99 %.2f ms, max %.2f ms  [%s]\n",
              Percentile(delays, 0.5), Percentile(delays, 0.9), p99,
              delays.empty() ? 0 : delays.back(), Verdict(!delays.empty() && p99 < 25));
  auto positionDelays = recorder.PositionDelays();
  std::sort(positionDelays.begin(), positionDelays.end());
  std::printf("delivery delay of \"pos\" alone: p50 %.2f ms, p99 %.2f ms, max %.2f ms\n",
              Percentile(positionDelays, 0.5), Percentile(positionDelays, 0.99),
              positionDelays.empty() ? 0 : positionDelays.back());
  // A client short of CPU reads late and shows its own lag as delivery delay.
  std::printf("bench client: CPU %.3f cores on %zu threads\n",
              (clientAfter - clientBefore) / windowSeconds, threads.size());
  if (idle && before && after) {
    const double cores = (after->CpuSeconds - before->CpuSeconds) / windowSeconds;
    std::printf("bridge pid %d: CPU %.3f cores  [%s]\n", pid, cores, Verdict(cores < 1.0));
    if (!position.empty() && messages > 0) {
      const double bridgeUs =
          (after->CpuSeconds - before->CpuSeconds) / static_cast<double>(messages) * 1e6;
      const double baselineUs = baselineResult.Delivered > 0
                                    ? baselineResult.CpuSeconds / baselineResult.Delivered * 1e6
                                    : 0;
      std::printf(
          "CPU per delivered message: bridge %.2f us, epoll baseline %.2f us "
          "(%.0f messages of %zu bytes, same window)\n",
          bridgeUs, baselineUs, baselineResult.Delivered, Frame(position).size());
      const double ratio = baselineUs > 0 ? bridgeUs / baselineUs : 0;
      std::printf("bridge / baseline CPU per message: %.2f  [%s]\n", ratio,
                  Verdict(ratio > 0 && ratio <= 1.3));
    }
    std::printf("bridge RSS: idle %.1f MB [%s], with seats %.1f MB [%s]\n", idle->RssMb,
                Verdict(idle->RssMb < 30), after->RssMb, Verdict(after->RssMb < 64));
  }
  return 0;
}
