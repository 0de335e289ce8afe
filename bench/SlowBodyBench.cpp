// Body slowloris against the real bridge program under a small descriptor limit: the bridge runs
// with a soft and hard descriptor limit of 1024 (as after `ulimit -n 1024`), and 1,100
// connections each send a POST head declaring 30,000 bytes, then 5 bytes of the body, then 5 more
// every two seconds, never finishing. A connection the bridge closes is opened again at once, so
// the pressure stays (with --no-reopen it stays closed). Meanwhile a health probe opens a new
// connection every 250 ms and asks for "/api/health", giving up after 5 s. Prints the probes'
// latency (p50, p99, the longest) and how many went unanswered, first on the idle bridge, then
// under the flood, and how many slow connections the bridge closed.
//
//   aislewing_slow_body_bench [--bridge <program>] [--connections 1100] [--limit 1024]
//                             [--seconds 20] [--no-reopen]
//
// The bench raises its own descriptor limit to the hard limit; it needs room for the connections.
// The bridge runs without a simulator source, so it asks no outside service. Timings on a shared
// machine are noisy: compare runs made one after the other.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Options {
  fs::path Bridge = AISLEWING_BRIDGE_PROGRAM;
  int Connections = 1100;
  rlim_t Limit = 1024;
  int Seconds = 20;
  bool Reopen = true;
};

Options ParseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (name == "--no-reopen") {
      options.Reopen = false;
      continue;
    }
    if (name == "--help") {
      std::puts(
          "aislewing_slow_body_bench [--bridge <program>] [--connections 1100] [--limit 1024] "
          "[--seconds 20] [--no-reopen]");
      std::exit(0);
    }
    if (i + 1 >= argc) throw std::invalid_argument("missing value for " + name);
    const std::string value = argv[++i];
    if (name == "--bridge") {
      options.Bridge = value;
    } else if (name == "--connections") {
      options.Connections = std::stoi(value);
    } else if (name == "--limit") {
      options.Limit = static_cast<rlim_t>(std::stoul(value));
    } else if (name == "--seconds") {
      options.Seconds = std::stoi(value);
    } else {
      throw std::invalid_argument("unknown option " + name);
    }
  }
  return options;
}

sockaddr_in Loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

std::uint16_t FreePort() {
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

/// A connected socket, or -1.
int Connect(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const sockaddr_in address = Loopback(port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool Send(int fd, const std::string& bytes) {
  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT) ==
         static_cast<ssize_t>(bytes.size());
}

/// The bridge as a child process with its descriptor limit lowered; stopped with SIGTERM.
class Bridge {
 public:
  Bridge(const Options& options, std::uint16_t port, const fs::path& dataDir) {
    const std::vector<std::string> args = {options.Bridge.string(),
                                           "--Port",
                                           std::to_string(port),
                                           "--urls",
                                           "http://127.0.0.1:" + std::to_string(port),
                                           "--DataDir",
                                           dataDir.string(),
                                           "--StartSource",
                                           "none",
                                           "--Updates:Url",
                                           "http://127.0.0.1:9/updates"};
    std::vector<char*> argv;
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    // Forked before the bench starts any thread.
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      const rlimit limit{options.Limit, options.Limit};
      const int quiet = ::open("/dev/null", O_RDWR);
      ::dup2(quiet, STDIN_FILENO);
      ::dup2(quiet, STDOUT_FILENO);
      ::dup2(quiet, STDERR_FILENO);
      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(126);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
  }
  ~Bridge() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

 private:
  pid_t pid_ = -1;
};

/// One health request on a new connection: its latency, or none when no whole answer head came
/// within five seconds.
std::optional<std::chrono::duration<double, std::milli>> ProbeHealth(std::uint16_t port) {
  const auto start = Clock::now();
  const auto deadline = start + 5s;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::nullopt;
  const sockaddr_in address = Loopback(port);
  ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  const std::string request =
      "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  bool sent = false;
  std::string answer;
  while (Clock::now() < deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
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
      return Clock::now() - start;
    }
  }
  ::close(fd);
  return std::nullopt;
}

struct ProbeFigures {
  int Sent = 0;
  int Answered = 0;
  double P50Ms = 0;
  double P99Ms = 0;
  double MaxMs = 0;
};

/// Probes every 250 ms until `stop`.
ProbeFigures Probe(std::uint16_t port, const std::atomic<bool>& stop) {
  std::vector<double> latencies;
  ProbeFigures figures;
  while (!stop) {
    const auto next = Clock::now() + 250ms;
    ++figures.Sent;
    if (const auto latency = ProbeHealth(port)) latencies.push_back(latency->count());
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
    figures.P99Ms = at(0.99);
    figures.MaxMs = latencies.back();
  }
  return figures;
}

void Print(const char* what, const ProbeFigures& figures) {
  std::printf("%-28s %4d probes, %4d unanswered; p50 %8.1f ms, p99 %8.1f ms, longest %8.1f ms\n",
              what, figures.Sent, figures.Sent - figures.Answered, figures.P50Ms, figures.P99Ms,
              figures.MaxMs);
}

/// The flood: every connection in the middle of a body it never finishes.
class SlowBodies {
 public:
  SlowBodies(std::uint16_t port, int count, bool reopen)
      : port_(port), reopen_(reopen), fds_(static_cast<std::size_t>(count), -1) {
    for (auto& fd : fds_) Open(fd);
  }
  ~SlowBodies() {
    for (const int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }
  SlowBodies(const SlowBodies&) = delete;
  SlowBodies& operator=(const SlowBodies&) = delete;

  /// Sends 5 more bytes on every connection every two seconds and (when asked to) opens again at
  /// once what the bridge closed, until `stop`.
  void Run(const std::atomic<bool>& stop) {
    auto nextTrickle = Clock::now() + 2s;
    std::vector<pollfd> waits(fds_.size());
    while (!stop) {
      for (std::size_t i = 0; i < fds_.size(); ++i) waits[i] = {fds_[i], POLLIN, 0};
      ::poll(waits.data(), waits.size(), 50);
      const bool trickle = Clock::now() >= nextTrickle;
      if (trickle) nextTrickle += 2s;
      for (std::size_t i = 0; i < fds_.size(); ++i) {
        if (fds_[i] < 0) {
          if (reopen_) Open(fds_[i]);
          continue;
        }
        // The bridge never answers a body it is still waiting for: anything readable is its
        // closing (or an answer after which it closes).
        const bool closed = (waits[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
        if (closed || (trickle && !Send(fds_[i], "abcde"))) {
          ++closed_;
          ::close(fds_[i]);
          fds_[i] = -1;
          if (reopen_) Open(fds_[i]);
        }
      }
    }
  }
  /// The slow connections the bridge closed.
  int Closed() const { return closed_; }

 private:
  void Open(int& fd) {
    fd = Connect(port_);
    if (fd < 0) return;
    const std::string head =
        "POST /api/admin/settings HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        "Content-Type: application/json\r\nContent-Length: 30000\r\n\r\nabcde";
    if (!Send(fd, head)) {
      ::close(fd);
      fd = -1;
    }
  }

  std::uint16_t port_;
  bool reopen_ = true;
  std::vector<int> fds_;
  int closed_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  try {
    const Options options = ParseOptions(argc, argv);
    rlimit own{};
    ::getrlimit(RLIMIT_NOFILE, &own);
    own.rlim_cur = own.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &own);
    if (own.rlim_cur < static_cast<rlim_t>(options.Connections) + 64) {
      throw std::runtime_error("this process may open too few descriptors; raise the hard limit");
    }
    const fs::path dataDir =
        fs::temp_directory_path() / ("aislewing-slow-body-" + std::to_string(::getpid()));
    fs::create_directories(dataDir);
    const std::uint16_t port = FreePort();
    ProbeFigures idle;
    ProbeFigures flood;
    int closed = 0;
    {
      Bridge bridge(options, port, dataDir);
      const auto started = Clock::now();
      while (!ProbeHealth(port)) {
        if (Clock::now() - started > 30s) throw std::runtime_error("the bridge did not start");
        std::this_thread::sleep_for(100ms);
      }
      std::atomic<bool> stop = false;
      std::jthread stopper([&] {
        std::this_thread::sleep_for(5s);
        stop = true;
      });
      idle = Probe(port, stop);
      stopper.join();

      SlowBodies bodies(port, options.Connections, options.Reopen);
      stop = false;
      std::jthread flooding([&] { bodies.Run(stop); });
      std::jthread probing([&] { flood = Probe(port, stop); });
      std::this_thread::sleep_for(std::chrono::seconds(options.Seconds));
      stop = true;
      flooding.join();
      probing.join();
      closed = bodies.Closed();
    }
    fs::remove_all(dataDir);
    std::printf(
        "bridge: %s, descriptor limit %llu; %d connections sending a body slowly for %d s\n",
        options.Bridge.c_str(), static_cast<unsigned long long>(options.Limit), options.Connections,
        options.Seconds);
    Print("/api/health, idle", idle);
    Print("/api/health, slow bodies", flood);
    std::printf("slow connections the bridge closed%s: %d\n",
                options.Reopen ? " (each opened again)" : "", closed);
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
}
