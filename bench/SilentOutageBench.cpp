// Content after a silent outage: the whole bridge flies the mock flight to Amsterdam while every
// outside host (knowledge base, encyclopedia, media repository, travel wiki, weather) silently
// drops packets for the first N seconds, then answers normally. Prints, for each feature a seat
// shows (points of interest, a place's photo, the destination with its photo, the destination's
// weather, the weather of the cities along the route, the guide and its photo), the seconds from
// the hosts' return until it first shows. Goal: every feature within 60 s of the return.
//
// The outside hosts are stood in for by one HTTP server on 127.0.0.1: the bridge's transport is
// libcurl's, with every address turned into one on that server (its host name the path's first
// segment). During the outage the server listens with no room in its queue and one connection it
// never takes fills that queue, so Linux drops every further connection's first packet as a dead
// uplink or a firewall would; at the return it takes that connection, widens its queue and
// answers. Runs in real time: the outage plus up to `--watch` seconds.
// Run: aislewing_silent_outage_bench --outage 100 --watch 600
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "QuietDesktop.hpp"
#include "common/Clock.hpp"
#include "common/HttpClient.hpp"
#include "common/Log.hpp"
#include "host/Program.hpp"
#include "support/AmsterdamWorld.hpp"
#include "support/DroppingListener.hpp"
#include "support/LoopbackClient.hpp"
#include "support/TempDir.hpp"

namespace aislewing::bench {

using namespace std::chrono_literals;
using BenchClock = std::chrono::steady_clock;

double SecondsBetween(BenchClock::time_point from, BenchClock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

/// Every outside host on one loopback port that drops connections until Return.
class StandIn {
 public:
  StandIn() = default;
  ~StandIn() {
    shutdown(listener_.Socket(), SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    std::lock_guard lock(mutex_);
    connections_.clear();  // joins them; each ends within its read time-out
  }

  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  std::uint16_t Port() const { return listener_.Port(); }
  std::size_t Served() const { return served_; }

  /// The hosts answer from now on.
  void Return() {
    listener_.StopDropping();
    acceptor_ = std::thread([this] { Accept(); });
  }

 private:
  void Accept() {
    for (;;) {
      const int connection = accept4(listener_.Socket(), nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      std::lock_guard lock(mutex_);
      connections_.emplace_back([this, connection] { Serve(connection); });
    }
  }

  void Serve(int connection) {
    timeval limit{5, 0};
    setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string data;
    char buffer[16384];
    std::size_t headEnd = std::string::npos;
    std::size_t wanted = 0;
    for (;;) {
      if (headEnd == std::string::npos) {
        headEnd = data.find("\r\n\r\n");
        if (headEnd != std::string::npos) {
          const auto at = data.find("Content-Length: ");
          if (at != std::string::npos && at < headEnd) {
            wanted = std::strtoull(data.c_str() + at + 16, nullptr, 10);
          }
        }
      }
      if (headEnd != std::string::npos && data.size() >= headEnd + 4 + wanted) break;
      const ssize_t got = recv(connection, buffer, sizeof buffer, 0);
      if (got <= 0) {
        close(connection);
        return;
      }
      data.append(buffer, static_cast<std::size_t>(got));
    }
    // "GET /host/path?query HTTP/1.1"
    const auto space = data.find(' ');
    const auto end = data.find(' ', space + 1);
    const std::string_view target = std::string_view(data).substr(space + 1, end - space - 1);
    const auto slash = target.find('/', 1);
    const std::string_view host = target.substr(1, slash == std::string_view::npos ? 0 : slash - 1);
    std::optional<std::string> answer;
    if (slash != std::string_view::npos) {
      HttpRequest asked;
      asked.Url = "https://" + std::string(host) + std::string(target.substr(slash));
      asked.Body = data.substr(headEnd + 4);
      answer = test::AmsterdamFlightAnswer(asked, SystemClock::Instance());
    }
    const std::string body = answer.value_or("not here");
    const std::string reply =
        std::string(answer ? "HTTP/1.1 200 OK" : "HTTP/1.1 404 Not Found") +
        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\nConnection: close\r\n\r\n" + body;
    for (std::size_t sent = 0; sent < reply.size();) {
      const ssize_t wrote =
          send(connection, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
      if (wrote <= 0) break;
      sent += static_cast<std::size_t>(wrote);
    }
    ++served_;
    close(connection);
  }

  test::DroppingListener listener_;
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::jthread> connections_;
  std::atomic<std::size_t> served_{0};
};

/// libcurl, with every http or https address turned into the stand-in's.
class StoodInWorld final : public IHttpTransport {
 public:
  explicit StoodInWorld(std::uint16_t port) : port_(port) {}

  HttpResult Send(const HttpRequest& request, std::stop_token stop) override {
    auto local = Local(request);
    if (!local) return HttpError{HttpErrorKind::InvalidRequest, "not an outside address", false};
    HttpResult result = curl_.Send(*local, std::move(stop));
    if (result.Ok()) result.Response().Url = request.Url;
    return result;
  }

  HttpResult Stream(const HttpRequest& request, IHttpBodySink& sink,
                    std::stop_token stop) override {
    auto local = Local(request);
    if (!local) return HttpError{HttpErrorKind::InvalidRequest, "not an outside address", false};
    HttpResult result = curl_.Stream(*local, sink, std::move(stop));
    if (result.Ok()) result.Response().Url = request.Url;
    return result;
  }

 private:
  std::optional<HttpRequest> Local(const HttpRequest& request) const {
    const auto scheme = request.Url.find("://");
    const std::string host = UrlHost(request.Url);
    if (scheme == std::string::npos || host.empty()) return std::nullopt;
    const auto path = request.Url.find('/', scheme + 3);
    HttpRequest local = request;
    local.Url = "http://127.0.0.1:" + std::to_string(port_) + "/" + host +
                (path == std::string::npos ? "/" : request.Url.substr(path));
    // The stand-in never redirects; the lanes' allow-lists name the outside hosts.
    local.RedirectAllowList.reset();
    return local;
  }

  std::uint16_t port_;
  CurlHttpTransport curl_;
};

struct Feature {
  const char* Name;
  bool (*Shows)(std::uint16_t port);
};

bool Contains(std::uint16_t port, std::string_view target, std::string_view text) {
  try {
    const auto answer = test::HttpGet(port, target);
    return answer.Status == 200 && answer.Body.find(text) != std::string::npos;
  } catch (const std::exception&) {
    return false;
  }
}

const std::array<Feature, 7> Features{{
    {"points of interest",
     [](std::uint16_t port) { return Contains(port, "/api/pois/corridor?lang=en", "Castle One"); }},
    {"place photo",
     [](std::uint16_t port) {
       try {
         return test::HttpGet(port, "/api/photos/Q1?size=small").Status == 200;
       } catch (const std::exception&) {
         return false;
       }
     }},
    {"destination with its photo",
     [](std::uint16_t port) {
       return Contains(port, "/api/destination", R"("cityId":"Q9899")") &&
              !Contains(port, "/api/destination", R"("photos":[])");
     }},
    {"destination weather",
     [](std::uint16_t port) { return Contains(port, "/api/destination", R"("weather":{)"); }},
    {"city weather",
     [](std::uint16_t port) { return Contains(port, "/api/weather/cities", R"("cities":[{)"); }},
    {"guide",
     [](std::uint16_t port) {
       try {
         return test::HttpGet(port, "/api/guide").Status == 200;
       } catch (const std::exception&) {
         return false;
       }
     }},
    {"guide photo",
     [](std::uint16_t port) {
       try {
         return test::HttpGet(port, "/api/guide/photos/0").Status == 200;
       } catch (const std::exception&) {
         return false;
       }
     }},
}};

int Run(std::chrono::seconds outage, std::chrono::seconds watch) {
  LogManager::Instance().SetMinimumLevel(LogLevel::Information);
  StandIn standIn;
  test::TempDir folder;
  host::Program::Context context;
  context.Args = {"--DataDir", (folder.Path() / "data").string(), "--urls", "http://127.0.0.1:0"};
  context.ProgramFolder = folder.Path() / "program";
  context.WorkingFolder = folder.Path() / "work";
  context.Desktop = QuietDesktop();
  context.HttpTransport = std::make_shared<StoodInWorld>(standIn.Port());
  std::optional<host::Program> program;
  program.emplace(std::move(context));
  const auto started = BenchClock::now();
  if (!program->Start()) throw std::runtime_error("the bridge did not start");
  const std::uint16_t port = program->Endpoints().at(0).Port;
  std::printf("outside hosts silent for %lld s, watched for %lld s after their return\n",
              static_cast<long long>(outage.count()), static_cast<long long>(watch.count()));
  std::fflush(stdout);

  const auto back = started + outage;
  std::this_thread::sleep_until(back);
  standIn.Return();
  std::printf("hosts back %.1f s after the start\n", SecondsBetween(started, BenchClock::now()));
  std::fflush(stdout);

  std::array<std::optional<double>, Features.size()> arrived{};
  std::size_t left = Features.size();
  while (left > 0 && BenchClock::now() < back + watch) {
    for (std::size_t i = 0; i < Features.size(); ++i) {
      if (arrived[i] || !Features[i].Shows(port)) continue;
      arrived[i] = SecondsBetween(back, BenchClock::now());
      --left;
      std::printf("  %-28s %5.0f s after the return\n", Features[i].Name, *arrived[i]);
      std::fflush(stdout);
    }
    std::this_thread::sleep_for(1s);
  }
  for (std::size_t i = 0; i < Features.size(); ++i) {
    if (!arrived[i]) {
      std::printf("  %-28s not within %lld s\n", Features[i].Name,
                  static_cast<long long>(watch.count()));
    }
  }
  std::printf("answers served after the return: %zu\n", standIn.Served());
  program.reset();
  return 0;
}

}  // namespace aislewing::bench

int main(int argc, char** argv) {
  long long outage = 100;
  long long watch = 600;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view name = argv[i];
    if (name == "--outage") {
      outage = std::atoll(argv[i + 1]);
    } else if (name == "--watch") {
      watch = std::atoll(argv[i + 1]);
    } else {
      std::fprintf(stderr, "usage: %s [--outage SECONDS] [--watch SECONDS]\n", argv[0]);
      return 2;
    }
  }
  try {
    return aislewing::bench::Run(std::chrono::seconds(outage), std::chrono::seconds(watch));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
