#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/Clock.hpp"
#include "host/HttpServer.hpp"
#include "support/CapturingSink.hpp"

namespace aislewing::host {
namespace {

constexpr rlim_t ChildDescriptorLimit = 48;
constexpr int IdleConnections = 100;

bool WriteAll(int fd, const void* data, std::size_t size) {
  return ::write(fd, data, size) == static_cast<ssize_t>(size);
}
bool ReadAll(int fd, void* data, std::size_t size) {
  return ::read(fd, data, size) == static_cast<ssize_t>(size);
}

int Connect(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

/// One health request on a new connection; the whole answer.
std::string Exchange(std::uint16_t port) {
  const int fd = Connect(port);
  if (fd < 0) return {};
  // A guard against a hang, not a wait: a server that never answers fails the test here.
  timeval timeout{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  const std::string request =
      "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  std::string answer;
  if (WriteAll(fd, request.data(), request.size())) {
    char buffer[512];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) answer.append(buffer, n);
  }
  ::close(fd);
  return answer;
}

/// The child: a server under a small descriptor limit. Sends its port, waits for the parent's
/// word, then sends how many accept warnings it wrote.
int RunLimitedServer(int fromParent, int toParent) {
  LogManager manager;
  auto sink = std::make_shared<aislewing::test::CapturingSink>();
  manager.AddSink(sink);
  api::RouteTable routes;
  routes.MapGet("/api/health", {}, [](const api::BoundRequest&) { return api::Result::Ok(1); });
  HttpServerOptions options;
  options.Urls = "http://127.0.0.1:0";
  options.IoThreads = 1;
  options.WorkerThreads = 1;
  HttpServer server(std::make_shared<RequestPipeline>(routes, AdminNetworkGuard("pc"),
                                                      std::nullopt, std::nullopt),
                    options, Logger("Server", manager));
  server.Start();
  const std::uint16_t port = server.BoundEndpoints().at(0).Port;
  // The sanitizer checks a virtual call's target once per type, and that check needs spare
  // descriptors: serve one request, and make the calls made while out of them, beforehand.
  if (!Exchange(port).starts_with("HTTP/1.1 200")) return 6;
  const Clock& clock = SystemClock::Instance();
  (void)clock.Monotonic();
  Logger("Warm-up", manager).Info("warm-up");
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = ChildDescriptorLimit;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 2;
  if (!WriteAll(toParent, &port, sizeof port)) return 3;
  char done = 0;
  if (!ReadAll(fromParent, &done, 1)) return 4;
  int warnings = 0;
  for (const auto& message : sink->Messages()) {
    if (message.starts_with("Accepting a connection failed")) ++warnings;
  }
  // Ends here, still out of descriptors: the process goes without stopping the server.
  ::_exit(WriteAll(toParent, &warnings, sizeof warnings) ? 0 : 5);
}

TEST(HttpServer, OutOfDescriptorsBacksOffWarnsOnceAndStillAnswersHealth) {
  int down[2];
  int up[2];
  ASSERT_EQ(::pipe(down), 0);
  ASSERT_EQ(::pipe(up), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(down[1]);
    ::close(up[0]);
    ::_exit(RunLimitedServer(down[0], up[1]));
  }
  ::close(down[0]);
  ::close(up[1]);
  std::uint16_t port = 0;
  ASSERT_TRUE(ReadAll(up[0], &port, sizeof port));

  // More idle connections than the child has descriptors: they sit in its backlog.
  std::vector<int> idle;
  for (int i = 0; i < IdleConnections; ++i) {
    const int fd = Connect(port);
    if (fd >= 0) idle.push_back(fd);
  }
  const auto answer = Exchange(port);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;

  const char done = 1;
  ASSERT_TRUE(WriteAll(down[1], &done, 1));
  int warnings = -1;
  EXPECT_TRUE(ReadAll(up[0], &warnings, sizeof warnings));
  // Accept failed many times; within a minute one warning says so.
  EXPECT_EQ(warnings, 1);
  for (const int fd : idle) ::close(fd);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ::close(down[1]);
  ::close(up[0]);
}

}  // namespace
}  // namespace aislewing::host
