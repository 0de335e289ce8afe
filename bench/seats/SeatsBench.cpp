// Load program for a running bridge: connects N seat websockets to "/ws", counts what each
// receives, measures the delivery delay of every message from its envelope's send time, and reads
// the bridge's CPU time and resident memory from /proc. Prints the figures beside the goals:
// every seat fed at the 10 Hz tick, delivery p99 under 25 ms, under one core, RSS under 64 MB
// with 1000 seats and under 30 MB idle.
//
// Then, in the same run, a baseline: a plain epoll loop in this program sends a "pos" message as
// received from the bridge, framed as the bridge frames it, to as many loopback sockets at the
// same 10 Hz with non-blocking sends. Printed: the bridge's CPU per delivered message over the
// baseline's (goal at most 1.3 at 1000 and 5000 seats).
//
//   aislewing_seats_bench [--host 127.0.0.1] [--port 7328] [--seats 1000] [--seconds 10]
//                         [--pid <bridge pid>] [--threads 2]
//
// Without --pid the bridge is the process named "aislewing".

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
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

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Steady = std::chrono::steady_clock;

struct Options {
  std::string Host = "127.0.0.1";
  std::string Port = "7328";
  int Seats = 1000;
  int Seconds = 10;
  int Pid = 0;
  int Threads = 2;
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
    std::lock_guard lock(mutex_);
    open_ = true;
    delaysMs_.clear();
  }
  void Close() {
    std::lock_guard lock(mutex_);
    open_ = false;
  }
  bool IsOpen() {
    std::lock_guard lock(mutex_);
    return open_;
  }
  /// Keeps the first "pos" message seen, for the baseline to send.
  void SamplePosition(std::string_view text) {
    std::lock_guard lock(mutex_);
    if (position_.empty()) position_ = text;
  }
  std::string Position() {
    std::lock_guard lock(mutex_);
    return position_;
  }
  void AddDelays(const std::vector<double>& delaysMs) {
    std::lock_guard lock(mutex_);
    delaysMs_.insert(delaysMs_.end(), delaysMs.begin(), delaysMs.end());
  }
  std::vector<double> Delays() {
    std::lock_guard lock(mutex_);
    return delaysMs_;
  }

 private:
  std::mutex mutex_;
  bool open_ = false;
  std::vector<double> delaysMs_;
  std::string position_;
};

std::int64_t UtcNowTicks() {
  return aislewing::SystemClock::Instance().UtcNow().UtcTicks();
}

/// The text of a top-level member `"name":"…"` near the start of the envelope.
std::optional<std::string_view> Member(std::string_view text, std::string_view name) {
  const std::string key = "\"" + std::string(name) + "\":\"";
  const auto at = text.find(key);
  if (at == std::string_view::npos || at > 128) return std::nullopt;
  const auto start = at + key.size();
  const auto end = text.find('"', start);
  if (end == std::string_view::npos) return std::nullopt;
  return text.substr(start, end - start);
}

class Seat : public std::enable_shared_from_this<Seat> {
 public:
  Seat(net::io_context& io, Recorder& recorder, std::atomic<int>& connected,
       std::atomic<int>& failed)
      : ws_(net::make_strand(io)), recorder_(recorder), connected_(connected), failed_(failed) {}

  void Start(const tcp::resolver::results_type& endpoints, const std::string& hostHeader) {
    host_ = hostHeader;
    beast::get_lowest_layer(ws_).expires_after(std::chrono::seconds(30));
    beast::get_lowest_layer(ws_).async_connect(
        endpoints, [self = shared_from_this()](beast::error_code ec, const tcp::endpoint&) {
          self->OnConnect(ec);
        });
  }

  /// Counts of the window; call after the I/O has stopped.
  SeatCounts Counts() const { return counts_; }
  void Flush() { recorder_.AddDelays(delays_); }
  /// Closes the socket on its strand.
  void Stop() {
    net::post(ws_.get_executor(), [self = shared_from_this()] {
      self->stopped_ = true;
      beast::error_code ignored;
      beast::get_lowest_layer(self->ws_).socket().close(ignored);
    });
  }

 private:
  void OnConnect(beast::error_code ec) {
    if (ec) return Fail();
    beast::get_lowest_layer(ws_).expires_never();
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
    ws_.async_handshake(host_, "/ws", [self = shared_from_this()](beast::error_code error) {
      self->OnHandshake(error);
    });
  }

  void OnHandshake(beast::error_code ec) {
    if (ec) return Fail();
    connected_.fetch_add(1);
    DoRead();
  }

  void DoRead() {
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t bytes) {
      self->OnRead(ec, bytes);
    });
  }

  void OnRead(beast::error_code ec, std::size_t bytes) {
    if (ec) {
      if (!stopped_) Fail();
      return;
    }
    const auto now = Steady::now();
    if (recorder_.IsOpen()) {
      const std::string_view text(static_cast<const char*>(buffer_.data().data()),
                                  buffer_.data().size());
      const auto nowTicks = UtcNowTicks();
      ++counts_.Messages;
      counts_.Bytes += static_cast<std::int64_t>(bytes);
      if (Member(text, "type") == "pos") {
        ++counts_.Positions;
        if (counts_.Positions == 1) recorder_.SamplePosition(text);
      }
      if (const auto sent = Member(text, "sent")) {
        aislewing::DateTimeOffset at;
        if (aislewing::DateTimeOffset::TryParseWire(*sent, at)) {
          delays_.push_back(static_cast<double>(nowTicks - at.UtcTicks()) / 10'000.0);
        }
      }
      if (lastMessage_) {
        const double gapMs = std::chrono::duration<double, std::milli>(now - *lastMessage_).count();
        counts_.LongestGapMs = std::max(counts_.LongestGapMs, gapMs);
      }
      lastMessage_ = now;
    } else {
      lastMessage_.reset();
    }
    buffer_.consume(buffer_.size());
    DoRead();
  }

  void Fail() {
    if (!failedOnce_) {
      failedOnce_ = true;
      failed_.fetch_add(1);
    }
  }

 private:
  websocket::stream<beast::tcp_stream> ws_;
  Recorder& recorder_;
  std::atomic<int>& connected_;
  std::atomic<int>& failed_;
  std::string host_;
  beast::flat_buffer buffer_;
  SeatCounts counts_;
  std::vector<double> delays_;
  std::optional<Steady::time_point> lastMessage_;
  bool stopped_ = false;
  bool failedOnce_ = false;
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

struct BaselineResult {
  double CpuSeconds = 0;
  double Delivered = 0;
};

/// The baseline: one thread with an epoll loop sends `frame` to `seats` loopback sockets ten
/// times a second with non-blocking sends, keeping what a socket would not take until it is
/// writable again; another thread reads the far ends. Returns the sending thread's CPU time and
/// the messages delivered in the window.
BaselineResult RunBaseline(const std::string& frame, int seats, int seconds) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(listener, 4096);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  std::vector<int> senders, readers;
  for (int i = 0; i < seats; ++i) {
    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) break;
    const int server = ::accept(listener, nullptr, nullptr);
    const int one = 1;
    ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::fcntl(server, F_SETFL, O_NONBLOCK);
    ::fcntl(client, F_SETFL, O_NONBLOCK);
    senders.push_back(server);
    readers.push_back(client);
  }
  ::close(listener);

  std::atomic<bool> stop{false};
  std::atomic<std::int64_t> receivedBytes{0};
  std::thread reader([&] {
    const int poll = ::epoll_create1(0);
    for (const int fd : readers) {
      epoll_event event{};
      event.events = EPOLLIN;
      event.data.fd = fd;
      ::epoll_ctl(poll, EPOLL_CTL_ADD, fd, &event);
    }
    std::vector<epoll_event> events(1024);
    std::vector<char> buffer(1 << 16);
    while (!stop.load()) {
      const int ready = ::epoll_wait(poll, events.data(), static_cast<int>(events.size()), 50);
      for (int i = 0; i < ready; ++i) {
        for (ssize_t got; (got = ::read(events[i].data.fd, buffer.data(), buffer.size())) > 0;) {
          receivedBytes.fetch_add(got);
        }
      }
    }
    ::close(poll);
  });

  BaselineResult result;
  std::thread sender([&] {
    const int poll = ::epoll_create1(0);
    std::vector<std::string> pending(senders.size());
    std::vector<epoll_event> events(1024);
    const auto send = [&](std::size_t i, const char* data, std::size_t size) {
      const ssize_t sent = ::send(senders[i], data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
      const std::size_t done = sent > 0 ? static_cast<std::size_t>(sent) : 0;
      if (done == size) return true;
      pending[i].append(data + done, size - done);
      epoll_event event{};
      event.events = EPOLLOUT;
      event.data.u64 = i;
      ::epoll_ctl(poll, EPOLL_CTL_ADD, senders[i], &event);
      return false;
    };
    const auto start = Steady::now();
    const double cpuStart = ThreadCpuSeconds();
    const std::int64_t bytesStart = receivedBytes.load();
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
    result.CpuSeconds = ThreadCpuSeconds() - cpuStart;
    result.Delivered =
        static_cast<double>(receivedBytes.load() - bytesStart) / static_cast<double>(frame.size());
    ::close(poll);
  });
  sender.join();
  stop.store(true);
  reader.join();
  for (const int fd : senders) ::close(fd);
  for (const int fd : readers) ::close(fd);
  return result;
}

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

  net::io_context io;
  auto work = net::make_work_guard(io);
  Recorder recorder;
  std::atomic<int> connected{0};
  std::atomic<int> failed{0};
  tcp::resolver resolver(io);
  const auto endpoints = resolver.resolve(options.Host, options.Port);
  std::vector<std::thread> threads;
  for (int i = 0; i < std::max(1, options.Threads); ++i) threads.emplace_back([&io] { io.run(); });

  std::vector<std::shared_ptr<Seat>> seats;
  const auto connectStart = Steady::now();
  for (int i = 0; i < options.Seats; ++i) {
    auto seat = std::make_shared<Seat>(io, recorder, connected, failed);
    seat->Start(endpoints, options.Host + ":" + options.Port);
    seats.push_back(std::move(seat));
    // A small stagger, so the bridge's accept queue is not the thing being measured.
    if (i % 50 == 49) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  while (connected.load() + failed.load() < options.Seats &&
         Steady::now() - connectStart < std::chrono::seconds(60)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const double connectSeconds = std::chrono::duration<double>(Steady::now() - connectStart).count();
  // Let the first snapshots drain before measuring the steady state.
  std::this_thread::sleep_for(std::chrono::seconds(1));

  const auto before = pid != 0 ? ReadProcess(pid) : std::nullopt;
  const auto windowStart = Steady::now();
  recorder.Open();
  std::this_thread::sleep_for(std::chrono::seconds(options.Seconds));
  recorder.Close();
  const double windowSeconds = std::chrono::duration<double>(Steady::now() - windowStart).count();
  const auto after = pid != 0 ? ReadProcess(pid) : std::nullopt;

  for (const auto& seat : seats) seat->Stop();
  work.reset();
  for (auto& thread : threads) thread.join();
  for (const auto& seat : seats) seat->Flush();

  std::int64_t messages = 0;
  std::int64_t bytes = 0;
  std::vector<double> positionRates;
  double longestGapMs = 0;
  int starved = 0;
  for (const auto& seat : seats) {
    const auto counts = seat->Counts();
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
  if (idle && before && after) {
    const double cores = (after->CpuSeconds - before->CpuSeconds) / windowSeconds;
    std::printf("bridge pid %d: CPU %.3f cores  [%s]\n", pid, cores, Verdict(cores < 1.0));
    const std::string position = recorder.Position();
    if (!position.empty() && messages > 0) {
      const double bridgeUs =
          (after->CpuSeconds - before->CpuSeconds) / static_cast<double>(messages) * 1e6;
      const auto baseline = RunBaseline(Frame(position), options.Seats, options.Seconds);
      const double baselineUs =
          baseline.Delivered > 0 ? baseline.CpuSeconds / baseline.Delivered * 1e6 : 0;
      std::printf(
          "CPU per delivered message: bridge %.2f us, epoll baseline %.2f us "
          "(%.0f messages of %zu bytes)\n",
          bridgeUs, baselineUs, baseline.Delivered, Frame(position).size());
      const double ratio = baselineUs > 0 ? bridgeUs / baselineUs : 0;
      std::printf("bridge / baseline CPU per message: %.2f  [%s]\n", ratio,
                  Verdict(ratio > 0 && ratio <= 1.3));
    }
    std::printf("bridge RSS: idle %.1f MB [%s], with seats %.1f MB [%s]\n", idle->RssMb,
                Verdict(idle->RssMb < 30), after->RssMb, Verdict(after->RssMb < 64));
  }
  return 0;
}
