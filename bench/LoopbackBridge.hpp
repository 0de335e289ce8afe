#pragma once

// The bridge program as a child process on 127.0.0.1, and plain-socket clients of it, for the
// benches that measure a running bridge under floods of connections: no server-side library
// headers, and clients may leave from any address of 127.0.0.0/8.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace aislewing::bench {

using SteadyClock = std::chrono::steady_clock;

inline sockaddr_in Loopback(std::uint16_t port, const char* ip = "127.0.0.1") {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  ::inet_pton(AF_INET, ip, &address.sin_addr);
  return address;
}

inline std::uint16_t FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = Loopback(0);
  socklen_t size = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    throw std::runtime_error("no free port");
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

/// A socket connected to `to`:`port` (127.0.0.1 unless given) from the address `from`, or -1. A
/// non-blocking one may still be connecting. With `receiveBufferBytes`, its receive buffer is that
/// small (set before connecting, so that the window the bridge sees stays small too).
inline int Connect(std::uint16_t port, const char* from = "127.0.0.1", bool nonBlocking = false,
                   int receiveBufferBytes = 0, const char* to = "127.0.0.1") {
  const int fd =
      ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
  if (fd < 0) return -1;
  if (receiveBufferBytes > 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBufferBytes, sizeof receiveBufferBytes);
  }
  const sockaddr_in local = Loopback(0, from);
  const sockaddr_in address = Loopback(port, to);
  // The port is chosen at connect, for this destination alone: a bind that chose it would need
  // one free for every destination, and under a flood of the bench's own the ports of an address
  // run out long before its connections to one bridge do.
  const int late = 1;
  ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &late, sizeof late);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
      (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
       !(nonBlocking && errno == EINPROGRESS))) {
    ::close(fd);
    return -1;
  }
  return fd;
}

/// Sends all of `bytes` without waiting; false when the socket has no room or is gone.
inline bool Send(int fd, std::string_view bytes) {
  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT) ==
         static_cast<ssize_t>(bytes.size());
}

/// Reads the command line: "--help" prints `usage` and exits; each "--name value" goes to the
/// setter of that name, each flag named in `flags` (no value) to its own. Throws
/// std::invalid_argument for an unknown name or a missing value.
inline void ReadOptions(
    int argc, char** argv, const char* usage,
    const std::map<std::string, std::function<void(const std::string&)>>& values,
    const std::map<std::string, std::function<void()>>& flags = {}) {
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (name == "--help") {
      std::puts(usage);
      std::exit(0);
    }
    if (const auto flag = flags.find(name); flag != flags.end()) {
      flag->second();
      continue;
    }
    const auto setter = values.find(name);
    if (setter == values.end()) throw std::invalid_argument("unknown option " + name);
    if (i + 1 >= argc) throw std::invalid_argument("missing value for " + name);
    setter->second(argv[++i]);
  }
}

/// Raises this process's descriptor limit to its hard limit; throws when that leaves fewer than
/// `needed`.
inline void RaiseOwnDescriptorLimit(rlim_t needed) {
  rlimit own{};
  ::getrlimit(RLIMIT_NOFILE, &own);
  own.rlim_cur = own.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &own);
  if (own.rlim_cur < needed) {
    throw std::runtime_error("this process may open too few descriptors; raise the hard limit");
  }
}

/// A field of process `pid`'s /proc status as a number ("VmRSS:" in KiB, "Threads:"); 0 when
/// not found.
inline double ProcessStatus(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field)) return std::stod(line.substr(field.size()));
  }
  return 0;
}

/// A port free on every address, IPv4 and IPv6, for a bridge on the IPv6 wildcard (which takes
/// IPv4 peers too, as ::ffff: addresses that the bridge counts as the IPv4 addresses they are): a
/// port free on 127.0.0.1 alone may still be held by a client socket that left from another
/// address of lo, and the wildcard could not take it.
inline std::uint16_t FreeDualStackPort() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int off = 0;
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_any;
  socklen_t size = sizeof address;
  if (fd < 0 || ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    throw std::runtime_error("no free port");
  }
  ::close(fd);
  return ntohs(address.sin6_port);
}

/// The bridge program as a child process on 127.0.0.1:`port` (or on `host`, such as "[::]", the
/// IPv6 wildcard that takes IPv4 peers too) with its descriptor limit (soft and hard) set to
/// `limit`, no simulator source and no reachable update server, so it asks no outside service; on
/// the one core `cpu` when given; stopped with SIGTERM. `settings` are more of the bridge's own
/// command-line keys and values ("--ClientRoot", a folder).
class BridgeProcess {
 public:
  BridgeProcess(const std::filesystem::path& program, std::uint16_t port,
                const std::filesystem::path& dataDir, rlim_t limit, int cpu = -1,
                const std::string& host = "127.0.0.1",
                const std::vector<std::string>& settings = {}) {
    std::vector<std::string> args = {program.string(),
                                     "--Port",
                                     std::to_string(port),
                                     "--urls",
                                     "http://" + host + ":" + std::to_string(port),
                                     "--DataDir",
                                     dataDir.string(),
                                     "--StartSource",
                                     "none",
                                     "--Updates:Url",
                                     "http://127.0.0.1:9/updates"};
    args.insert(args.end(), settings.begin(), settings.end());
    std::vector<char*> argv;
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    // Forked before the bench starts any thread.
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      const rlimit limits{limit, limit};
      const int quiet = ::open("/dev/null", O_RDWR);
      ::dup2(quiet, STDIN_FILENO);
      ::dup2(quiet, STDOUT_FILENO);
      ::dup2(quiet, STDERR_FILENO);
      if (::setrlimit(RLIMIT_NOFILE, &limits) != 0) ::_exit(126);
      if (cpu >= 0) {
        cpu_set_t cpus;
        CPU_ZERO(&cpus);
        CPU_SET(cpu, &cpus);
        if (::sched_setaffinity(0, sizeof cpus, &cpus) != 0) ::_exit(125);
      }
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
  }
  ~BridgeProcess() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  BridgeProcess(const BridgeProcess&) = delete;
  BridgeProcess& operator=(const BridgeProcess&) = delete;

  pid_t Pid() const { return pid_; }

  /// A field of the process's /proc status in MB ("VmRSS:", "VmHWM:"); 0 when not found.
  double StatusMb(const std::string& field) const { return ProcessStatus(pid_, field) / 1024.0; }

 private:
  pid_t pid_ = -1;
};

/// One health request on a new connection from `from` (to `to`): its latency, or none when no
/// whole answer head came within five seconds. With `leftFrom`, the port its connection left
/// from (0 when it could not connect).
inline std::optional<std::chrono::duration<double, std::milli>> ProbeHealth(
    std::uint16_t port, const char* from = "127.0.0.1", const char* to = "127.0.0.1",
    std::uint16_t* leftFrom = nullptr) {
  using namespace std::chrono_literals;
  const auto start = SteadyClock::now();
  const auto deadline = start + 5s;
  const int fd = Connect(port, from, true, 0, to);
  if (leftFrom != nullptr) {
    sockaddr_in local{};
    socklen_t size = sizeof local;
    *leftFrom = fd >= 0 && ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) == 0
                    ? ntohs(local.sin_port)
                    : 0;
  }
  if (fd < 0) return std::nullopt;
  const std::string request =
      "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  bool sent = false;
  std::string answer;
  while (SteadyClock::now() < deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    pollfd wait{fd, static_cast<short>(sent ? POLLIN : POLLOUT), 0};
    if (::poll(&wait, 1, static_cast<int>(std::max<long>(1, left.count()))) <= 0) continue;
    if (!sent) {
      sent = Send(fd, request);
      if (!sent) break;
      continue;
    }
    char chunk[4096];
    const auto got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got <= 0) break;
    answer.append(chunk, static_cast<std::size_t>(got));
    if (answer.find("\r\n\r\n") != std::string::npos) {
      ::close(fd);
      if (!answer.starts_with("HTTP/1.1 200")) return std::nullopt;
      return SteadyClock::now() - start;
    }
  }
  ::close(fd);
  return std::nullopt;
}

/// Waits until the bridge answers its health probe; throws after 30 s.
inline void WaitUntilServing(std::uint16_t port) {
  using namespace std::chrono_literals;
  const auto started = SteadyClock::now();
  while (!ProbeHealth(port)) {
    if (SteadyClock::now() - started > 30s) throw std::runtime_error("the bridge did not start");
    std::this_thread::sleep_for(100ms);
  }
}

struct ProbeFigures {
  int Sent = 0;
  int Answered = 0;
  double P50Ms = 0;
  double P90Ms = 0;
  double P99Ms = 0;
  double MaxMs = 0;
  /// The ports the probes with no answer left from (0 for one that could not connect).
  std::vector<std::uint16_t> UnansweredPorts;
};

/// Probes from `from` (to `to`) every 250 ms until `stop`.
inline ProbeFigures Probe(std::uint16_t port, const std::atomic<bool>& stop,
                          const char* from = "127.0.0.1", const char* to = "127.0.0.1") {
  using namespace std::chrono_literals;
  std::vector<double> latencies;
  ProbeFigures figures;
  while (!stop) {
    const auto next = SteadyClock::now() + 250ms;
    ++figures.Sent;
    std::uint16_t leftFrom = 0;
    if (const auto latency = ProbeHealth(port, from, to, &leftFrom)) {
      latencies.push_back(latency->count());
    } else {
      figures.UnansweredPorts.push_back(leftFrom);
    }
    std::this_thread::sleep_until(next);
  }
  std::sort(latencies.begin(), latencies.end());
  figures.Answered = static_cast<int>(latencies.size());
  if (!latencies.empty()) {
    const auto at = [&](double share) {
      return latencies[std::min(
          latencies.size() - 1,
          static_cast<std::size_t>(share * static_cast<double>(latencies.size())))];
    };
    figures.P50Ms = at(0.5);
    figures.P90Ms = at(0.9);
    figures.P99Ms = at(0.99);
    figures.MaxMs = latencies.back();
  }
  return figures;
}

inline void Print(const char* what, const ProbeFigures& figures) {
  std::printf("%-28s %4d probes, %4d unanswered; p50 %8.1f ms, p99 %8.1f ms, longest %8.1f ms\n",
              what, figures.Sent, figures.Sent - figures.Answered, figures.P50Ms, figures.P99Ms,
              figures.MaxMs);
}

}  // namespace aislewing::bench
