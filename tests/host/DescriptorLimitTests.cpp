#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <random>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/Clock.hpp"
#include "host/AdminNetworkGuard.hpp"
#include "host/HttpServer.hpp"
#include "host/detail/DescriptorBounds.hpp"
#include "host/detail/ServerCore.hpp"
#include "hub/WebSocket.hpp"
#include "support/CapturingSink.hpp"
#include "support/LoopbackClient.hpp"
#include "support/ManualClock.hpp"
#include "support/TestSeed.hpp"

namespace aislewing::host {
namespace {

constexpr rlim_t ChildDescriptorLimit = 48;
constexpr int IdleConnections = 100;
/// What the parent tells the child: finish, or move the server's clock on by a second.
constexpr char FinishCommand = 1;
constexpr char AdvanceCommand = 2;
/// What the parent tells the child: the request blocked on "/api/block" may end.
constexpr char ReleaseCommand = 3;
/// What the parent tells the child: open 60 descriptors more and keep them, as a program does
/// while it fetches.
constexpr char HoldSomeCommand = 4;
/// What the parent tells the child: move the server's clock on by a tenth of a second.
constexpr char TickCommand = 5;
/// What the parent tells the child: hold the local network's I/O thread (a handler waits on it)
/// until UnblockCommand, which answers once every handler queued meanwhile has run.
constexpr char BlockCommand = 6;
constexpr char UnblockCommand = 7;
/// What the parent tells the child: have WakerThreads threads tell the server that room may have
/// come, over and over, until QuietCommand.
constexpr char WakeCommand = 8;
constexpr char QuietCommand = 9;
constexpr int WakerThreads = 4;

/// The size of "/api/file": more than a client's system takes in unread, well less than what
/// the server's takes from it on loopback.
constexpr std::size_t FileBytes = 1 << 20;

bool WriteAll(int fd, const void* data, std::size_t size) {
  return ::write(fd, data, size) == static_cast<ssize_t>(size);
}
bool ReadAll(int fd, void* data, std::size_t size) {
  return ::read(fd, data, size) == static_cast<ssize_t>(size);
}

/// A connection to 127.0.0.1:`port` leaving from `from` (an address of 127.0.0.0/8); with
/// `receiveBufferBytes`, a receive buffer that small (set before connecting, so the window the
/// server sees stays small too).
int Connect(std::uint16_t port, test::LocalAddress from = {}, int receiveBufferBytes = 0,
            test::LocalAddress to = {}) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (receiveBufferBytes > 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBufferBytes, sizeof receiveBufferBytes);
  }
  sockaddr_in local{};
  local.sin_family = AF_INET;
  if (::inet_pton(AF_INET, std::string(from.Ip).c_str(), &local.sin_addr) != 1 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    ::close(fd);
    return -1;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  if (::inet_pton(AF_INET, std::string(to.Ip).c_str(), &address.sin_addr) != 1) {
    ::close(fd);
    return -1;
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

constexpr std::string_view HealthRequest =
    "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";

/// One request (by default the health request) on a new connection from `from`; the whole
/// answer.
std::string Exchange(std::uint16_t port, std::string_view request = HealthRequest,
                     test::LocalAddress from = {}) {
  const int fd = Connect(port, from);
  if (fd < 0) return {};
  // A guard against a hang, not a wait: a server that never answers fails the test here.
  timeval timeout{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  std::string answer;
  if (WriteAll(fd, request.data(), request.size())) {
    char buffer[512];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) answer.append(buffer, n);
  }
  ::close(fd);
  return answer;
}

/// Asks for a websocket on `path` over a new connection; the answer's status, 0 for none. The
/// connection stays open (its descriptor is returned in `fd`).
int Upgrade(std::uint16_t port, const std::string& path, int& fd, test::LocalAddress from = {}) {
  fd = Connect(port, from);
  if (fd < 0) return 0;
  timeval timeout{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  const std::string request = "GET " + path +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\n"
                              "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  if (!WriteAll(fd, request.data(), request.size())) return 0;
  std::string answer;
  char c = 0;
  while (!answer.ends_with("\r\n\r\n") && ::read(fd, &c, 1) == 1) answer += c;
  return answer.size() > 12 ? std::atoi(answer.substr(9, 3).c_str()) : 0;
}

/// What the child tells when it finishes.
struct Finished {
  int Warnings = 0;  ///< accept warnings it wrote
  int SlowRuns = 0;  ///< handlers of "/api/slow" that ran
};

/// The child: a server on `ioThreads` I/O threads under a small descriptor limit (lowered before
/// or after the server starts), holding `aboveLimit` descriptors numbered past that limit (as a
/// process inherits them from a parent with a higher one), with a seat and an admin websocket that
/// keep their sockets, on a clock that moves when the parent says so. Sends its port, then follows
/// the parent's commands; when told to finish, sends how many accept warnings it wrote.
int RunLimitedServer(int fromParent, int toParent, bool limitFirst, rlim_t descriptorLimit,
                     int aboveLimit, bool wildcard, std::size_t ioThreads) {
  // Descriptors inherited from whatever started the tests would take some of a limit this small,
  // a different number in every environment: the child starts with its pipes alone.
  std::vector<int> inherited;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    inherited.push_back(std::stoi(entry.path().filename().string()));
  }
  for (const int fd : inherited) {
    if (fd > STDERR_FILENO && fd != fromParent && fd != toParent) ::close(fd);
  }
  for (int i = 0; i < aboveLimit; ++i) {
    if (::dup2(toParent, static_cast<int>(descriptorLimit) + 10 + i) < 0) return 9;
  }
  LogManager manager;
  auto sink = std::make_shared<aislewing::test::CapturingSink>();
  manager.AddSink(sink);
  api::RouteTable routes;
  routes.MapGet("/api/health", {}, [](const api::BoundRequest&) { return api::Result::Ok(1); });
  routes.MapPost("/api/echo", {}, [](const api::BoundRequest&) { return api::Result::Ok(2); });
  // An answer larger than the most the system buffers for a connection, so the server is left
  // writing it when the client reads nothing.
  routes.MapGet("/api/large", {}, [](const api::BoundRequest&) {
    return api::Result::FileBytes(std::string(6 << 20, 'x'), "text/plain");
  });
  // A file that the system takes whole from the server, however little its client has read: the
  // connection lingers with most of it not yet received.
  routes.MapGet("/api/file", {}, [](const api::BoundRequest&) {
    return api::Result::FileBytes(std::string(FileBytes, 'f'), "text/plain");
  });
  // A request that holds the one worker thread until the parent releases it, and one whose
  // handler takes a while there, so that others wait for it.
  std::promise<void> release;
  routes.MapGet("/api/block", {},
                [released = release.get_future().share()](const api::BoundRequest&) {
                  released.wait_for(std::chrono::seconds(20));
                  return api::Result::Ok(4);
                });
  std::atomic<int> slowRuns = 0;
  routes.MapGet("/api/slow", {}, [&slowRuns](const api::BoundRequest&) {
    ++slowRuns;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return api::Result::Ok(3);
  });
  std::mutex keptMutex;
  std::vector<std::shared_ptr<hub::WebSocket>> kept;
  const auto keep = [&](std::shared_ptr<hub::WebSocket> socket, const api::Request&) {
    std::lock_guard lock(keptMutex);
    kept.push_back(std::move(socket));
  };
  // A seat is greeted first, as the bridge's seats are, and let go when its client goes.
  routes.MapWebSocket("/ws", [&](std::shared_ptr<hub::WebSocket> socket, const api::Request& head) {
    socket->AsyncSend(std::make_shared<const std::string>("seat"), [](bool) {});
    socket->AsyncReceive(64, [&, raw = socket.get()](hub::Received) {
      std::lock_guard lock(keptMutex);
      std::erase_if(kept, [raw](const auto& seat) { return seat.get() == raw; });
    });
    keep(std::move(socket), head);
  });
  routes.MapAdminGroup("/ws").MapWebSocket("/admin", keep);
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = descriptorLimit;
  if (limitFirst && ::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 2;
  test::ManualClock time;
  HttpServerOptions options;
  options.Urls = wildcard ? "http://0.0.0.0:0" : "http://127.0.0.1:0";
  options.IoThreads = ioThreads;
  options.WorkerThreads = 1;
  options.Time = &time;
  // The server's core itself, so that the parent can hold its I/O thread and wake its doors.
  detail::ServerCore server(std::make_shared<RequestPipeline>(routes, AdminNetworkGuard("pc"),
                                                              std::nullopt, std::nullopt),
                            options, Logger("Server", manager));
  server.Start();
  // Stopped before a failure returns, as HttpServer stops it; the child ends with _exit otherwise.
  struct StopOnReturn {
    detail::ServerCore& Server;
    ~StopOnReturn() { Server.Stop(std::chrono::seconds(1)); }
  } stopOnReturn{server};
  const std::uint16_t port = server.Bound().at(0).Port;
  const auto openDescriptors = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                         std::filesystem::directory_iterator());
  };
  const auto idle = openDescriptors();
  // The sanitizer checks a virtual call's target once per type, and that check needs spare
  // descriptors (it probes the target's memory through a pipe): serve one request, and make the
  // calls made while out of them, beforehand. Those include the text of a failed accept's error,
  // a virtual call into its category that clang checks.
  if (!Exchange(port).starts_with("HTTP/1.1 200")) return 6;
  const std::string post =
      "POST /api/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
      "Content-Length: 5\r\n\r\nhello";
  if (!Exchange(port, post).starts_with("HTTP/1.1 200")) return 7;
  for (const Clock* clock :
       {static_cast<const Clock*>(&SystemClock::Instance()), static_cast<const Clock*>(&time)}) {
    (void)clock->Monotonic();
  }
  (void)boost::system::error_code(EMFILE, boost::system::system_category()).message();
  Logger("Warm-up", manager).Info("warm-up");
  // The server closes the warm-up's connections in its own time, after a lingering close; the
  // parent counts the free descriptors from when it has.
  for (int i = 0; i < 10000 && openDescriptors() > idle; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!limitFirst && ::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 2;
  if (!WriteAll(toParent, &port, sizeof port)) return 3;
  char command = 0;
  std::vector<int> held;
  std::promise<void> unblock;
  std::vector<std::jthread> wakers;
  for (;;) {
    if (!ReadAll(fromParent, &command, 1)) return 4;
    if (command == BlockCommand) {
      std::promise<void> blocked;
      boost::asio::post(server.Context(), [&blocked, until = unblock.get_future()] {
        blocked.set_value();
        until.wait();
      });
      blocked.get_future().wait();
    } else if (command == UnblockCommand) {
      unblock.set_value();
      unblock = {};
      std::promise<void> caughtUp;
      boost::asio::post(server.Context(), [&caughtUp] { caughtUp.set_value(); });
      caughtUp.get_future().wait();
    } else if (command == WakeCommand) {
      // Every thread of the server on the one core of this one, and the wakers with them: the
      // system then takes a thread off in the middle of a step of the door's as often as
      // anywhere, and another runs meanwhile.
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(::sched_getcpu(), &one);
      for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        ::sched_setaffinity(std::stoi(task.path().filename().string()), sizeof one, &one);
      }
      for (int i = 0; i < WakerThreads; ++i) {
        wakers.emplace_back([&server](std::stop_token stop) {
          while (!stop.stop_requested()) server.RoomMayHaveCome();
        });
      }
    } else if (command == QuietCommand) {
      wakers.clear();
    } else if (command == AdvanceCommand) {
      time.Advance(std::chrono::seconds(1));
    } else if (command == TickCommand) {
      time.Advance(std::chrono::milliseconds(100));
    } else if (command == ReleaseCommand) {
      release.set_value();
    } else if (command == HoldSomeCommand) {
      for (int i = 0; i < 60; ++i) {
        const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0) break;
        held.push_back(fd);
      }
    } else {
      break;
    }
    if (!WriteAll(toParent, &command, 1)) return 8;
  }
  Finished finished;
  for (const auto& message : sink->Messages()) {
    if (message.starts_with("Accepting a connection failed")) ++finished.Warnings;
  }
  finished.SlowRuns = slowRuns;
  // Ends here, still out of descriptors: the process goes without stopping the server.
  ::_exit(WriteAll(toParent, &finished, sizeof finished) ? 0 : 5);
}

/// A child process running RunLimitedServer, and the pipes to it.
class LimitedServer {
 public:
  /// `wildcard`: the server listens on every interface, and on this PC's door beside it.
  /// `ioThreads`: the I/O threads of the local network's connections.
  explicit LimitedServer(bool limitFirst, rlim_t limit = ChildDescriptorLimit, int aboveLimit = 0,
                         bool wildcard = false, std::size_t ioThreads = 1)
      : limit_(limit) {
    if (::pipe(down_) != 0 || ::pipe(up_) != 0) return;
    child_ = ::fork();
    if (child_ == 0) {
      ::close(down_[1]);
      ::close(up_[0]);
      ::_exit(RunLimitedServer(down_[0], up_[1], limitFirst, limit, aboveLimit, wildcard,
                               ioThreads));
    }
    ::close(down_[0]);
    ::close(up_[1]);
    if (child_ > 0 && !ReadAll(up_[0], &port_, sizeof port_)) port_ = 0;
  }
  LimitedServer(const LimitedServer&) = delete;
  LimitedServer& operator=(const LimitedServer&) = delete;

  std::uint16_t Port() const { return port_; }
  /// How many descriptors below its limit the child has free; each connection it accepts takes
  /// one.
  int FreeDescriptors() const {
    int used = 0;
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(child_) + "/fd")) {
      if (std::stoi(entry.path().filename().string()) < static_cast<int>(limit_)) ++used;
    }
    return static_cast<int>(limit_) - used;
  }
  /// How many descriptors the child has free as a test begins: the most of a few readings, since
  /// a descriptor the server uses for a moment (reading a folder, closing a connection) is not
  /// room it lacks.
  int Room() const {
    int most = 0;
    for (int i = 0; i < 5; ++i) {
      most = std::max(most, FreeDescriptors());
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return most;
  }
  /// Moves the server's clock on by a second; false when the child failed.
  bool Advance() { return Tell(AdvanceCommand); }
  /// Moves the server's clock on by a tenth of a second; false when the child failed.
  bool Tick() { return Tell(TickCommand); }
  /// Lets the request blocked on "/api/block" end; false when the child failed.
  bool Release() { return Tell(ReleaseCommand); }
  /// Has the child hold 60 descriptors more; false when it failed.
  bool HoldSome() { return Tell(HoldSomeCommand); }
  /// Holds the local network's I/O thread (with one, it runs nothing else meanwhile), and lets it
  /// go again once every handler queued meanwhile has run; false when the child failed.
  bool Block() { return Tell(BlockCommand); }
  bool Unblock() { return Tell(UnblockCommand); }
  /// Has threads of the child tell the server, over and over, that room may have come, and stop
  /// (Quiet); false when the child failed.
  bool Wake() { return Tell(WakeCommand); }
  bool Quiet() { return Tell(QuietCommand); }
  /// Tells the child to finish; its count of accept warnings, none when it failed.
  std::optional<int> Finish() {
    const auto finished = FinishWithCounts();
    return finished.Warnings >= 0 ? std::optional<int>(finished.Warnings) : std::nullopt;
  }
  /// The same, with what else it counted; Warnings -1 when it failed.
  Finished FinishWithCounts() {
    Finished finished{-1, -1};
    if (child_ <= 0) return finished;
    const bool told =
        WriteAll(down_[1], &FinishCommand, 1) && ReadAll(up_[0], &finished, sizeof finished);
    int status = 0;
    const bool ended =
        ::waitpid(child_, &status, 0) == child_ && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    child_ = -1;
    ::close(down_[1]);
    ::close(up_[0]);
    if (!told || !ended) finished.Warnings = -1;
    return finished;
  }
  /// A test that stopped early (a failed assertion) still ends the child, so that it holds no
  /// socket of the test's into the next test's child.
  ~LimitedServer() {
    if (child_ <= 0) return;
    ::kill(child_, SIGKILL);
    ::waitpid(child_, nullptr, 0);
    ::close(down_[1]);
    ::close(up_[0]);
  }

 private:
  /// Sends the child a command and waits for it to say it was carried out.
  bool Tell(char command) {
    char ack = 0;
    return WriteAll(down_[1], &command, 1) && ReadAll(up_[0], &ack, 1) && ack == command;
  }

  rlim_t limit_;
  int down_[2] = {-1, -1};
  int up_[2] = {-1, -1};
  pid_t child_ = -1;
  std::uint16_t port_ = 0;
};

/// The child finished well, and a failing accept, however often it failed, was written to its
/// log once at most (once a minute, and no test lasts one).
void ExpectWarnedAtMostOnce(std::optional<int> warnings) {
  ASSERT_TRUE(warnings) << "the server's process did not finish well";
  EXPECT_LE(*warnings, 1);
}

/// `request` on a new connection from `from` while the server's clock goes on a tenth of a second
/// at a time, at most `ticks` times (connections accepted meanwhile pass their grace as they
/// would): the whole answer.
std::string ExchangeAsTimeGoesOn(LimitedServer& server, std::string_view request,
                                 test::LocalAddress from, int ticks) {
  auto exchange = std::async(std::launch::async, [&server, request, from] {
    return Exchange(server.Port(), request, from);
  });
  for (int tick = 0; tick < ticks &&
                     exchange.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready;
       ++tick) {
    if (!server.Tick()) break;
  }
  return exchange.get();
}

TEST(HttpServer, OutOfDescriptorsBacksOffWarnsOnceAndStillAnswersHealth) {
  LimitedServer server(false);
  const auto port = server.Port();
  ASSERT_NE(port, 0);

  // More idle connections than the child has descriptors: they sit in its backlog. As the
  // server's clock goes on, those it accepts pass their grace and idle, and go before the answer
  // to the health request.
  std::vector<int> idle;
  for (int i = 0; i < IdleConnections; ++i) {
    const int fd = Connect(port);
    if (fd >= 0) idle.push_back(fd);
  }
  const auto answer = ExchangeAsTimeGoesOn(server, HealthRequest, {}, 200);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;

  // Accept failed many times; within a minute one warning says so.
  EXPECT_EQ(server.Finish(), 1);
  for (const int fd : idle) ::close(fd);
}

TEST(HttpServer, OutOfDescriptorsShedsConnectionsWaitingForBodyBytesToo) {
  LimitedServer server(false);
  const auto port = server.Port();
  ASSERT_NE(port, 0);

  // More connections than the child has descriptors, each in the middle of a body it declared
  // and never finishes.
  const std::string head =
      "POST /api/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 30000\r\n\r\nbytes";
  std::vector<int> slow;
  for (int i = 0; i < IdleConnections; ++i) {
    const int fd = Connect(port);
    if (fd < 0) continue;
    slow.push_back(fd);
    WriteAll(fd, head.data(), head.size());
  }
  const auto answer = Exchange(port);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;

  EXPECT_EQ(server.Finish(), 1);
  for (const int fd : slow) ::close(fd);
}

/// A health request on the open connection `fd`, answered: the server has handled what it read
/// before it.
bool RoundTrip(int fd) {
  constexpr std::string_view Request = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  if (!WriteAll(fd, Request.data(), Request.size())) return false;
  std::string answer;
  char c = 0;
  while (!answer.ends_with("\r\n\r\n1") && ::read(fd, &c, 1) == 1) answer += c;
  return answer.ends_with("\r\n\r\n1");
}

/// A round trip on `fd` whose client's system holds back its acknowledgement of the answer, as it
/// does when it expects to send again soon (to send it with its next request): for 40 ms or more
/// on Linux, 200 ms on some systems. Until it comes, the server counts the answer as being
/// written.
bool RoundTripAcknowledgingLater(int fd) {
  const int later = 0;
  return ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &later, sizeof later) == 0 && RoundTrip(fd);
}

/// The client's system acknowledges what it has received on `fd` now.
bool AcknowledgeNow(int fd) {
  const int now = 1;
  return ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &now, sizeof now) == 0;
}

/// Whether the server has ended the connection `fd`, closed or reset, though what it sent
/// before may still wait unread.
bool Ended(int fd) {
  tcp_info info{};
  socklen_t size = sizeof info;
  return ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 &&
         info.tcpi_state != TCP_ESTABLISHED;
}

/// A connection of the test's own to the limited server, to learn that the server has caught up
/// with what was sent before each of its requests.
class CatchingUp {
 public:
  explicit CatchingUp(LimitedServer& server) : server_(server), fd_(Connect(server.Port())) {
    timeval timeout{20, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  ~CatchingUp() {
    if (fd_ >= 0) ::close(fd_);
  }
  CatchingUp(const CatchingUp&) = delete;
  CatchingUp& operator=(const CatchingUp&) = delete;

  int Fd() const { return fd_; }
  /// Round trips until the server has `free` descriptors left, and one more; a failure when the
  /// connection failed or that never came.
  testing::AssertionResult Until(int free) {
    for (int i = 0; i < 10000; ++i) {
      if (server_.FreeDescriptors() == free && RoundTrip(fd_)) return testing::AssertionSuccess();
      if (!RoundTrip(fd_)) return testing::AssertionFailure() << "the probe's round trip failed";
    }
    return testing::AssertionFailure()
           << "the server has " << server_.FreeDescriptors() << " descriptors free, not " << free;
  }

 private:
  LimitedServer& server_;
  int fd_ = -1;
};

/// How many of `fds` the server has ended.
int EndedOf(const std::vector<int>& fds) {
  return static_cast<int>(std::count_if(fds.begin(), fds.end(), [](int fd) { return Ended(fd); }));
}

TEST(HttpServer, OutOfDescriptorsShedsBodiesThatStoppedAndKeepsThoseThatKeepUpTheirRate) {
  LimitedServer server(false);
  const auto port = server.Port();
  ASSERT_NE(port, 0);
  const int room = server.Room();
  // Each body opens with 2,400 bytes: enough to keep it from being cut for time for 10 s past its
  // grace, though it stops there.
  const std::string opening =
      "POST /api/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 30000\r\n\r\n" +
      std::string(2400, 'b');
  const auto open = [&](std::vector<int>& into) {
    const int fd = Connect(port);
    ASSERT_GE(fd, 0);
    timeval timeout{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    into.push_back(fd);
    ASSERT_TRUE(WriteAll(fd, opening.data(), opening.size()));
  };
  CatchingUp probe(server);
  ASSERT_TRUE(RoundTrip(probe.Fd()));
  // Uploads that go on, and bodies that stop, filling the server but for a few descriptors.
  constexpr int Late = 4;
  std::vector<int> steady;
  for (int i = 0; i < 4; ++i) open(steady);
  std::vector<int> stopped;
  const int stoppedCount = room - 1 - static_cast<int>(steady.size()) - Late;
  ASSERT_GE(stoppedCount, 16);
  for (int i = 0; i < stoppedCount; ++i) open(stopped);
  ASSERT_TRUE(probe.Until(Late));
  // Past their grace, the uploads keep up their rate, 300 bytes each second; the others send
  // nothing more.
  const std::string more(300, 'b');
  for (int second = 0; second < 7; ++second) {
    ASSERT_TRUE(server.Advance());
    for (const int fd : steady) ASSERT_TRUE(WriteAll(fd, more.data(), more.size()));
    ASSERT_TRUE(probe.Until(Late));
  }

  // More connections than fit, then the health probe: bodies that stopped go, no upload that
  // keeps up its rate.
  std::vector<int> late;
  for (int i = 0; i < Late + 3; ++i) open(late);
  const auto answer = Exchange(port);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  for (const int fd : steady) EXPECT_FALSE(Ended(fd));
  EXPECT_FALSE(Ended(probe.Fd()));
  EXPECT_GE(EndedOf(stopped), 1);

  EXPECT_EQ(server.Finish(), 1);
  for (const auto* fds : {&steady, &stopped, &late}) {
    for (const int fd : *fds) ::close(fd);
  }
}

TEST(HttpServer, OutOfDescriptorsShedsHeadsBeforeAMovingBodyFromTheAddressHoldingMostFirst) {
  LimitedServer server(false);
  const auto port = server.Port();
  ASSERT_NE(port, 0);
  const int room = server.Room();
  const auto open = [&](std::vector<int>& into, test::LocalAddress from, std::string_view bytes) {
    const int fd = Connect(port, from);
    ASSERT_GE(fd, 0);
    into.push_back(fd);
    ASSERT_TRUE(WriteAll(fd, bytes.data(), bytes.size()));
  };
  CatchingUp probe(server);
  constexpr std::string_view Head = "GET /api/health HTTP/1.1\r\n";
  // First two heads from one address that stopped, then an upload on this PC that goes on a
  // second later, then heads from another address that fill the server but for a few
  // descriptors: all of them older than the upload's last byte.
  std::vector<int> few;
  for (int i = 0; i < 2; ++i) open(few, {"127.0.0.3"}, Head);
  std::vector<int> upload;
  open(upload, {},
       "POST /api/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 30000\r\n\r\nbytes");
  constexpr int Late = 4;
  ASSERT_TRUE(probe.Until(room - 4));
  ASSERT_TRUE(server.Advance());
  ASSERT_TRUE(WriteAll(upload[0], "b", 1));
  std::vector<int> many;
  const int manyCount = room - 4 - Late;
  ASSERT_GE(manyCount, 19);
  for (int i = 0; i < manyCount; ++i) open(many, {"127.0.0.2"}, Head);
  ASSERT_TRUE(probe.Until(Late));
  ASSERT_TRUE(server.Advance());

  // More connections than fit, then the health probe: heads go before the upload, and only the
  // address holding most of them gives any up.
  std::vector<int> late;
  for (int i = 0; i < Late + 3; ++i) open(late, {}, Head);
  const auto answer = Exchange(port);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  EXPECT_FALSE(Ended(upload[0]));
  EXPECT_FALSE(Ended(probe.Fd()));
  for (const int fd : few) EXPECT_FALSE(Ended(fd));
  // As many as were needed for what waited, no more.
  EXPECT_GE(EndedOf(many), 1);
  EXPECT_LE(EndedOf(many), Late + 3 + 1);

  EXPECT_EQ(server.Finish(), 1);
  for (const auto* fds : {&few, &upload, &many, &late}) {
    for (const int fd : *fds) ::close(fd);
  }
}

/// What the connections of one address do while they hold most of the server's descriptors.
enum class Flood {
  AskingAgain,      ///< kept connections that ask again as soon as they are answered
  TricklingBodies,  ///< bodies that come a byte at a time
  UnreadAnswers,    ///< large answers to pipelined requests, which nobody reads
};

std::string FloodName(const testing::TestParamInfo<Flood>& info) {
  switch (info.param) {
    case Flood::AskingAgain:
      return "AskingAgain";
    case Flood::TricklingBodies:
      return "TricklingBodies";
    case Flood::UnreadAnswers:
      return "UnreadAnswers";
  }
  return "Unknown";
}

class AddressHoldingMost : public testing::TestWithParam<Flood> {};

TEST_P(AddressHoldingMost, LosesWhatItHoldsBeforeAnyUploadAndWhatIdlesFirst) {
  const Flood flood = GetParam();
  LimitedServer server(false);
  const auto port = server.Port();
  ASSERT_NE(port, 0);
  const int room = server.Room();
  constexpr std::string_view Upload =
      "POST /api/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 30000\r\n\r\nbytes";
  constexpr std::string_view Large = "GET /api/large HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  CatchingUp probe(server);
  ASSERT_TRUE(RoundTrip(probe.Fd()));
  // Another address holds a kept connection, answered once, and an upload; an upload on this PC.
  const int fewIdle = Connect(port, {"127.0.0.3"});
  ASSERT_TRUE(RoundTrip(fewIdle));
  const int fewUpload = Connect(port, {"127.0.0.3"});
  ASSERT_TRUE(WriteAll(fewUpload, Upload.data(), Upload.size()));
  const int upload = Connect(port);
  ASSERT_TRUE(WriteAll(upload, Upload.data(), Upload.size()));
  // The flood fills the server but for a few descriptors.
  constexpr int Late = 4;
  const int floodCount = room - 4 - Late;
  ASSERT_GE(floodCount, 19);
  std::vector<int> flooding;
  for (int i = 0; i < floodCount; ++i) {
    const int fd = Connect(port, {"127.0.0.2"}, 4096);
    ASSERT_GE(fd, 0);
    flooding.push_back(fd);
    timeval timeout{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    switch (flood) {
      case Flood::AskingAgain:
        ASSERT_TRUE(RoundTripAcknowledgingLater(fd));
        break;
      case Flood::TricklingBodies:
        ASSERT_TRUE(WriteAll(fd, Upload.data(), Upload.size()));
        break;
      case Flood::UnreadAnswers:
        for (int request = 0; request < 2; ++request) {
          ASSERT_TRUE(WriteAll(fd, Large.data(), Large.size()));
        }
        break;
    }
  }
  if (flood == Flood::UnreadAnswers) {
    // Each first answer has begun (its handler is done), and stops where the client's window
    // closes; the second request waits behind it. Waited for before the probe asks, since the
    // probe's request takes the one worker thread after the flood's: on a slow core their
    // handlers, each making a large answer, take longer than a client waits.
    for (const int fd : flooding) {
      pollfd began{fd, POLLIN, 0};
      ASSERT_EQ(::poll(&began, 1, 120000), 1);
    }
  }
  ASSERT_TRUE(probe.Until(Late));
  // A second later the flood goes on (asking again, or a byte more of each body), and so does
  // the upload.
  ASSERT_TRUE(server.Advance());
  for (const int fd : flooding) {
    if (flood == Flood::AskingAgain) {
      ASSERT_TRUE(RoundTripAcknowledgingLater(fd));
    } else if (flood == Flood::TricklingBodies) {
      ASSERT_TRUE(WriteAll(fd, "b", 1));
    }
  }
  ASSERT_TRUE(WriteAll(upload, "b", 1));
  ASSERT_TRUE(WriteAll(fewUpload, "b", 1));
  ASSERT_TRUE(probe.Until(Late));
  // The kept connections' clients acknowledge the answers they read only now, after the server
  // last looked at them: they idle all the same.
  if (flood == Flood::AskingAgain) {
    for (const int fd : flooding) ASSERT_TRUE(AcknowledgeNow(fd));
  }

  // The flooding address opens more than fit, then a fourth address asks for its health: what
  // idles goes first, the flood's first of all, and then the flood gives what a shed takes.
  std::vector<int> late;
  for (int i = 0; i < Late + 3; ++i) late.push_back(Connect(port, {"127.0.0.2"}));
  const auto answer = Exchange(port, HealthRequest, {"127.0.0.4"});
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  EXPECT_FALSE(Ended(upload));
  EXPECT_FALSE(Ended(probe.Fd()));
  EXPECT_FALSE(Ended(fewUpload));
  // The other address's idle connection stays while the flood has idle ones to give (kept
  // connections that asked again, their answers acknowledged), and goes before any transfer when
  // it has none (bodies trickling within their grace): its client reconnects at most. Whether
  // answers nobody reads idle yet depends on whether their clients' systems took any more of
  // them after the strands looked at their last pieces.
  if (flood != Flood::UnreadAnswers) EXPECT_EQ(Ended(fewIdle), flood == Flood::TricklingBodies);
  // As many as were needed for what waited, no more.
  EXPECT_GE(EndedOf(flooding) + EndedOf(late), 1);
  EXPECT_LE(EndedOf(flooding) + EndedOf(late) + (Ended(fewIdle) ? 1 : 0), Late + 3 + 1);

  EXPECT_EQ(server.Finish(), 1);
  for (const auto* fds : {&flooding, &late}) {
    for (const int fd : *fds) ::close(fd);
  }
  for (const int fd : {fewIdle, fewUpload, upload}) ::close(fd);
}

INSTANTIATE_TEST_SUITE_P(HttpServer, AddressHoldingMost,
                         testing::Values(Flood::AskingAgain, Flood::TricklingBodies,
                                         Flood::UnreadAnswers),
                         FloodName);

TEST(HttpServer, SeatsNeitherRaiseTheShareOfPlainConnectionsNorShieldTheAddressPastIt) {
  // A limit whose seat slots take many more websockets than the test's addresses hold plain
  // connections.
  LimitedServer server(false, 128);
  const auto port = server.Port();
  ASSERT_NE(port, 0);
  const int room = server.Room();
  CatchingUp probe(server);
  ASSERT_TRUE(RoundTrip(probe.Fd()));
  // One address holds many seats; another holds one kept connection, and three more upload a
  // body each.
  constexpr int Seats = 24;
  std::vector<int> seats;
  for (int i = 0; i < Seats; ++i) {
    int fd = -1;
    ASSERT_EQ(Upgrade(port, "/ws", fd, {"127.0.0.6"}), 101);
    seats.push_back(fd);
  }
  std::vector<int> most;
  most.push_back(Connect(port, {"127.0.0.2"}));
  ASSERT_TRUE(RoundTrip(most.back()));
  constexpr std::string_view Upload =
      "POST /api/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 30000\r\n\r\nbytes";
  std::vector<int> few;
  for (const char* from : {"127.0.0.7", "127.0.0.8"}) {
    few.push_back(Connect(port, {from}));
    ASSERT_TRUE(WriteAll(few.back(), Upload.data(), Upload.size()));
  }
  const int upload = Connect(port, {"127.0.0.3"});
  ASSERT_TRUE(WriteAll(upload, Upload.data(), Upload.size()));
  // This PC's kept connections fill the server but for a few descriptors: they go last, and not
  // while the local network holds any.
  constexpr int Late = 4;
  std::vector<int> own;
  const int ownCount = room - 1 - Seats - 4 - Late;
  ASSERT_GE(ownCount, 16);
  for (int i = 0; i < ownCount; ++i) {
    own.push_back(Connect(port));
    ASSERT_TRUE(RoundTrip(own.back()));
  }
  ASSERT_TRUE(probe.Until(Late));
  ASSERT_TRUE(server.Advance());
  for (const int fd : few) ASSERT_TRUE(WriteAll(fd, "b", 1));
  ASSERT_TRUE(WriteAll(upload, "b", 1));
  ASSERT_TRUE(probe.Until(Late));

  // The address holding one opens more than fit, then another asks for its health. Counted with
  // the seats, nobody would hold more than an equal share; counted on plain connections, the
  // address that opened them does, and only it loses any, down to its share.
  for (int i = 0; i < Late + 3; ++i) most.push_back(Connect(port, {"127.0.0.2"}));
  const auto answer = Exchange(port, HealthRequest, {"127.0.0.4"});
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  EXPECT_FALSE(Ended(upload));
  for (const int fd : few) EXPECT_FALSE(Ended(fd));
  for (const int fd : seats) EXPECT_FALSE(Ended(fd));
  for (const int fd : own) EXPECT_FALSE(Ended(fd));
  int mostEnded = 0;
  for (const int fd : most) mostEnded += Ended(fd) ? 1 : 0;
  EXPECT_GE(mostEnded, Late);

  EXPECT_EQ(server.Finish(), 1);
  for (const auto* fds : {&seats, &most, &few, &own}) {
    for (const int fd : *fds) ::close(fd);
  }
  ::close(upload);
}

TEST(HttpServer, AnAnswerHandedToTheSystemIsNotCutBeforeItsClientHasIt) {
  LimitedServer server(false);
  const auto port = server.Port();
  ASSERT_NE(port, 0);
  const int room = server.Room();
  CatchingUp probe(server);
  ASSERT_TRUE(RoundTrip(probe.Fd()));
  // One address's kept connections fill the server but for a few descriptors.
  constexpr int Late = 4;
  std::vector<int> flooding;
  for (int i = 0; i < room - 3 - Late; ++i) {
    flooding.push_back(Connect(port, {"127.0.0.2"}));
    ASSERT_GE(flooding.back(), 0);
    ASSERT_TRUE(RoundTrip(flooding.back()));
  }
  // Another address fetches a file, closed after it, and has read none of it yet: the server has
  // written it whole and lingers, though most of it has still to reach the client.
  const int fetch = Connect(port, {"127.0.0.5"}, 4096);
  ASSERT_GE(fetch, 0);
  constexpr std::string_view Fetch =
      "GET /api/file HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  ASSERT_TRUE(WriteAll(fetch, Fetch.data(), Fetch.size()));
  pollfd began{fetch, POLLIN, 0};
  ASSERT_EQ(::poll(&began, 1, 20000), 1);
  ASSERT_TRUE(probe.Until(Late + 1));

  // The flooding address opens more than fit, then another asks for its health: connections go
  // to make room, none of them the fetch.
  std::vector<int> late;
  for (int i = 0; i < Late + 3; ++i) late.push_back(Connect(port, {"127.0.0.2"}));
  const auto answer = Exchange(port, HealthRequest, {"127.0.0.4"});
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  EXPECT_GE(EndedOf(flooding) + EndedOf(late), 1);
  std::string fetched;
  char chunk[65536];
  timeval timeout{20, 0};
  ::setsockopt(fetch, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ssize_t got = 0;
  while ((got = ::read(fetch, chunk, sizeof chunk)) > 0) fetched.append(chunk, got);
  EXPECT_EQ(got, 0) << "the fetch ended with " << std::strerror(errno);
  const auto body = fetched.find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos);
  EXPECT_EQ(fetched.size() - body - 4, FileBytes);

  EXPECT_EQ(server.Finish(), 1);
  for (const auto* fds : {&flooding, &late}) {
    for (const int fd : *fds) ::close(fd);
  }
  ::close(fetch);
}

TEST(HttpServer, ConnectionsLeaveDescriptorsForTheBridgesOwnFiles) {
  // A limit large enough for the server to keep some descriptors back.
  LimitedServer server(true, 200);
  const auto port = server.Port();
  ASSERT_NE(port, 0);
  // More connections from one address than the limit has room for, some of them queued.
  std::vector<int> flood;
  const int count = server.FreeDescriptors() + 40;
  for (int i = 0; i < count; ++i) {
    flood.push_back(Connect(port, {"127.0.0.2"}));
    ASSERT_GE(flood.back(), 0);
  }
  // One address alone is within its share: its new connections go once they are silent past
  // their grace, as the server's clock goes on.
  const auto answer = ExchangeAsTimeGoesOn(server, HealthRequest, {"127.0.0.3"}, 1000);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  // What the queue held is taken up to the descriptors kept for files (a report, a package, a
  // file being served), not to the last one.
  EXPECT_GE(server.FreeDescriptors(), 24);

  ExpectWarnedAtMostOnce(server.Finish());
  for (const int fd : flood) ::close(fd);
}

/// Seats open until refused, and the bridge window and a request still get in, with
/// `aboveLimit` descriptors numbered past the limit.
void SeatSocketsLeaveRoom(int aboveLimit) {
  LimitedServer server(true, ChildDescriptorLimit, aboveLimit);
  const auto port = server.Port();
  ASSERT_NE(port, 0);
  std::vector<int> open;
  int seats = 0;
  int status = 101;
  for (int i = 0; i < 40 && status == 101; ++i) {
    int fd = -1;
    status = Upgrade(port, "/ws", fd);
    open.push_back(fd);
    if (status == 101) ++seats;
  }
  // Half of a limit this small goes to sockets; then a seat is refused with 503.
  EXPECT_EQ(status, 503);
  EXPECT_GE(seats, 10);
  int admin = -1;
  EXPECT_EQ(Upgrade(port, "/ws/admin", admin), 101);
  open.push_back(admin);
  EXPECT_TRUE(Exchange(port).starts_with("HTTP/1.1 200"));
  EXPECT_EQ(server.Finish(), 0);
  for (const int fd : open) ::close(fd);
}

TEST(HttpServer, SeatSocketsLeaveDescriptorsForRequestsAndTheBridgeWindow) {
  // Descriptors numbered past the limit take none of its room, however many there are.
  for (const int aboveLimit : {0, 40}) {
    SCOPED_TRACE(testing::Message() << aboveLimit << " descriptors past the limit");
    SeatSocketsLeaveRoom(aboveLimit);
  }
}

/// Reads one whole websocket frame sent by the server (unmasked, payload under 126 bytes): its
/// first byte (fin and opcode) and payload; an empty payload and 0 when none came.
std::pair<int, std::string> ReadFrame(int fd) {
  unsigned char head[2];
  if (::recv(fd, head, 2, MSG_WAITALL) != 2 || head[1] >= 126) return {0, {}};
  std::string payload(head[1], '\0');
  if (!payload.empty() && ::recv(fd, payload.data(), payload.size(), MSG_WAITALL) !=
                              static_cast<ssize_t>(payload.size())) {
    return {0, {}};
  }
  return {head[0], payload};
}

/// Opens seats from `addresses` in turn until the server refuses one; their descriptors.
std::vector<int> FillSeats(std::uint16_t port, const std::vector<std::string>& addresses) {
  std::vector<int> seats;
  for (std::size_t i = 0; i < 200; ++i) {
    int fd = -1;
    const int status = Upgrade(port, "/ws", fd, {addresses[i % addresses.size()]});
    if (status != 101) {
      ::close(fd);
      break;
    }
    seats.push_back(fd);
  }
  return seats;
}

TEST(HttpServer, FullSeatSlotsAreSharedByAddressAndASeatWithinItsShareIsNeverClosed) {
  struct Case {
    const char* Name;
    std::vector<std::string> Holders;
  };
  const Case cases[] = {
      {"one address holds every slot", {"127.0.0.2"}},
      {"eight addresses hold every slot",
       {"127.0.1.1", "127.0.1.2", "127.0.1.3", "127.0.1.4", "127.0.1.5", "127.0.1.6", "127.0.1.7",
        "127.0.1.8"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    LimitedServer server(true);
    const auto port = server.Port();
    ASSERT_NE(port, 0);
    const auto seats = FillSeats(port, c.Holders);
    ASSERT_GE(seats.size(), 10u);
    // Not within its share, a holder is refused.
    int refusedFd = -1;
    EXPECT_EQ(Upgrade(port, "/ws", refusedFd, {c.Holders.front()}), 503);
    ::close(refusedFd);
    // Seats of five other addresses open and are greeted; each time the address holding most
    // gives up its newest seat, told why.
    std::vector<int> closed;
    std::vector<int> newcomers;
    for (int attempt = 0; attempt < 5; ++attempt) {
      int fd = -1;
      ASSERT_EQ(Upgrade(port, "/ws", fd, {"127.0.0." + std::to_string(5 + attempt)}), 101)
          << "attempt " << attempt;
      newcomers.push_back(fd);
      EXPECT_EQ(ReadFrame(fd), (std::pair<int, std::string>{0x81, "seat"}));
    }
    for (std::size_t i = 0; i < seats.size(); ++i) {
      const int fd = seats[i];
      EXPECT_EQ(ReadFrame(fd), (std::pair<int, std::string>{0x81, "seat"})) << i;
      pollfd more{fd, POLLIN, 0};
      if (::poll(&more, 1, 0) != 1) continue;
      const auto [kind, payload] = ReadFrame(fd);
      EXPECT_EQ(kind, 0x88) << i;
      EXPECT_EQ(payload, std::string("\x03\xf5seat slots are full", 21)) << i;
      closed.push_back(static_cast<int>(i));
    }
    // Five seats went, each the newest of an address holding most.
    ASSERT_EQ(closed.size(), 5u);
    if (c.Holders.size() == 1) {
      EXPECT_EQ(closed.front(), static_cast<int>(seats.size()) - 5);
    }
    ExpectWarnedAtMostOnce(server.Finish());
    for (const int fd : seats) ::close(fd);
    for (const int fd : newcomers) ::close(fd);
  }
}

TEST(HttpServer, BridgeWindowsOfTheLocalNetworkTakeSeatSlotsAndThisPcsAlwaysOpens) {
  LimitedServer server(true);
  const auto port = server.Port();
  ASSERT_NE(port, 0);
  // A host of the local network opens bridge windows until it is refused: they take the seat
  // slots as seats do.
  std::vector<int> open;
  int windows = 0;
  int status = 101;
  for (int i = 0; i < 40 && status == 101; ++i) {
    int fd = -1;
    status = Upgrade(port, "/ws/admin", fd, {"127.0.0.2"});
    open.push_back(fd);
    if (status == 101) ++windows;
  }
  EXPECT_EQ(status, 503);
  EXPECT_GE(windows, 10);
  // This PC's bridge window, its requests and another address's seat still get in; the seat in
  // the place of the flooding host's newest window, closed with 1013.
  int own = -1;
  EXPECT_EQ(Upgrade(port, "/ws/admin", own), 101);
  open.push_back(own);
  EXPECT_TRUE(Exchange(port).starts_with("HTTP/1.1 200"));
  int seat = -1;
  EXPECT_EQ(Upgrade(port, "/ws", seat, {"127.0.0.5"}), 101);
  open.push_back(seat);
  EXPECT_EQ(ReadFrame(seat), (std::pair<int, std::string>{0x81, "seat"}));
  const auto [kind, payload] = ReadFrame(open[static_cast<std::size_t>(windows) - 1]);
  EXPECT_EQ(kind, 0x88);
  EXPECT_EQ(payload, std::string("\x03\xf5seat slots are full", 21));
  EXPECT_EQ(server.Finish(), 0);
  for (const int fd : open) ::close(fd);
}

TEST(HttpServer, SeatsGivenUpFreeTheirSlotsAtOnceThoughTheirClientsNeverAnswer) {
  LimitedServer server(true);
  const auto port = server.Port();
  ASSERT_NE(port, 0);
  // Eight addresses hold every slot with seats that never read a thing, so never answer a close.
  const std::vector<std::string> holders{"127.0.1.1", "127.0.1.2", "127.0.1.3", "127.0.1.4",
                                         "127.0.1.5", "127.0.1.6", "127.0.1.7", "127.0.1.8"};
  const auto seats = FillSeats(port, holders);
  ASSERT_GE(seats.size(), 16u);
  // Ten newcomers of addresses holding none, one right after the other, each kept: every one
  // opens and is greeted, each in the place of a holder's newest seat, which is closed at once.
  std::vector<int> newcomers;
  for (int i = 0; i < 10; ++i) {
    int fd = -1;
    ASSERT_EQ(Upgrade(port, "/ws", fd, {"127.0.2." + std::to_string(1 + i)}), 101) << i;
    newcomers.push_back(fd);
    EXPECT_EQ(ReadFrame(fd), (std::pair<int, std::string>{0x81, "seat"})) << i;
  }
  int givenUp = 0;
  for (const int fd : seats) {
    EXPECT_EQ(ReadFrame(fd), (std::pair<int, std::string>{0x81, "seat"}));
    pollfd more{fd, POLLIN, 0};
    if (::poll(&more, 1, 0) != 1) continue;
    EXPECT_EQ(ReadFrame(fd).first, 0x88);
    // Closed after its close frame, without waiting for an answer.
    char after = 0;
    EXPECT_EQ(::recv(fd, &after, 1, 0), 0);
    ++givenUp;
  }
  EXPECT_EQ(givenUp, 10);
  // No newcomer, within its share, was closed.
  for (const int fd : newcomers) {
    pollfd more{fd, POLLIN, 0};
    EXPECT_EQ(::poll(&more, 1, 0), 0);
  }
  ExpectWarnedAtMostOnce(server.Finish());
  for (const int fd : seats) ::close(fd);
  for (const int fd : newcomers) ::close(fd);
}

TEST(HttpServer, PlainConnectionsNeverKeepASeatOfAnAddressHoldingNoneOut) {
  // A limit under which half the descriptors go to websockets, and connections are taken till
  // the system refuses.
  constexpr rlim_t Limit = 100;
  LimitedServer server(true, Limit);
  const auto port = server.Port();
  ASSERT_NE(port, 0);
  // Idle connections of one address, more than the websockets may hold (half of a limit this
  // small), with a few descriptors to spare.
  std::vector<int> idle;
  const int spare = server.FreeDescriptors() - 8;
  for (int i = 0; i < spare; ++i) {
    idle.push_back(Connect(port, {"127.0.0.2"}));
    ASSERT_GE(idle.back(), 0);
  }
  ASSERT_GT(idle.size(), Limit / 2);
  ASSERT_TRUE(Exchange(port).starts_with("HTTP/1.1 200"));
  // No seat is open: a seat of another address opens.
  int seat = -1;
  EXPECT_EQ(Upgrade(port, "/ws", seat, {"127.0.0.5"}), 101);
  EXPECT_EQ(ReadFrame(seat), (std::pair<int, std::string>{0x81, "seat"}));
  ExpectWarnedAtMostOnce(server.Finish());
  ::close(seat);
  for (const int fd : idle) ::close(fd);
}

TEST(HttpServer, WhereAddressesOutnumberDescriptorsThisPcsConnectionsGoLast) {
  LimitedServer server(false, 200);
  const auto port = server.Port();
  ASSERT_NE(port, 0);
  const int room = server.Room();
  constexpr std::string_view Upload =
      "POST /api/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 30000\r\n\r\nbytes";
  // This PC: a probe and an upload, two connections.
  CatchingUp probe(server);
  ASSERT_TRUE(RoundTrip(probe.Fd()));
  const int upload = Connect(port);
  ASSERT_TRUE(WriteAll(upload, Upload.data(), Upload.size()));
  // Every other address holds one connection, a body that trickles, and fills the rest.
  constexpr int Late = 4;
  std::vector<int> lan;
  for (int i = 0; i < room - 2 - Late; ++i) {
    const std::string from = "127.0.2." + std::to_string(1 + i);
    lan.push_back(Connect(port, {from}));
    ASSERT_TRUE(WriteAll(lan.back(), Upload.data(), Upload.size()));
  }
  ASSERT_TRUE(probe.Until(Late));
  // More addresses come than fit, each with a new connection that sends nothing: they go, none
  // of the others' bodies, which progress, and never this PC's.
  std::vector<int> late;
  for (int i = 0; i < Late + 3; ++i) {
    late.push_back(Connect(port, {"127.0.3." + std::to_string(1 + i)}));
  }
  // As the clock goes on the new connections are silent past their grace; the bodies, within
  // theirs (5 s), still progress.
  const auto answer = ExchangeAsTimeGoesOn(server, HealthRequest, {"127.0.4.1"}, 40);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  EXPECT_FALSE(Ended(upload));
  EXPECT_FALSE(Ended(probe.Fd()));
  int lanEnded = 0;
  for (const int fd : lan) lanEnded += Ended(fd) ? 1 : 0;
  EXPECT_EQ(lanEnded, 0);
  int lateEnded = 0;
  for (const int fd : late) lateEnded += Ended(fd) ? 1 : 0;
  EXPECT_GE(lateEnded, 1);

  EXPECT_EQ(server.Finish(), 1);
  for (const auto* fds : {&lan, &late}) {
    for (const int fd : *fds) ::close(fd);
  }
  ::close(upload);
}

/// An upload of 1,000 bytes begun (its first 5 sent, so within its grace) on each descriptor the
/// server has free, from `from` or else each from an address of its own: the connections.
std::vector<int> UploadsOnEveryFreeDescriptor(LimitedServer& server,
                                              const std::optional<test::LocalAddress>& from) {
  constexpr std::string_view Upload =
      "POST /api/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
      "Content-Length: 1000\r\n\r\nbytes";
  std::vector<int> uploads;
  const int count = server.FreeDescriptors();
  for (int i = 0; i < count; ++i) {
    uploads.push_back(Connect(
        server.Port(), from ? *from : test::LocalAddress{"127.0.2." + std::to_string(1 + i)}));
    if (!WriteAll(uploads.back(), Upload.data(), Upload.size())) {
      ADD_FAILURE() << "upload " << i << " could not begin";
      break;
    }
  }
  return uploads;
}

TEST(HttpServer,
     WhereEveryConnectionProgressesWithinItsShareNothingIsShedAndNewcomersWaitForAnEnd) {
  LimitedServer server(false);
  const auto port = server.Port();
  ASSERT_NE(port, 0);
  CatchingUp probe(server);
  ASSERT_TRUE(RoundTrip(probe.Fd()));
  // Every other descriptor holds an upload of an address of its own, each within its grace.
  std::vector<int> uploads = UploadsOnEveryFreeDescriptor(server, std::nullopt);
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(probe.Until(0));
  // Newcomers of other addresses, many more than a shed would close: they wait in the queue,
  // the server looking again and again, and not one upload is cut for them.
  std::vector<std::future<std::string>> newcomers;
  for (int i = 0; i < 8; ++i) {
    newcomers.push_back(std::async(std::launch::async, [port, i] {
      return Exchange(port, HealthRequest, {"127.0.4." + std::to_string(1 + i)});
    }));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(EndedOf(uploads), 0);
  for (auto& newcomer : newcomers) {
    EXPECT_EQ(newcomer.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  }
  // As uploads end, each answered and closed, the newcomers come in.
  const std::string rest(1000 - 5, 'b');
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(WriteAll(uploads[static_cast<std::size_t>(i)], rest.data(), rest.size()));
  }
  for (auto& newcomer : newcomers) {
    const auto answer = newcomer.get();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  }
  for (std::size_t i = 8; i < uploads.size(); ++i) EXPECT_FALSE(Ended(uploads[i])) << i;

  ExpectWarnedAtMostOnce(server.Finish());
  for (const int fd : uploads) ::close(fd);
}

TEST(HttpServer, OneAddressHoldingEveryConnectionGivesAnUploadForANewcomerOfAnother) {
  LimitedServer server(false);
  const auto port = server.Port();
  ASSERT_NE(port, 0);
  CatchingUp probe(server);
  ASSERT_TRUE(RoundTrip(probe.Fd()));
  // One host holds every other descriptor with uploads, each within its grace: alone, it would be
  // within its share, but not beside a newcomer waiting to get in.
  std::vector<int> uploads = UploadsOnEveryFreeDescriptor(server, test::LocalAddress{"127.0.2.1"});
  ASSERT_FALSE(HasFailure());
  // Its last may have waited a moment behind a descriptor the server used for itself, and taken
  // the place of one of its uploads, leaving one descriptor free when the server had it back.
  for (int i = 0; i < 10000 && server.FreeDescriptors() > 1; ++i)
    ASSERT_TRUE(RoundTrip(probe.Fd()));
  ASSERT_LE(server.FreeDescriptors(), 1);
  const auto answer = Exchange(port, HealthRequest, {"127.0.4.1"});
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  // As many as the newcomer needed went, not the host's whole hold.
  EXPECT_GE(EndedOf(uploads), 1);
  EXPECT_LE(EndedOf(uploads), 2);

  ExpectWarnedAtMostOnce(server.Finish());
  for (const int fd : uploads) ::close(fd);
}

TEST(HttpServer, ABrowserFetchingSeveralFilesKeepsThemBesideManyAddressesHoldingIdleConnections) {
  LimitedServer server(false);
  const auto port = server.Port();
  ASSERT_NE(port, 0);
  CatchingUp probe(server);
  ASSERT_TRUE(RoundTrip(probe.Fd()));
  // Addresses of their own each hold a kept connection, idle since its one request, on every
  // descriptor but the browser's.
  constexpr int Downloads = 3;
  std::vector<int> idle;
  for (int i = server.FreeDescriptors() - Downloads; i > 0; --i) {
    idle.push_back(Connect(port, {"127.0.3." + std::to_string(i)}));
    ASSERT_TRUE(RoundTrip(idle.back()));
  }
  // A browser fetches a file larger than the systems buffer on several connections at once, and
  // has read the first bytes of each.
  constexpr std::string_view Fetch =
      "GET /api/large HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  std::vector<int> downloads;
  for (int i = 0; i < Downloads; ++i) {
    downloads.push_back(Connect(port, {"127.0.0.5"}));
    ASSERT_TRUE(WriteAll(downloads.back(), Fetch.data(), Fetch.size()));
    pollfd began{downloads.back(), POLLIN, 0};
    ASSERT_EQ(::poll(&began, 1, 20000), 1);
  }
  // A descriptor the server used for a moment as they came is free again: one more idle
  // connection takes it.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(RoundTrip(probe.Fd()));
  for (int i = 1; server.FreeDescriptors() > 0 && i <= 4; ++i) {
    idle.push_back(Connect(port, {"127.0.5." + std::to_string(i)}));
    ASSERT_TRUE(RoundTrip(idle.back()));
  }
  ASSERT_TRUE(probe.Until(0));
  // The browser holds more than its share beside a newcomer, but holds nothing idle: the
  // newcomer is let in at the cost of an idle connection, and every download ends whole.
  const auto answer = Exchange(port, HealthRequest, {"127.0.4.1"});
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  EXPECT_GE(EndedOf(idle), 1);
  for (const int fd : downloads) {
    std::string fetched;
    char chunk[65536];
    timeval timeout{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ssize_t got = 0;
    while ((got = ::read(fd, chunk, sizeof chunk)) > 0) fetched.append(chunk, got);
    EXPECT_EQ(got, 0) << "a download ended with " << std::strerror(errno);
    const auto body = fetched.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos);
    EXPECT_EQ(fetched.size() - body - 4, std::size_t{6} << 20);
  }

  ExpectWarnedAtMostOnce(server.Finish());
  for (const auto* fds : {&idle, &downloads}) {
    for (const int fd : *fds) ::close(fd);
  }
}

/// On a server listening on every interface, a host of the local network at its own address
/// (127.0.0.2) fills the local network's part with kept connections, each answered once, until
/// the bound has it give one up for its next: its connections, the one given up among them.
std::vector<int> FillWithKeptConnections(std::uint16_t port) {
  const test::LocalAddress lan{"127.0.0.2"};
  std::vector<int> kept;
  for (int i = 0; i < 400 && EndedOf(kept) == 0; ++i) {
    const int fd = Connect(port, lan, 0, lan);
    if (fd < 0) break;
    kept.push_back(fd);
    timeval timeout{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    if (!RoundTrip(fd)) break;
  }
  return kept;
}

/// `count` connections of this PC (at 127.0.0.1, through its own door), each answered once and
/// kept.
std::vector<int> ThisPcsKeptConnections(std::uint16_t port, int count) {
  std::vector<int> mine;
  for (int i = 0; i < count; ++i) {
    mine.push_back(Connect(port));
    timeval timeout{20, 0};
    ::setsockopt(mine.back(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    EXPECT_TRUE(RoundTrip(mine.back())) << "this PC's connection " << i;
  }
  return mine;
}

TEST(HttpServer, ThisPcsConnectionsPastTheBoundComeInAndTheLocalNetworkGivesAsManyUp) {
  // Listening on every interface, with this PC's own door beside it: a host of the local network
  // comes in at its own address, this PC at 127.0.0.1.
  LimitedServer server(true, 200, 0, true);
  const auto port = server.Port();
  ASSERT_NE(port, 0);
  const auto kept = FillWithKeptConnections(port);
  ASSERT_EQ(EndedOf(kept), 1) << "the local network's part never filled";
  // This PC's connections come in all the same, each answered, and for each the host gives one
  // of its own up.
  constexpr int Mine = 5;
  const auto mine = ThisPcsKeptConnections(port, Mine);
  for (int i = 0; i < 2000 && EndedOf(kept) - 1 < Mine; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_GE(EndedOf(kept) - 1, Mine);

  ExpectWarnedAtMostOnce(server.Finish());
  for (const auto* fds : {&kept, &mine}) {
    for (const int fd : *fds) ::close(fd);
  }
}

TEST(HttpServer, ClosesChosenAndNotRunYetCountAsGoingSoASheddingClosesNoMoreThanTheBoundNeeds) {
  LimitedServer server(true, 200, 0, true);
  const auto port = server.Port();
  ASSERT_NE(port, 0);
  const auto kept = FillWithKeptConnections(port);
  ASSERT_EQ(EndedOf(kept), 1) << "the local network's part never filled";
  const int free = server.FreeDescriptors();
  // This PC comes in while the local network's I/O thread is held: the close its first
  // connection has the host give up waits there, as the shed for the next is chosen, which must
  // count it as going and choose one more, not two (and three for the third...).
  ASSERT_TRUE(server.Block());
  constexpr int Mine = 5;
  const auto mine = ThisPcsKeptConnections(port, Mine);
  ASSERT_TRUE(server.Unblock());
  // Every close handed out has run: as many descriptors were freed as this PC's took.
  EXPECT_EQ(server.FreeDescriptors(), free);
  for (int i = 0; i < 2000 && EndedOf(kept) - 1 < Mine; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(EndedOf(kept) - 1, Mine);

  ExpectWarnedAtMostOnce(server.Finish());
  for (const auto* fds : {&kept, &mine}) {
    for (const int fd : *fds) ::close(fd);
  }
}

TEST(HttpServer, ARequestShedWhileItWaitsForAWorkerThreadIsNeverHandled) {
  LimitedServer server(false);
  const auto port = server.Port();
  ASSERT_NE(port, 0);
  const int room = server.Room();
  // Another address keeps a connection: the one below holds more than its share.
  const int other = Connect(port, {"127.0.0.5"});
  ASSERT_TRUE(RoundTrip(other));
  // One address holds the one worker thread, and asks for slow work on every other connection
  // but a few: those requests wait for the thread.
  const int blocking = Connect(port, {"127.0.0.2"});
  constexpr std::string_view Block = "GET /api/block HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_TRUE(WriteAll(blocking, Block.data(), Block.size()));
  constexpr std::string_view Slow = "GET /api/slow HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::vector<int> waiting;
  for (int i = 0; i < room - 4; ++i) {
    waiting.push_back(Connect(port, {"127.0.0.2"}));
    ASSERT_TRUE(WriteAll(waiting.back(), Slow.data(), Slow.size()));
    timeval timeout{20, 0};
    ::setsockopt(waiting.back(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  // Refused on its head, with no thread: by then the server has read the heads before it.
  const auto refused =
      Exchange(port, "GET /api/health HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", {"127.0.0.3"});
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 400")) << refused;
  // More connections come than fit, each with a request: waiting requests are shed, the blocked
  // one never.
  std::vector<int> late;
  for (int i = 0; i < 6; ++i) {
    late.push_back(Connect(port, {"127.0.0.2"}));
    ASSERT_TRUE(WriteAll(late.back(), Slow.data(), Slow.size()));
  }
  const auto shed = [&] {
    return std::any_of(waiting.begin(), waiting.end(), [](int fd) { return Ended(fd); });
  };
  for (int i = 0; i < 2000 && !shed(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(shed());
  EXPECT_FALSE(Ended(blocking));
  ASSERT_TRUE(server.Release());
  // The first answers come: their kept connections idle, and go before any answer being written
  // when the health request below needs a descriptor. (With nothing idle, the answer being
  // written would be the first transfer to go, its handler's work lost with it.)
  const auto answeredOne = [&] {
    for (const auto* fds : {&waiting, &late}) {
      for (const int fd : *fds) {
        char first[12] = {};
        if (::recv(fd, first, sizeof first, MSG_PEEK | MSG_DONTWAIT) == sizeof first &&
            std::string_view(first, sizeof first) == "HTTP/1.1 200") {
          return true;
        }
      }
    }
    return false;
  };
  for (int i = 0; i < 2000 && !answeredOne(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(answeredOne());
  const auto answer = Exchange(port, HealthRequest, {"127.0.0.4"});
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  // Each waiting request either was answered or was never handled.
  int answered = 0;
  for (const auto* fds : {&waiting, &late}) {
    for (const int fd : *fds) {
      timeval timeout{20, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
      char first[12] = {};
      if (::recv(fd, first, sizeof first, MSG_WAITALL) == sizeof first &&
          std::string_view(first, sizeof first) == "HTTP/1.1 200") {
        ++answered;
      }
    }
  }
  const auto finished = server.FinishWithCounts();
  ExpectWarnedAtMostOnce(finished.Warnings >= 0 ? std::optional<int>(finished.Warnings)
                                                : std::nullopt);
  EXPECT_LT(answered, static_cast<int>(waiting.size() + late.size()));
  EXPECT_EQ(finished.SlowRuns, answered);
  for (const auto* fds : {&waiting, &late}) {
    for (const int fd : *fds) ::close(fd);
  }
  ::close(blocking);
  ::close(other);
}

/// Raises this test process's descriptor limit to its hard limit, for tests that hold a
/// thousand connections of their own, and has a write to a connection the server has reset fail
/// rather than end the test process.
void PrepareForManyConnections() {
  std::signal(SIGPIPE, SIG_IGN);
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

struct HeldCase {
  rlim_t Limit;
  bool HoldMore;  ///< the program holds 60 descriptors more once it runs

  friend std::ostream& operator<<(std::ostream& os, const HeldCase& held) {
    return os << "{ Limit = " << held.Limit << ", HoldMore = " << held.HoldMore << " }";
  }
};

class WebSocketsOfOneHost : public testing::TestWithParam<HeldCase> {};

TEST_P(WebSocketsOfOneHost, NeverKeepThisPcOrAnotherHostOutWhateverTheProgramHolds) {
  PrepareForManyConnections();
  LimitedServer server(true, GetParam().Limit);
  const auto port = server.Port();
  ASSERT_NE(port, 0);
  if (GetParam().HoldMore) {
    ASSERT_TRUE(server.HoldSome());
  }
  // One host opens websockets until it is refused, and keeps them.
  std::vector<int> seats;
  for (rlim_t i = 0; i < GetParam().Limit; ++i) {
    int fd = -1;
    const int status = Upgrade(port, "/ws", fd, {"127.0.0.2"});
    seats.push_back(fd);
    if (status != 101) break;
  }
  ASSERT_GT(seats.size(), GetParam().Limit / 2);
  for (int i = 0; i < 3; ++i) {
    const auto mine = Exchange(port);
    EXPECT_TRUE(mine.starts_with("HTTP/1.1 200")) << "this PC, try " << i << ": " << mine;
    const auto theirs = Exchange(port, HealthRequest, {"127.0.0.3"});
    EXPECT_TRUE(theirs.starts_with("HTTP/1.1 200")) << "another host, try " << i << ": " << theirs;
  }
  ExpectWarnedAtMostOnce(server.Finish());
  for (const int fd : seats) ::close(fd);
}

INSTANTIATE_TEST_SUITE_P(HttpServer, WebSocketsOfOneHost,
                         testing::Values(HeldCase{256, false}, HeldCase{256, true},
                                         HeldCase{1024, false}, HeldCase{1024, true}),
                         [](const testing::TestParamInfo<HeldCase>& held) {
                           return "Limit" + std::to_string(held.param.Limit) +
                                  (held.param.HoldMore ? "Holding60More" : "");
                         });

/// Reads what has come on `fd` without waiting, onto `answer`; false once the connection ended.
bool ReadWhatCame(int fd, std::string& answer) {
  char buffer[512];
  for (;;) {
    const auto got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got <= 0) return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    answer.append(buffer, static_cast<std::size_t>(got));
  }
}

/// Closes `fd`, with a reset when `reset`.
void CloseOrReset(int fd, bool reset) {
  if (reset) {
    const linger now{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
  }
  ::close(fd);
}

TEST(HttpServer, ADoorWokenFromManyThreadsWhileItWaitsForRoomAcceptsOnAndAnswersEveryAsker) {
  PrepareForManyConnections();
  std::mt19937 random(test::TestSeed("ADoorWokenFromManyThreadsWhileItWaitsForRoom"));
  // Three I/O threads, so that an accept a waker posts may run beside the step of the door's
  // that is still pausing; and the waking threads of the child beside them.
  LimitedServer server(true, 160, 0, false, 3);
  const auto port = server.Port();
  ASSERT_NE(port, 0);
  // Silent new connections from four hosts fill the bound: on a clock that stands they are in
  // their grace for good. What is left free then is what the bound keeps for the bridge's files
  // and this PC, and the one the server counted its own descriptors through.
  constexpr int Kept = static_cast<int>(detail::DescriptorBounds::Files +
                                        detail::DescriptorBounds::ThisPc) +
                       1;
  const auto holderFrom = [](std::size_t i) {
    static constexpr std::string_view Hosts[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4",
                                                 "127.0.0.5"};
    return test::LocalAddress{Hosts[i % 4]};
  };
  std::vector<int> holders(static_cast<std::size_t>(server.FreeDescriptors() - Kept), -1);
  // The holders closed, and any a shed took meanwhile (one of an address past its share, for a
  // holder that waits), come back until the server holds the bound, no less, for a while (an
  // asker's connection that still lingers may stand for a holder that still waits).
  const auto allHeld = [&] {
    for (int i = 0, held = 0; i < 4000; ++i) {
      for (std::size_t j = 0; j < holders.size(); ++j) {
        if (holders[j] >= 0 && !Ended(holders[j])) continue;
        if (holders[j] >= 0) ::close(holders[j]);
        holders[j] = Connect(server.Port(), holderFrom(j));
      }
      held = server.FreeDescriptors() == Kept ? held + 1 : 0;
      if (held == 4) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  };
  ASSERT_TRUE(allHeld()) << server.FreeDescriptors() << " free";
  ASSERT_TRUE(server.Wake());
  constexpr int Rounds = 150;
  for (int round = 0; round < Rounds; ++round) {
    // Room comes as holders go, closed or reset, and askers come for it from an address holding
    // no more than them: within its share, what they ask is never shed. Each is answered (a
    // door that stopped answers none: the guard of 20 s fails it).
    const int askers = 1 + static_cast<int>(random() % 3);
    for (int i = 0; i < askers; ++i) {
      auto going = holders.begin() + static_cast<std::ptrdiff_t>(random() % holders.size());
      while (*going < 0) going = going + 1 == holders.end() ? holders.begin() : going + 1;
      CloseOrReset(std::exchange(*going, -1), random() % 2 == 0);
    }
    std::vector<std::pair<int, std::string>> asking;
    for (int i = 0; i < askers; ++i) {
      const int fd = Connect(port, {"127.0.0.9"});
      ASSERT_GE(fd, 0);
      WriteAll(fd, HealthRequest.data(), HealthRequest.size());
      asking.emplace_back(fd, std::string());
    }
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (auto& [fd, answer] : asking) {
      while (ReadWhatCame(fd, answer) && std::chrono::steady_clock::now() < guard) {
        pollfd readable{fd, POLLIN, 0};
        ::poll(&readable, 1, 10);
      }
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << "round " << round << ": " << answer;
      ::close(fd);
    }
    if (HasFailure()) break;
    ASSERT_TRUE(allHeld()) << "round " << round << ": " << server.FreeDescriptors() << " free";
  }
  ASSERT_TRUE(server.Quiet());
  for (const int fd : holders) ::close(fd);
  EXPECT_TRUE(Exchange(port, HealthRequest, {"127.0.0.10"}).starts_with("HTTP/1.1 200"));
  ExpectWarnedAtMostOnce(server.Finish());
}

}  // namespace
}  // namespace aislewing::host
