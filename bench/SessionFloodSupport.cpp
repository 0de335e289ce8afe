/*
 * Helpers for a load benchmark that opens many clients on local addresses against a bridge process
 * and prints whether goals were met. A WebSocket client starts in OpenLanSeat; KeptSeats::Run then
 * polls the kept ones, reads them through ReadSeat and records how they ended, under the same
 * mutex that Endings and Closed take. Uploads and slow fetches advance in small steps that their
 * caller repeats. MeasureOn reserves a core in shared state that LeaveMeasureCore reads, so it has
 * to run before the threads that are to leave that core.
 */
#include "SessionFloodSupport.hpp"

// The system's own tcp_info, which says how much of what was sent its peer acknowledged.
#include <linux/tcp.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cstdarg>
#include <cstring>
#include <fstream>

namespace aislewing::bench {

// The zero timeout makes this a glance that consumes no data. A hang-up or socket error counts as
// well as bytes to read, because poll reports those unasked.
bool Spoke(int fd) {
  pollfd wait{fd, POLLIN, 0};
  return ::poll(&wait, 1, 0) == 1;
}

// Port in host byte order, or 0 for a negative descriptor or a failed lookup.
std::uint16_t LocalPort(int fd) {
  sockaddr_storage local{};
  socklen_t size = sizeof local;
  if (fd < 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0) return 0;
  if (local.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&local)->sin6_port);
  }
  return ntohs(reinterpret_cast<const sockaddr_in*>(&local)->sin_port);
}

std::string WireOf(int fd) {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return "its system says nothing";
  // What is acknowledged counts the handshake's SYN too.
  const auto acked = info.tcpi_bytes_acked > 0 ? info.tcpi_bytes_acked - 1 : 0;
  return Printed("its system had %llu bytes acknowledged and sent %u segments again",
                 static_cast<unsigned long long>(acked), info.tcpi_total_retrans);
}

// The thread is already spinning when it is pinned, so it can use another core for a moment; once
// the constructor returns it is bound to the given one.
BusyCore::BusyCore(int cpu)
    : thread_([](std::stop_token stop) {
        // Nothing but the check: the loop takes all of the core the scheduler gives it.
        while (!stop.stop_requested()) {
        }
      }) {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  CPU_SET(cpu, &cpus);
  if (::pthread_setaffinity_np(thread_.native_handle(), sizeof cpus, &cpus) != 0) {
    thread_.request_stop();
    thread_.join();
    throw std::runtime_error("the busy thread cannot run on core " + std::to_string(cpu));
  }
}

namespace {

/// The cores the process had before MeasureOn, and the one it set aside: -1 for none.
cpu_set_t floodCpus;
// Stored after floodCpus is complete, so a thread that sees a core here also sees the finished
// set.
std::atomic<int> measureCpu = -1;

}  // namespace

// Pins the calling thread only, but threads and processes it starts later inherit the pin until
// they change it. A second call from the same thread throws, since that thread then has one core
// left.
void MeasureOn(int cpu) {
  cpu_set_t all;
  CPU_ZERO(&all);
  if (::sched_getaffinity(0, sizeof all, &all) != 0 || !CPU_ISSET(cpu, &all) ||
      CPU_COUNT(&all) < 2) {
    throw std::runtime_error("--measure-cpu needs core " + std::to_string(cpu) +
                             " and another among the bench's cores");
  }
  floodCpus = all;
  // With cores 0 to 3 and cpu 2, the flood keeps 0, 1 and 3.
  CPU_CLR(cpu, &floodCpus);
  measureCpu = cpu;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  if (::pthread_setaffinity_np(::pthread_self(), sizeof one, &one) != 0) {
    throw std::runtime_error("the measured hosts cannot run on core " + std::to_string(cpu));
  }
}

// Moves only the calling thread, so a flood thread has to call it itself. Without an earlier
// MeasureOn it does nothing.
void LeaveMeasureCore() {
  if (measureCpu < 0) return;
  ::pthread_setaffinity_np(::pthread_self(), sizeof floodCpus, &floodCpus);
}

// VmRSS is the resident size at the moment of reading, not the peak.
double IdleResidentMb(const BridgeProcess& bridge, std::uint16_t port) {
  WaitUntilServing(port);
  std::this_thread::sleep_for(2s);
  return bridge.StatusMb("VmRSS:");
}

// JSON of exactly length bytes: for 20, the 9-byte opening, 9 fill bytes and the 2-byte ending.
// Length must be at least 11, or the unsigned subtraction wraps and the string constructor throws.
std::string ReportBody(std::size_t length) {
  std::string body = "{\"fill\":\"";
  body += std::string(length - body.size() - 2, 'r');
  body += "\"}";
  return body;
}

bool StepAll(std::initializer_list<PacedUpload*> uploads) {
  bool on = false;
  // Step stands left of the || so that it runs for every upload; the other way round, the first
  // active one would keep the rest from moving.
  for (PacedUpload* upload : uploads) on = upload->Step() || on;
  return on;
}

// Size of the first answer, headers included, or 0 while it is incomplete. With the blank line
// found at 40 and a Content-Length of 5, it returns 49 once 49 bytes are there. Without that
// field, matched in this exact spelling, the answer ends at its headers.
std::size_t AnswerLength(const std::string& bytes) {
  const auto end = bytes.find("\r\n\r\n");
  if (end == std::string::npos) return 0;
  std::size_t body = 0;
  const auto field = bytes.find("Content-Length:");
  if (field != std::string::npos && field < end) body = std::stoul(bytes.substr(field + 15));
  return bytes.size() >= end + 4 + body ? end + 4 + body : 0;
}

std::string StatusLine(const std::string& answer) {
  const auto end = answer.find("\r\n");
  return end == std::string::npos ? std::string() : answer.substr(0, end);
}

// Text beyond 511 characters is cut off.
[[gnu::format(printf, 1, 2)]] std::string Printed(const char* format, ...) {
  char text[512];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  return text;
}

void PrintBridge(const Options& options, rlim_t limit) {
  std::printf("bridge: %s, descriptor limit %llu\n", options.Bridge.c_str(),
              static_cast<unsigned long long>(limit));
}

// Only prints: a missed goal neither stops the run nor is remembered here.
void Goal(const char* goal, bool met, const std::string& measured) {
  std::printf("  %s  %-52s %s\n", met ? "PASS" : "FAIL", goal, measured.c_str());
}

std::string LanAddress(int index) {
  return "127.0." + std::to_string(1 + index / 250) + "." + std::to_string(1 + index % 250);
}

std::vector<std::string> LanAddresses(int count, bool ipv6) {
  std::vector<std::string> from;
  // The IPv6 suffix is hexadecimal, so the sixteenth address is fd00::10. One group holds at most
  // ffff, which limits count to 65535.
  for (int i = 0; i < count; ++i) from.push_back(ipv6 ? Printed("fd00::%x", i + 1) : LanAddress(i));
  return from;
}

// Headers plus the first sent bytes of a body: an opening brace and then spaces, which JSON
// allows, so a parser has to wait for more. Sent must be at least 1. A declared length may exceed
// it, leaving the request unfinished.
std::string BodyOpening(const char* target, std::optional<std::size_t> declared, std::size_t sent,
                        const char* type) {
  const std::string framing = declared ? "Content-Length: " + std::to_string(*declared)
                                       : std::string("Transfer-Encoding: chunked");
  // In chunks the body is one chunk, never finished: 1,024 bytes, or 1 MiB for a longer start.
  const char* chunk = declared ? "" : sent <= 1024 ? "400\r\n" : "100000\r\n";
  return std::string("POST ") + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " + type +
         "\r\n" + framing + "\r\n\r\n" + chunk + "{" + std::string(sent - 1, ' ');
}

PacedUpload PlaybackCommand(std::uint16_t port) {
  const std::string command = "{\"paused\": false}";
  return PacedUpload(port, "127.0.0.1", "/api/admin/playback", "application/json", command,
                     command.size(), 0ms, command.size());
}

PacedUpload FastInstall(std::uint16_t port, std::size_t length) {
  return PacedUpload::Install(port, length, 64 * 1024, 0ms, length);
}

// An answer that came before the whole body was read is reported apart from no answer, though both
// miss the goal.
void JudgeInstall(const char* goal, const PacedUpload& install, std::size_t length) {
  Goal(goal, install.ReadAndAnswered(),
       install.ReadAndAnswered() ? Printed("read and answered in %.2f s", install.Seconds())
       : install.Answered()
           ? Printed("answered after %zu of %zu bytes", install.Sent(), length)
           : Printed("no answer; %zu of %zu bytes went out (the system buffers some MB unread)",
                     install.Sent(), length));
}

void CheckIpv6Clients(std::uint16_t port, Door door) {
  const int fd = ConnectFrom(port, "fd00::1", door);
  pollfd connected{fd, POLLOUT, 0};
  // Starts as a failure, so a socket that could not be opened or a connect that takes over 2 s
  // ends in the throw below. Writable alone proves nothing, as a refused connect also ends the
  // wait; only a SO_ERROR of 0 means connected.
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

// Steps at least once, even with no time allowed. After a timeout the upload comes back
// unfinished, so the caller has to ask it how far it got.
PacedUpload RunUpload(PacedUpload upload, Clock::duration within) {
  const auto giveUp = Clock::now() + within;
  while (upload.Step() && Clock::now() < giveUp) std::this_thread::sleep_for(1ms);
  return upload;
}

std::pair<std::uint16_t, const char*> WildcardListener(bool ipv6) {
  return {FreeDualStackPort(), ipv6 ? "[::]" : "0.0.0.0"};
}

// Returns 0 on timeout, on a poll error and when less than a whole millisecond is left. Otherwise
// the result may hold POLLERR or POLLHUP without the requested events, so test the bit where that
// matters.
short WaitFor(int fd, short events, Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  pollfd wait{fd, events, 0};
  if (left <= 0 || ::poll(&wait, 1, static_cast<int>(left)) <= 0) return 0;
  return wait.revents;
}

// On failure Failure holds the reason and Fd is -1. A refusal by status also gives Fd -1, but
// shows in Status alone. Otherwise the caller receives an open descriptor.
LanSeat OpenLanSeat(std::uint16_t port, const std::string& from, bool firstMessage,
                    const char* path, Door door) {
  const auto start = Clock::now();
  LanSeat seat;
  const auto fail = [&seat](const char* why) {
    seat.Failure = why;
    if (seat.Fd >= 0) ::close(seat.Fd);
    seat.Fd = -1;
    return std::move(seat);
  };
  seat.Fd = ConnectFrom(port, from, door);
  if (seat.Fd < 0) return fail("cannot connect");
  const std::string request =
      "GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  // One limit for connecting and the upgrade answer together, counted from before the connect.
  auto deadline = start + 5s;
  if ((WaitFor(seat.Fd, POLLOUT, deadline) & POLLOUT) == 0 || !Send(seat.Fd, request)) {
    return fail("not connected within 5 s");
  }
  std::string head;
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (WaitFor(seat.Fd, POLLIN, deadline) == 0) return fail("no answer within 5 s");
    char chunk[4096];
    const auto got = ::recv(seat.Fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (got <= 0) return fail("closed without an answer");
    head.append(chunk, static_cast<std::size_t>(got));
  }
  // The status follows the nine characters of "HTTP/1.1 ".
  seat.Status = std::atoi(head.c_str() + 9);
  // Frames can arrive in the same read as the headers; they are kept here for ReadSeat.
  seat.In = head.substr(head.find("\r\n\r\n") + 4);
  if (seat.Status != 101) {
    ::close(seat.Fd);
    seat.Fd = -1;
    return seat;
  }
  // The first message gets five seconds of its own. Two bytes, the smallest WebSocket frame
  // header, count as its arrival. If none comes the seat is still returned, only without a time.
  deadline = Clock::now() + 5s;
  while (firstMessage && seat.In.size() < 2 && WaitFor(seat.Fd, POLLIN, deadline) != 0) {
    char chunk[4096];
    const auto got = ::recv(seat.Fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (got <= 0) break;
    seat.In.append(chunk, static_cast<std::size_t>(got));
  }
  if (firstMessage && seat.In.size() >= 2) {
    seat.FirstMessageMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  }
  return seat;
}

// Empties the socket without blocking, then parses what has gathered. An empty result means the
// seat is still open. A close frame is reported first, whether or not the connection has ended
// too.
std::string ReadSeat(LanSeat& seat) {
  char chunk[16384];
  ssize_t got = 0;
  while ((got = ::recv(seat.Fd, chunk, sizeof chunk, MSG_DONTWAIT)) > 0) {
    seat.In.append(chunk, static_cast<std::size_t>(got));
  }
  // Read errno before any other call can change it. Would-block means the socket is merely
  // drained; 0 or another error means it ended.
  const bool open = got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  if (const auto code = TakeWebSocketFrames(seat.In, seat.Skip)) {
    return "close frame " + std::to_string(*code);
  }
  return open ? std::string() : "ended without a close frame";
}

std::vector<std::string> KeptSeats::Endings(Clock::time_point origin) const {
  const std::lock_guard lock(mutex_);
  std::vector<std::string> lines;
  for (const auto& [label, how, at] : endings_) {
    lines.push_back(Printed("%s: %s at %.1f s", label.c_str(), how.c_str(),
                            std::chrono::duration<double>(at - origin).count()));
  }
  return lines;
}

// Plain prefix match: "seat 1" also counts "seat 12", and an empty prefix counts every ending.
int KeptSeats::Closed(const std::string& prefix) const {
  const std::lock_guard lock(mutex_);
  return static_cast<int>(std::count_if(endings_.begin(), endings_.end(), [&](const auto& e) {
    return std::get<0>(e).starts_with(prefix);
  }));
}

// The list is rebuilt under the lock, but poll waits outside it so that other callers are not held
// up. Seats may be added meanwhile and join the next round; removing or reordering them would
// break the indexes in which.
void KeptSeats::Run(std::stop_token stop) {
  std::vector<pollfd> waits;
  std::vector<std::size_t> which;
  while (!stop.stop_requested()) {
    {
      const std::lock_guard lock(mutex_);
      waits.clear();
      which.clear();
      for (std::size_t i = 0; i < seats_.size(); ++i) {
        if (seats_[i].Ended) continue;
        waits.push_back({seats_[i].Seat.Fd, POLLIN, 0});
        which.push_back(i);
      }
    }
    if (::poll(waits.data(), waits.size(), 10) <= 0) {
      if (waits.empty()) std::this_thread::sleep_for(10ms);
      continue;
    }
    const std::lock_guard lock(mutex_);
    for (std::size_t k = 0; k < waits.size(); ++k) {
      if (waits[k].revents == 0) continue;
      auto& kept = seats_[which[k]];
      const std::string how = ReadSeat(kept.Seat);
      if (how.empty()) continue;
      // Takes the seat out of later rounds. An ended socket stays readable, so it would otherwise
      // be recorded again and again.
      kept.Ended = true;
      endings_.emplace_back(kept.Label, how, Clock::now());
    }
  }
}

fs::path MakeClientFolder(const fs::path& dataDir) {
  const fs::path client = dataDir / "client";
  fs::create_directories(client);
  std::ofstream(client / "index.html") << "<!doctype html><title>seat</title>\n";
  std::ofstream video(client / "flight.mp4", std::ios::binary);
  std::string block(64 * 1024, '\0');
  // A pattern that repeats every 251 bytes, beginning 0, 131, 11.
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 % 251);
  // Whole blocks only, so the file size is ClientVideoBytes rounded up to a multiple of 64 KiB.
  for (std::size_t written = 0; written < ClientVideoBytes; written += block.size()) video << block;
  std::ofstream(client / "poster.jpg", std::ios::binary) << block.substr(0, ClientPosterBytes);
  return client;
}

// Meant to be called repeatedly: it reads until the total since Start catches up with the rate, or
// nothing is waiting. The time is taken once on entry, so the allowance cannot grow during the
// loop.
void ReadPaced(SlowFetch& fetch, double bytesPerSecond) {
  const auto now = Clock::now();
  const double allowed = bytesPerSecond * std::chrono::duration<double>(now - fetch.Start).count();
  char chunk[16384];
  while (fetch.Ending.empty()) {
    const double taken = static_cast<double>(fetch.Head.size() + fetch.Received);
    if (taken >= allowed) return;
    // At 1000 bytes per second, 2 s in with 1500 taken, this asks for 501. The extra byte keeps
    // the request above zero; a zero-length recv would return 0 and look like a close.
    const auto want = std::min(sizeof chunk, static_cast<std::size_t>(allowed - taken) + 1);
    const auto got = ::recv(fetch.Fd, chunk, want, MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (got <= 0) {
      fetch.Ending = got == 0              ? (fetch.Whole() ? "closed" : "closed early")
                     : errno == ECONNRESET ? "reset"
                                           : std::string("failed: ") + std::strerror(errno);
      fetch.Seconds = std::chrono::duration<double>(now - fetch.Start).count();
      return;
    }
    std::size_t used = 0;
    // Until Body is set, bytes go to Head, and the search covers all of it, so a blank line split
    // between reads is still found.
    if (!fetch.Body) {
      const auto before = fetch.Head.size();
      fetch.Head.append(chunk, static_cast<std::size_t>(got));
      const auto end = fetch.Head.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      fetch.Status = StatusLine(fetch.Head);
      const auto field = fetch.Head.find("Content-Length:");
      fetch.Body =
          field != std::string::npos && field < end ? std::stoul(fetch.Head.substr(field + 15)) : 0;
      // How much of this read belonged to the headers. With 300 bytes held, 200 read and the blank
      // line at 356, used is 60 and the other 140 count as body.
      used = end + 4 - before;
      fetch.Head.resize(end + 4);
    }
    fetch.Received += static_cast<std::size_t>(got) - used;
    // A kept connection does not close after the answer, so its end has to be told from the size.
    if (fetch.KeepAlive && fetch.Whole()) {
      fetch.Ending = "whole, connection kept";
      fetch.Seconds = std::chrono::duration<double>(now - fetch.Start).count();
    }
  }
}

}  // namespace aislewing::bench
