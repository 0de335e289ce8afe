// A whole bridge on loopback with requests that wait on outside services in flight at once: 64
// photo requests on photos that never settle, 6 update checks against a silent update server and
// 4 safety checks against an unreachable video site. Measures GET /api/health (p99), a new seat's
// websocket first message and a manual departure's "Safety video started", side by side with the
// same bridge idle. Goals: health p99 < 20 ms, first message < 100 ms, video started within 1 s.
//
// Then a flood from one address: 127.0.0.1 holds 4,600 photo and 1,200 POI-detail connections
// over the corridor's places, each asking again as soon as it is answered, while 127.0.0.2 asks
// for photos and POI details as a seat does, checks health and joins as new seats. Goals, measured
// from 127.0.0.2: its photo asks and POI details get their usual answers (no 503), health p99
// < 100 ms, a new seat's first message p99 < 500 ms. The flood needs some 12,000 descriptors:
// run after `ulimit -n 20000` (the bridge raises its soft limit to the hard one).
//
// Then the same measurement from 127.0.0.2 under three floods from many addresses (127.0.0.3 on),
// each more than the bridge's global caps hold if shared first come, first served: 18 addresses
// with 80 POI-detail connections each (every one in a language of its own, so none share a wait);
// 35 addresses with 80 POI-detail connections and 39 photo connections (one per place) each, 4,165
// in all; 120 addresses with 39 photo connections each, 4,680 in all. Same goals. The figures are
// steadier with the bridge and the clients on CPUs of their own: `taskset -c 2-5
// aislewing_waiting_bench --client-cpus=6,7` runs the bridge on 2-5 and the flooding and
// measuring clients on 6 and 7; `--benchmark_filter=many_addresses` runs only these floods.
//
// Last, turns on the paced lanes: with an encyclopedia stand-in that answers each extract request
// after 10 ms, 127.0.0.2 asks for POI details one at a time (each needs two outside requests on the
// encyclopedia's lane), first with the bridge idle, then while 127.0.0.1 floods it with 600
// POI-detail connections that each need an outside request on the same lane. Goal: under the
// flood each of 127.0.0.2's requests waits behind at most one of the flood's, so its details are
// answered within their unloaded time plus one lane interval (0.35 s) per outside request. Pin
// with taskset (e.g. `taskset -c 2-5`).
//
// The LAN's cases, best with the bridge on one core (`taskset -c 2 … --client-cpus=3-5`): 1,000
// addresses each holding 3 photo connections and 1 POI-detail connection (the fourth many-address
// flood; goal: another seat's detail within twice its idle time); 200 addresses asking for one POI
// detail at once while the photo host never answers (`burst`; goal: every one answered within
// 3.5 s); and 80 IPv6 seats of one /64, each holding a photo connection and every other one a
// POI-detail connection (`ipv6`; goal: no 503). The IPv6 case needs addresses of a /64 of its own
// on the loopback interface: run the bench as root in a network namespace of its own,
// `unshare -n sh -c 'ip link set lo up; ip -6 route add local 2001:db8:1::/64 dev lo; …'`;
// elsewhere it says it was skipped.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "BenchSupport.hpp"
#include "QuietDesktop.hpp"
#include "common/HttpClient.hpp"
#include "common/Log.hpp"
#include "flight/FlightService.hpp"
#include "host/Program.hpp"
#include "pois/WikimediaPoiSource.hpp"
#include "sim/FlightPlan.hpp"
#include "support/LoopbackClient.hpp"
#include "support/PackageWriter.hpp"
#include "support/TempDir.hpp"

namespace aislewing::bench {

using namespace std::chrono_literals;
using BenchClock = std::chrono::steady_clock;

constexpr int PhotoRequests = 64;
constexpr int UpdateChecks = 6;
constexpr int SafetyChecks = 4;
/// Places along the route (the corridor keeps some 50 of them), asked for by the flood and by the
/// measured seat.
constexpr int Places = 100;
constexpr int FloodPhotos = 4600;
constexpr int FloodDetails = 1200;
constexpr aislewing::test::LocalAddress Flooder{"127.0.0.1"};
constexpr aislewing::test::LocalAddress OtherSeat{"127.0.0.2"};
constexpr std::string_view UpdateUrl = "https://updates.example/stable.json";

HttpResult Answer(int status, std::string body) {
  HttpResponse response;
  response.Status = status;
  response.Body = std::move(body);
  return HttpResult(std::move(response));
}

/// The knowledge base's answer: `places` castles in a row along the mock route, named in English
/// (and in German with `german`), each with a photo on the media repository when `photos`.
std::string CastlesAlongTheRoute(int places, bool german, bool photos) {
  std::string rows;
  for (int i = 0; i < places; ++i) {
    const double lon = 6.0 + 11.0 * i / places;
    const double lat = 52.4 + (lon - 4.76) * (54.38 - 52.31) / (18.47 - 4.76);
    const std::string id = "Q" + std::to_string(100 + i);
    const std::string names = "en=Castle " + id + (german ? "\\tde=Burg " + id : "");
    if (!rows.empty()) rows += ",";
    rows += R"j({"item":{"type":"uri","value":"http://www.wikidata.org/entity/)j" + id +
            R"j("},"cls":{"value":"http://www.wikidata.org/entity/Q23413"},"sl":{"value":"40"},)j" +
            R"j("c":{"value":"Point()j" + std::to_string(lon) + " " + std::to_string(lat) +
            R"j()"},"names":{"value":")j" + names + R"j("},)j";
    if (photos) {
      rows += R"j("images":{"value":"1=http://commons.wikimedia.org/wiki/Special:FilePath/)j"
              "Castle%20" +
              id + R"j(.jpg"},)j";
    }
    rows += R"j("titles":{"value":")j" + names + R"j("}})j";
  }
  return R"({"head":{"vars":[]},"results":{"bindings":[)" + rows + "]}}";
}

/// The outside world: the knowledge base answers a row of castles along the mock route; the
/// media repository, the video site and the update server never answer (until the request is
/// stopped); everything else fails at once.
class SilentWorld final : public IHttpTransport {
 public:
  HttpResult Send(const HttpRequest& request, std::stop_token stop) override {
    if (request.Url == pois::WikimediaPoiSource::DefaultEndpoint)
      return Answer(200, CastlesAlongTheRoute(Places, false, true));
    if (request.Url == "https://commons.wikimedia.org/w/api.php" ||
        request.Url.starts_with("https://www.youtube.com/oembed") || request.Url == UpdateUrl) {
      std::mutex mutex;
      std::condition_variable_any never;
      std::unique_lock lock(mutex);
      never.wait(lock, stop, [] { return false; });
      return HttpResult(HttpError{HttpErrorKind::Cancelled, "stopped"});
    }
    return HttpResult(HttpError{HttpErrorKind::Network, "unreachable"});
  }
};

/// Counts the safety programme's starts in the log.
class StartWatch final : public LogSink {
 public:
  void Write(const LogEntry& entry) override {
    if (entry.Message.find("Safety video started") == std::string::npos) return;
    {
      std::lock_guard lock(mutex_);
      ++starts_;
    }
    changed_.notify_all();
  }
  int Starts() {
    std::lock_guard lock(mutex_);
    return starts_;
  }
  /// Waits until more than `seen` starts were logged; the time it took, or none within 10 s.
  std::optional<BenchClock::duration> WaitBeyond(int seen, BenchClock::time_point from) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, 10s, [&] { return starts_ > seen; })) return std::nullopt;
    return BenchClock::now() - from;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int starts_ = 0;
};

/// The bridge, the clients that keep the waiting requests in flight, and the measurements.
struct Bridge {
  /// `urls`: where the bridge listens (loopback IPv4 unless given).
  explicit Bridge(std::shared_ptr<IHttpTransport> world = std::make_shared<SilentWorld>(),
                  std::string urls = "http://127.0.0.1:0") {
    LogManager::Instance().SetMinimumLevel(LogLevel::Information);
    LogManager::Instance().AddSink(watch);
    const auto shipped = folder.Path() / "shipped";
    test::PackageWriter("core", "core")
        .Registry("systems.json", "systems", R"([{"id":"generic","name":"Generic"}])")
        .WriteFolder(shipped / "core");
    test::PackageWriter("air.one", "airline")
        .Registry("airlines.json", "airlines", R"([{"icao":"ONE","name":"One"}])")
        .Registry("videos.json", "safetyVideos",
                  R"([{"id":"v-one","airline":"ONE","language":"en","provider":"youtube",
                       "videoId":"safe1","embeddable":true,"durationSeconds":240}])")
        .WriteFolder(shipped / "air.one");
    host::Program::Context context;
    context.Args = {"--DataDir",
                    (folder.Path() / "data").string(),
                    "--urls",
                    urls,
                    "--ShippedPackages",
                    shipped.string(),
                    "--Updates:Channel",
                    "stable",
                    "--Updates:Url",
                    std::string(UpdateUrl)};
    context.ProgramFolder = folder.Path() / "program";
    context.WorkingFolder = folder.Path() / "work";
    context.Desktop = QuietDesktop();
    context.HttpTransport = std::move(world);
    program.emplace(std::move(context));
    if (!program->Start()) throw std::runtime_error("the bridge did not start");
    port = program->Endpoints().at(0).Port;
    sim::FlightPlan plan;
    plan.Source = "simbrief";
    plan.OfpId = "1";
    plan.AirlineIcao = "ONE";
    plan.Origin.Icao = "EPGD";
    plan.Origin.Lat = 54.3776;
    plan.Origin.Lon = 18.4662;
    plan.Destination.Icao = "EHAM";
    plan.Destination.Lat = 52.3086;
    plan.Destination.Lon = 4.7639;
    program->Flight().SetPlan(plan, "Plan");
    // The corridor's places, for the photo requests.
    const auto until = BenchClock::now() + 20s;
    while (ids.empty() && BenchClock::now() < until) {
      const auto corridor = test::HttpGet(port, "/api/pois/corridor").Body;
      for (std::size_t at = corridor.find(R"("id":"Q)"); at != std::string::npos;
           at = corridor.find(R"("id":"Q)", at + 1)) {
        const auto end = corridor.find('"', at + 6);
        ids.push_back(corridor.substr(at + 6, end - at - 6));
      }
      if (ids.empty()) std::this_thread::sleep_for(50ms);
    }
    if (ids.empty()) throw std::runtime_error("the corridor has no places");
  }

  ~Bridge() {
    StopLoad();
    program.reset();
    LogManager::Instance().RemoveSink(watch);
  }

  /// Keeps every waiting request in flight: each client asks again as soon as it is answered.
  void StartLoad() {
    const auto loop = [this](std::string method, std::string target, std::atomic<int>& inFlight) {
      clients.emplace_back([this, method, target, &inFlight](std::stop_token stop) {
        while (!stop.stop_requested()) {
          ++inFlight;
          try {
            test::HttpExchange(port, method, target, {}, "");
          } catch (const std::exception&) {
          }
          --inFlight;
        }
      });
    };
    for (int i = 0; i < PhotoRequests; ++i) {
      loop("GET", "/api/photos/" + ids[static_cast<std::size_t>(i) % ids.size()], photos);
    }
    for (int i = 0; i < UpdateChecks; ++i) loop("POST", "/api/admin/update/check", updates);
    for (int i = 0; i < SafetyChecks; ++i) loop("POST", "/api/admin/safety/check", checks);
    // Until the waiting requests have reached the bridge.
    std::this_thread::sleep_for(1s);
  }

  /// The clients' requests end with the bridge; their threads are left to end with it.
  void StopLoad() {
    for (auto& client : clients) client.request_stop();
    program.reset();
    clients.clear();
  }

  test::TempDir folder;
  std::shared_ptr<StartWatch> watch = std::make_shared<StartWatch>();
  std::optional<host::Program> program;
  std::uint16_t port = 0;
  std::vector<std::string> ids;
  std::vector<std::jthread> clients;
  /// Requests sent and not yet answered, by kind.
  std::atomic<int> photos{0};
  std::atomic<int> updates{0};
  std::atomic<int> checks{0};
};

double Ms(BenchClock::duration span) {
  return std::chrono::duration<double, std::milli>(span).count();
}

double Percentile(std::vector<double> samples, double fraction) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  const auto index = static_cast<std::size_t>(fraction * static_cast<double>(samples.size() - 1));
  return samples[index];
}

/// The IPv6 network of the LAN case, routed to the loopback interface as a whole (see the top), and
/// the bridge's address in it.
constexpr std::string_view LanNetwork = "2001:db8:1::";
constexpr std::string_view LanBridge = "2001:db8:1::1";

/// Binds `fd` (of the address's family) to `from` and connects it to the bridge at `port`: an
/// IPv4 source to 127.0.0.1, an IPv6 one to LanBridge. False when either fails at once (a
/// non-blocking connection under way has not failed).
bool ConnectFrom(int fd, const std::string& from, std::uint16_t port) {
  if (from.find(':') == std::string::npos) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(port);
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0 &&
           (::connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof server) == 0 ||
            errno == EINPROGRESS);
  }
  // Any address of the routed network, without adding each to the interface.
  const int on = 1;
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_FREEBIND, &on, sizeof on);
  sockaddr_in6 local{};
  local.sin6_family = AF_INET6;
  ::inet_pton(AF_INET6, from.c_str(), &local.sin6_addr);
  sockaddr_in6 server{};
  server.sin6_family = AF_INET6;
  server.sin6_port = htons(port);
  ::inet_pton(AF_INET6, std::string(LanBridge).c_str(), &server.sin6_addr);
  return ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0 &&
         (::connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof server) == 0 ||
          errno == EINPROGRESS);
}

/// What an answer was for: "photo", "detail" or "other".
std::string KindOf(std::string_view target) {
  if (target.starts_with("/api/photos/")) return "photo";
  if (target.starts_with("/api/pois/")) return "detail";
  return "other";
}

/// Answers counted by what they were for and their status.
using KindCounts = std::map<std::pair<std::string, int>, long>;

/// Connections from loopback addresses (IPv4 ones to 127.0.0.1, IPv6 ones to LanBridge), each
/// asking again as soon as it is answered, on one epoll thread; a connection the bridge closes is
/// opened again. Counts the answers by what they were for and their status.
class FloodThread {
 public:
  /// Each target asked from its own address.
  using Targets = std::vector<std::pair<std::string, std::string>>;

  FloodThread(std::uint16_t port, aislewing::test::LocalAddress from,
              const std::vector<std::string>& targets)
      : FloodThread(port, FromOne(from, targets)) {}
  FloodThread(std::uint16_t port, const Targets& targets) : port_(port) {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) throw std::runtime_error("epoll_create1 failed");
    for (const auto& [from, target] : targets) {
      Connection connection;
      connection.From = from;
      connection.Kind = KindOf(target);
      connection.Request =
          "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
      connections_.push_back(std::move(connection));
    }
    thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
  }
  ~FloodThread() {
    thread_.request_stop();
    thread_.join();
    for (auto& connection : connections_) {
      if (connection.Fd >= 0) ::close(connection.Fd);
    }
    ::close(epoll_);
  }

  std::map<int, long> Statuses() {
    std::lock_guard lock(mutex_);
    std::map<int, long> statuses;
    for (const auto& [kind, count] : statuses_) statuses[kind.second] += count;
    return statuses;
  }
  KindCounts ByKind() {
    std::lock_guard lock(mutex_);
    return statuses_;
  }
  /// How long each answer took, in milliseconds, by what it was for.
  std::map<std::string, std::vector<double>> Took() {
    std::lock_guard lock(mutex_);
    return took_;
  }
  int Open() const { return open_.load(); }

 private:
  struct Connection {
    int Fd = -1;
    bool Connecting = false;
    std::string From;
    std::string Kind;
    std::string Request;
    std::string In;
    BenchClock::time_point Sent;
  };

  void Run(std::stop_token stop) {
    for (std::size_t i = 0; i < connections_.size(); ++i) Connect(i);
    std::array<epoll_event, 256> events{};
    while (!stop.stop_requested()) {
      const int ready = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), 50);
      for (int e = 0; e < ready; ++e) {
        const auto index = static_cast<std::size_t>(events[static_cast<std::size_t>(e)].data.u64);
        Connection& connection = connections_[index];
        if (connection.Connecting) {
          int error = 0;
          socklen_t size = sizeof error;
          ::getsockopt(connection.Fd, SOL_SOCKET, SO_ERROR, &error, &size);
          if (error != 0) {
            Reconnect(index);
            continue;
          }
          connection.Connecting = false;
          ++open_;
          epoll_event in{EPOLLIN, {.u64 = index}};
          ::epoll_ctl(epoll_, EPOLL_CTL_MOD, connection.Fd, &in);
          Send(index);
          continue;
        }
        Read(index);
      }
    }
  }

  void Connect(std::size_t index) {
    Connection& connection = connections_[index];
    const bool v6 = connection.From.find(':') != std::string::npos;
    connection.Fd =
        ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (connection.Fd < 0) throw std::runtime_error("out of descriptors: raise ulimit -n");
    ConnectFrom(connection.Fd, connection.From, port_);
    connection.Connecting = true;
    connection.In.clear();
    epoll_event out{EPOLLOUT, {.u64 = index}};
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, connection.Fd, &out);
  }

  void Reconnect(std::size_t index) {
    Connection& connection = connections_[index];
    if (!connection.Connecting) --open_;
    ::close(connection.Fd);
    Connect(index);
  }

  void Send(std::size_t index) {
    Connection& connection = connections_[index];
    connection.Sent = BenchClock::now();
    if (::send(connection.Fd, connection.Request.data(), connection.Request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(connection.Request.size())) {
      Reconnect(index);
    }
  }

  void Read(std::size_t index) {
    Connection& connection = connections_[index];
    char chunk[16384];
    const ssize_t got = ::recv(connection.Fd, chunk, sizeof chunk, 0);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (got <= 0) return Reconnect(index);
    connection.In.append(chunk, static_cast<std::size_t>(got));
    const auto headEnd = connection.In.find("\r\n\r\n");
    if (headEnd == std::string::npos) return;
    std::string head = connection.In.substr(0, headEnd);
    std::transform(head.begin(), head.end(), head.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::size_t length = 0;
    if (const auto field = head.find("content-length:"); field != std::string::npos) {
      const auto digits = head.find_first_not_of(' ', field + 15);
      std::from_chars(head.data() + digits, head.data() + head.size(), length);
    }
    if (connection.In.size() < headEnd + 4 + length) return;
    int status = 0;
    std::from_chars(head.data() + 9, head.data() + 12, status);
    {
      std::lock_guard lock(mutex_);
      ++statuses_[{connection.Kind, status}];
      took_[connection.Kind].push_back(
          std::chrono::duration<double, std::milli>(BenchClock::now() - connection.Sent).count());
    }
    connection.In.erase(0, headEnd + 4 + length);
    if (head.find("connection: close") != std::string::npos) return Reconnect(index);
    Send(index);
  }

  static Targets FromOne(aislewing::test::LocalAddress from,
                         const std::vector<std::string>& targets) {
    Targets asked;
    for (const auto& target : targets) asked.emplace_back(std::string(from.Ip), target);
    return asked;
  }

  std::uint16_t port_;
  int epoll_ = -1;
  std::vector<Connection> connections_;  ///< the flood thread's alone once it runs
  std::atomic<int> open_{0};
  std::mutex mutex_;
  KindCounts statuses_;
  std::map<std::string, std::vector<double>> took_;
  std::jthread thread_;  ///< last: started once every member is ready
};

/// The flood of one address: `photos` connections asking for the places' photos and `details`
/// asking for their details, spread over the places and over two threads. The details are asked
/// in a hundred languages, so that they need more waits than the address may hold.
class Flood {
 public:
  Flood(std::uint16_t port, const std::vector<std::string>& ids, int photos, int details) {
    std::array<std::vector<std::string>, 2> targets;
    for (int i = 0; i < photos + details; ++i) {
      const auto& id = ids[static_cast<std::size_t>(i) % ids.size()];
      targets[static_cast<std::size_t>(i) % 2].push_back(
          i < photos ? "/api/photos/" + id
                     : "/api/pois/" + id + "?lang=en-" + std::to_string(i % 100));
    }
    for (const auto& part : targets) {
      threads_.push_back(std::make_unique<FloodThread>(port, Flooder, part));
    }
  }

  int Open() const {
    int open = 0;
    for (const auto& thread : threads_) open += thread->Open();
    return open;
  }
  KindCounts ByKind() const {
    KindCounts statuses;
    for (const auto& thread : threads_) {
      for (const auto& [kind, count] : thread->ByKind()) statuses[kind] += count;
    }
    return statuses;
  }

 private:
  std::vector<std::unique_ptr<FloodThread>> threads_;
};

/// What was counted from `before` to `now`.
KindCounts Since(const KindCounts& now, const KindCounts& before) {
  KindCounts counts;
  for (const auto& [kind, count] : now) {
    const auto earlier = before.find(kind);
    counts[kind] = count - (earlier == before.end() ? 0 : earlier->second);
  }
  return counts;
}

std::string Counts(const std::map<int, long>& statuses) {
  std::string text;
  for (const auto& [status, count] : statuses) {
    if (!text.empty()) text += ", ";
    // The loopback client gives up after 10 s.
    text += std::to_string(count) + " x " +
            (status == 0 ? std::string("no answer within 10 s") : std::to_string(status));
  }
  return text.empty() ? "none" : text;
}

/// "photo: 12 x 404; detail: 3 x 200".
std::string Counts(const KindCounts& counts) {
  std::map<std::string, std::map<int, long>> byKind;
  for (const auto& [kind, count] : counts) byKind[kind.first][kind.second] += count;
  std::string text;
  for (const auto& [kind, statuses] : byKind) {
    if (!text.empty()) text += "; ";
    text += kind + ": " + Counts(statuses);
  }
  return text.empty() ? "none" : text;
}

long Refusals(const KindCounts& counts) {
  long refused = 0;
  for (const auto& [kind, count] : counts) refused += kind.second == 503 ? count : 0;
  return refused;
}

/// What 127.0.0.2 saw.
struct SeatFigures {
  std::map<int, long> Photos;
  std::map<int, long> Details;
  /// How long each took, in milliseconds.
  std::vector<double> PhotoMs;
  std::vector<double> DetailMs;
  std::size_t HealthSamples = 0;
  double HealthP50Ms = 0;
  double HealthP99Ms = 0;
  std::size_t Seats = 0;
  double FirstMessageP99Ms = 0;
  /// How long the measurement took.
  double Seconds = 0;
  /// The flood's own answers while it was measured, and its connections; empty without a flood.
  KindCounts Flood;
  int FloodHeld = 0;
};

/// From 127.0.0.2: 28 photo asks and 40 POI details (four of each at a time, as seats ask),
/// with health checked and new seats joining all the while, for 20 s at least.
SeatFigures MeasureFromOtherSeat(Bridge& bridge) {
  SeatFigures figures;
  std::mutex mutex;
  std::vector<std::jthread> asks;
  const auto asker = [&](std::string prefix, int count, int first,
                         std::map<int, long> SeatFigures::*into,
                         std::vector<double> SeatFigures::*took) {
    asks.emplace_back([&, prefix, count, first, into, took] {
      for (int i = 0; i < count; ++i) {
        const auto& id = bridge.ids[static_cast<std::size_t>(first + i) % bridge.ids.size()];
        const auto start = BenchClock::now();
        int status = 0;
        try {
          status = test::HttpExchange(OtherSeat, bridge.port, "GET", prefix + id).Status;
        } catch (const std::exception&) {
        }
        std::lock_guard lock(mutex);
        ++(figures.*into)[status];
        (figures.*took).push_back(Ms(BenchClock::now() - start));
      }
    });
  };
  for (int i = 0; i < 4; ++i) {
    asker("/api/photos/", 7, i * 7, &SeatFigures::Photos, &SeatFigures::PhotoMs);
  }
  for (int i = 0; i < 4; ++i) {
    asker("/api/pois/", 10, 50 + i * 10, &SeatFigures::Details, &SeatFigures::DetailMs);
  }
  std::atomic<bool> done = false;
  std::vector<double> health;
  std::vector<double> firstMessages;
  // A failed check counts as the longest possible wait.
  std::jthread healthChecks([&] {
    while (!done) {
      const auto start = BenchClock::now();
      bool ok = false;
      try {
        ok = test::HttpExchange(OtherSeat, bridge.port, "GET", "/api/health").Status == 200;
      } catch (const std::exception&) {
      }
      health.push_back(ok ? Ms(BenchClock::now() - start) : 1e9);
      std::this_thread::sleep_for(10ms);
    }
  });
  std::jthread seats([&] {
    while (!done) {
      const auto start = BenchClock::now();
      bool ok = false;
      try {
        test::LoopbackWebSocket seat(bridge.port, "/ws", OtherSeat);
        ok = seat.Receive(10000ms).has_value();
      } catch (const std::exception&) {
      }
      firstMessages.push_back(ok ? Ms(BenchClock::now() - start) : 1e9);
      std::this_thread::sleep_for(100ms);
    }
  });
  const auto start = BenchClock::now();
  const auto until = start + 20s;
  for (auto& ask : asks) ask.join();
  std::this_thread::sleep_until(until);
  done = true;
  figures.Seconds = std::chrono::duration<double>(BenchClock::now() - start).count();
  healthChecks.join();
  seats.join();
  figures.HealthSamples = health.size();
  figures.HealthP50Ms = Percentile(health, 0.5);
  figures.HealthP99Ms = Percentile(health, 0.99);
  figures.Seats = firstMessages.size();
  figures.FirstMessageP99Ms = Percentile(firstMessages, 0.99);
  return figures;
}

struct Figures {
  double HealthP50Ms = 0;
  double HealthP99Ms = 0;
  double FirstMessageMaxMs = 0;
  double VideoStartedMs = -1;
};

/// 300 health requests, 20 new seats and one manual departure on the bridge as it stands.
Figures Measure(Bridge& bridge) {
  Figures figures;
  std::vector<double> health;
  for (int i = 0; i < 300; ++i) {
    const auto start = BenchClock::now();
    const auto answer = test::HttpGet(bridge.port, "/api/health");
    health.push_back(Ms(BenchClock::now() - start));
    if (answer.Status != 200) throw std::runtime_error("health failed");
  }
  figures.HealthP50Ms = Percentile(health, 0.5);
  figures.HealthP99Ms = Percentile(health, 0.99);
  for (int i = 0; i < 20; ++i) {
    const auto start = BenchClock::now();
    test::LoopbackWebSocket seat(bridge.port, "/ws");
    if (!seat.Receive(10000ms)) throw std::runtime_error("no first message");
    figures.FirstMessageMaxMs = std::max(figures.FirstMessageMaxMs, Ms(BenchClock::now() - start));
  }
  const int seen = bridge.watch->Starts();
  // The window's departure is refused until the flight has its first sample.
  const auto until = BenchClock::now() + 10s;
  while (BenchClock::now() < until) {
    const auto start = BenchClock::now();
    if (test::HttpExchange(bridge.port, "POST", "/api/admin/flight/departure", {}, "").Status ==
        200) {
      if (const auto took = bridge.watch->WaitBeyond(seen, start)) {
        figures.VideoStartedMs = Ms(*took);
      }
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  return figures;
}

void Report(benchmark::State& state, const Figures& figures) {
  state.counters["health_p50_ms"] = figures.HealthP50Ms;
  state.counters["health_p99_ms"] = figures.HealthP99Ms;
  state.counters["first_message_max_ms"] = figures.FirstMessageMaxMs;
  state.counters["video_started_ms"] = figures.VideoStartedMs;
}

Figures idleFigures;
Figures loadedFigures;

void Idle(benchmark::State& state) {
  for (auto _ : state) {
    Bridge bridge;
    idleFigures = Measure(bridge);
  }
  Report(state, idleFigures);
}

void Loaded(benchmark::State& state) {
  for (auto _ : state) {
    Bridge bridge;
    bridge.StartLoad();
    std::printf("in flight: %d photos, %d update checks, %d safety checks\n", bridge.photos.load(),
                bridge.updates.load(), bridge.checks.load());
    loadedFigures = Measure(bridge);
    std::printf("in flight after: %d photos, %d update checks, %d safety checks\n",
                bridge.photos.load(), bridge.updates.load(), bridge.checks.load());
    bridge.StopLoad();
  }
  Report(state, loadedFigures);
}

SeatFigures seatIdle;
SeatFigures seatFlooded;

void SeatIdle(benchmark::State& state) {
  for (auto _ : state) {
    Bridge bridge;
    seatIdle = MeasureFromOtherSeat(bridge);
  }
}

void SeatFlooded(benchmark::State& state) {
  for (auto _ : state) {
    Bridge bridge;
    Flood flood(bridge.port, bridge.ids, FloodPhotos, FloodDetails);
    // Until every connection is open and has been through a photo wait or two.
    const auto until = BenchClock::now() + 30s;
    while (flood.Open() < FloodPhotos + FloodDetails && BenchClock::now() < until) {
      std::this_thread::sleep_for(100ms);
    }
    std::this_thread::sleep_for(7s);
    std::printf("flood: %d of %d connections open, over %zu places\n", flood.Open(),
                FloodPhotos + FloodDetails, bridge.ids.size());
    const auto before = flood.ByKind();
    seatFlooded = MeasureFromOtherSeat(bridge);
    seatFlooded.Flood = Since(flood.ByKind(), before);
    seatFlooded.FloodHeld = flood.Open();
  }
}

void PrintSeat(const char* label, const SeatFigures& figures) {
  std::printf(
      "  %s:\n"
      "    photo asks: %s (median %.0f ms, longest %.0f ms)\n"
      "    POI details: %s (median %.0f ms, longest %.0f ms)\n"
      "    /api/health p50 %.2f ms, p99 %.2f ms of %zu (goal under the flood: p99 < 100 ms)\n"
      "    new seat's first message p99 %.2f ms of %zu (goal under the flood: < 500 ms)\n",
      label, Counts(figures.Photos).c_str(), Percentile(figures.PhotoMs, 0.5),
      Percentile(figures.PhotoMs, 1), Counts(figures.Details).c_str(),
      Percentile(figures.DetailMs, 0.5), Percentile(figures.DetailMs, 1), figures.HealthP50Ms,
      figures.HealthP99Ms, figures.HealthSamples, figures.FirstMessageP99Ms, figures.Seats);
  if (!figures.Flood.empty()) {
    std::printf("    the flood's own answers meanwhile: %s\n", Counts(figures.Flood).c_str());
    std::printf("    the flood's 503s: %.0f a second, with %d connections held (goal: no more)\n",
                static_cast<double>(Refusals(figures.Flood)) / figures.Seconds, figures.FloodHeld);
  }
}

// Turns on the paced lanes: one address's flood of POI details against another address's detail.

/// Castles of the turns world along the route (the corridor keeps some of them).
constexpr int TurnsPlaces = 80;
/// The corridor's last places are 127.0.0.2's; the flood asks for the others.
constexpr std::size_t TurnsSeatPlaces = 8;
constexpr int TurnsFloodDetails = 600;
/// How long the encyclopedia stand-in takes to answer an extract request.
constexpr auto TurnsAnswerTime = 10ms;
/// The encyclopedia lane's interval (that of every media-wiki API lane).
constexpr auto TurnsLaneInterval = 350ms;
/// Outside requests a German detail needs: the German description, then the English one.
constexpr int TurnsRequestsPerDetail = 2;
/// 127.0.0.2's details, one at a time, each after a pause that lets an idle lane's spacing run out.
constexpr int TurnsSamples = 8;
constexpr auto TurnsPause = 1s;

/// The outside world of the turns: the knowledge base answers castles along the route with German
/// and English articles; the media repository finds no photo of them, so their photos settle
/// quickly; the encyclopedia answers every extract request 404 after TurnsAnswerTime, so no
/// description is cached and every detail needs its outside requests again; everything else
/// answers 404 at once.
class TurnsWorld final : public IHttpTransport {
 public:
  HttpResult Send(const HttpRequest& request, std::stop_token) override {
    if (request.Url == pois::WikimediaPoiSource::DefaultEndpoint)
      return Answer(200, CastlesAlongTheRoute(TurnsPlaces, true, false));
    if (request.Url == "https://commons.wikimedia.org/w/api.php") return Answer(200, "{}");
    if (request.Url.ends_with(".wikipedia.org/w/api.php")) {
      ++encyclopedia_;
      std::this_thread::sleep_for(TurnsAnswerTime);
    }
    return Answer(404, "");
  }

  /// Extract requests so far.
  long Encyclopedia() const { return encyclopedia_.load(); }

 private:
  std::atomic<long> encyclopedia_{0};
};

/// What 127.0.0.2's details took, idle and under the flood.
struct TurnsFigures {
  std::map<int, long> Idle;
  std::map<int, long> Flooded;
  std::vector<double> IdleMs;
  std::vector<double> FloodedMs;
  int FloodOpen = 0;
  /// The flood's answers, and the extract requests, while 127.0.0.2 was measured under it.
  std::map<int, long> Flood;
  long Requests = 0;
  double Seconds = 0;
};

/// Asks for every place's photo until each is answered at once: their lookups have settled, so the
/// details wait for no photo.
void SettleTurnsPhotos(Bridge& bridge) {
  // Asks that do not wait: every place is asked for at once, so their lookups go first.
  for (const auto& id : bridge.ids) {
    test::HttpExchange(OtherSeat, bridge.port, "GET", "/api/photos/" + id + "?size=small");
  }
  const auto until = BenchClock::now() + 90s;
  while (BenchClock::now() < until) {
    bool settled = true;
    for (const auto& id : bridge.ids) {
      const auto start = BenchClock::now();
      test::HttpExchange(OtherSeat, bridge.port, "GET", "/api/photos/" + id);
      if (BenchClock::now() - start > 50ms) settled = false;
    }
    if (settled) return;
  }
  std::printf("turns: the places' photos did not settle within 90 s\n");
}

/// One GET from `from` on a connection of its own that waits up to a minute for the whole answer
/// (the loopback client gives up after 10 s); the answer's status, or 0 without one.
int AskOnce(std::uint16_t port, std::string_view from, const std::string& target) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  const timeval wait{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  std::string answer;
  if (ConnectFrom(fd, std::string(from), port)) {
    const std::string request = "GET " + target +
                                " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nConnection: close\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(request.size())) {
      char chunk[4096];
      for (ssize_t got; (got = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) {
        answer.append(chunk, static_cast<std::size_t>(got));
      }
    }
  }
  ::close(fd);
  int status = 0;
  if (answer.size() >= 12 && answer.starts_with("HTTP/1.1 ")) {
    std::from_chars(answer.data() + 9, answer.data() + 12, status);
  }
  return status;
}

/// 127.0.0.2's German details of `places`, one at a time.
void TurnsSeatDetails(Bridge& bridge, const std::vector<std::string>& places,
                      std::map<int, long>& statuses, std::vector<double>& took) {
  for (int i = 0; i < TurnsSamples; ++i) {
    // A pause a little longer each time: the asks come at points spread over the lane's cycle of
    // a flood request's spacing and answer.
    std::this_thread::sleep_for(TurnsPause +
                                (TurnsLaneInterval + TurnsAnswerTime) * i / TurnsSamples);
    const auto& id = places[static_cast<std::size_t>(i) % places.size()];
    const auto start = BenchClock::now();
    const int status = AskOnce(bridge.port, OtherSeat.Ip, "/api/pois/" + id + "?lang=de");
    took.push_back(Ms(BenchClock::now() - start));
    ++statuses[status];
  }
}

TurnsFigures turnsFigures;

void Turns(benchmark::State& state) {
  for (auto _ : state) {
    auto world = std::make_shared<TurnsWorld>();
    Bridge bridge(world);
    if (bridge.ids.size() <= TurnsSeatPlaces) throw std::runtime_error("too few places");
    const auto split = bridge.ids.end() - static_cast<std::ptrdiff_t>(TurnsSeatPlaces);
    const std::vector<std::string> floodPlaces(bridge.ids.begin(), split);
    const std::vector<std::string> seatPlaces(split, bridge.ids.end());
    SettleTurnsPhotos(bridge);
    TurnsFigures figures;
    TurnsSeatDetails(bridge, seatPlaces, figures.Idle, figures.IdleMs);

    // Each connection asks for its own place and language, so that no two share an answer.
    std::vector<std::string> targets;
    for (std::size_t i = 0; i < static_cast<std::size_t>(TurnsFloodDetails); ++i) {
      targets.push_back("/api/pois/" + floodPlaces[i % floodPlaces.size()] + "?lang=en-" +
                        std::to_string(i / floodPlaces.size()));
    }
    FloodThread flood(bridge.port, Flooder, targets);
    const auto until = BenchClock::now() + 30s;
    while (flood.Open() < TurnsFloodDetails && BenchClock::now() < until) {
      std::this_thread::sleep_for(100ms);
    }
    std::this_thread::sleep_for(3s);
    figures.FloodOpen = flood.Open();
    const auto before = flood.Statuses();
    const long requests = world->Encyclopedia();
    const auto start = BenchClock::now();
    TurnsSeatDetails(bridge, seatPlaces, figures.Flooded, figures.FloodedMs);
    figures.Seconds = std::chrono::duration<double>(BenchClock::now() - start).count();
    figures.Requests = world->Encyclopedia() - requests;
    for (const auto& [status, count] : flood.Statuses()) {
      const auto earlier = before.find(status);
      figures.Flood[status] = count - (earlier == before.end() ? 0 : earlier->second);
    }
    turnsFigures = std::move(figures);
  }
}

void PrintTurns(const TurnsFigures& figures) {
  if (figures.IdleMs.empty()) return;
  const double interval = Ms(TurnsLaneInterval);
  const double idle = Percentile(figures.IdleMs, 0.5);
  std::printf(
      "turns on the encyclopedia's lane (interval %.0f ms, the stand-in answers in %lld ms): "
      "127.0.0.2's POI detail in German (%d outside requests), %d asks one at a time:\n"
      "  bridge idle: %s (median %.0f ms, longest %.0f ms)\n"
      "  under 127.0.0.1's %d POI-detail connections (%d open): %s (median %.0f ms, longest "
      "%.0f ms)\n"
      "  goal under the flood: within the idle time plus one interval per outside request, "
      "%.0f + %d x %.0f = %.0f ms (behind one flood request per request, with its answer "
      "time: %.0f ms)\n"
      "  meanwhile the flood got %s, and the stand-in %ld extract requests in %.1f s\n",
      interval, static_cast<long long>(TurnsAnswerTime.count()), TurnsRequestsPerDetail,
      TurnsSamples, Counts(figures.Idle).c_str(), idle, Percentile(figures.IdleMs, 1),
      TurnsFloodDetails, figures.FloodOpen, Counts(figures.Flooded).c_str(),
      Percentile(figures.FloodedMs, 0.5), Percentile(figures.FloodedMs, 1), idle,
      TurnsRequestsPerDetail, interval, idle + TurnsRequestsPerDetail * interval,
      idle + TurnsRequestsPerDetail * (interval + Ms(TurnsAnswerTime)),
      Counts(figures.Flood).c_str(), figures.Requests, figures.Seconds);
}

/// The CPUs given with --client-cpus; none when not given.
std::optional<cpu_set_t> clientCpus;

/// Reads a CPU list such as "6,7" or "4-7"; none when it is not one.
std::optional<cpu_set_t> ParseCpus(std::string_view list) {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  while (!list.empty()) {
    const auto comma = list.find(',');
    const std::string_view item = list.substr(0, comma);
    const auto dash = item.find('-');
    int first = -1;
    int last = -1;
    const auto firstText = item.substr(0, dash);
    const auto lastText = dash == std::string_view::npos ? firstText : item.substr(dash + 1);
    if (std::from_chars(firstText.data(), firstText.data() + firstText.size(), first).ec !=
            std::errc{} ||
        std::from_chars(lastText.data(), lastText.data() + lastText.size(), last).ec !=
            std::errc{} ||
        first < 0 || last < first || last >= CPU_SETSIZE) {
      return std::nullopt;
    }
    for (int cpu = first; cpu <= last; ++cpu) CPU_SET(cpu, &cpus);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
  }
  return cpus;
}

/// While it lives, the threads the calling thread starts (the flooding and measuring clients)
/// run on the --client-cpus, apart from the bridge's threads, which were started before and keep
/// the CPUs the bench was started on (taskset).
class ClientCpus {
 public:
  ClientCpus() {
    if (!clientCpus) return;
    ::pthread_getaffinity_np(::pthread_self(), sizeof before_, &before_);
    pinned_ = ::pthread_setaffinity_np(::pthread_self(), sizeof *clientCpus, &*clientCpus) == 0;
  }
  ~ClientCpus() {
    if (pinned_) ::pthread_setaffinity_np(::pthread_self(), sizeof before_, &before_);
  }
  ClientCpus(const ClientCpus&) = delete;
  ClientCpus& operator=(const ClientCpus&) = delete;

 private:
  cpu_set_t before_{};
  bool pinned_ = false;
};

/// A flood from many addresses, 127.0.0.3 on (the whole 127.0.0.0/8 is on the loopback
/// interface): each address holds `Details` POI-detail connections, each in a language of its
/// own so that none share a wait, and one photo connection on each of `PhotoPlaces` places.
struct ManyAddressFlood {
  const char* Name;
  int Addresses;
  int Details;
  std::size_t PhotoPlaces;
};

/// The places a photo flood asks for: as many as a corridor along a real route holds (4,680
/// photo connections from 120 addresses; 4,165 connections in all from 35).
constexpr std::size_t ManyAddressPlaces = 39;
constexpr std::array<ManyAddressFlood, 4> ManyAddressFloods = {{
    {"18 addresses, each with 80 POI-detail connections", 18, 80, 0},
    {"35 addresses, each with 80 POI-detail connections and 39 photo connections", 35, 80,
     ManyAddressPlaces},
    {"120 addresses, each with 39 photo connections, one per place", 120, 0, ManyAddressPlaces},
    {"1,000 addresses, each with 3 photo connections and 1 POI-detail connection", 1000, 1, 3},
}};
constexpr std::size_t ManyAddressFloodThreads = 4;

/// The `index`th flooding address: 127.0.0.3 on, 250 to a block, so none ends in .0 or .255.
std::string FloodAddress(int index) {
  const int block = index / 250;
  const int host = 3 + index % 250;
  return "127." + std::to_string(block / 256) + "." + std::to_string(block % 256) + "." +
         std::to_string(host);
}

struct ManyAddressFigures {
  int Connections = 0;
  int Open = 0;
  SeatFigures Seat;
};
std::array<ManyAddressFigures, ManyAddressFloods.size()> manyAddressFigures;

void SeatUnderManyAddresses(benchmark::State& state) {
  const auto index = static_cast<std::size_t>(state.range(0));
  const ManyAddressFlood& flood = ManyAddressFloods[index];
  ManyAddressFigures& figures = manyAddressFigures[index];
  for (auto _ : state) {
    Bridge bridge;
    const ClientCpus pinned;
    std::array<FloodThread::Targets, ManyAddressFloodThreads> parts;
    std::size_t next = 0;
    const auto add = [&](const std::string& from, std::string target) {
      parts[next++ % parts.size()].emplace_back(from, std::move(target));
    };
    for (int a = 0; a < flood.Addresses; ++a) {
      const std::string from = FloodAddress(a);
      for (int i = 0; i < flood.Details; ++i) {
        // Spread over the places: a thousand addresses with one detail each ask for all of them.
        const auto& id = bridge.ids[static_cast<std::size_t>(a + i) % bridge.ids.size()];
        add(from, "/api/pois/" + id + "?lang=en-" + std::to_string(i));
      }
      for (std::size_t p = 0; p < std::min(flood.PhotoPlaces, bridge.ids.size()); ++p) {
        const std::size_t place = flood.PhotoPlaces < ManyAddressPlaces ? a + p : p;
        add(from, "/api/photos/" + bridge.ids[place % bridge.ids.size()]);
      }
    }
    figures.Connections = static_cast<int>(next);
    std::vector<std::unique_ptr<FloodThread>> threads;
    for (const auto& part : parts) {
      threads.push_back(std::make_unique<FloodThread>(bridge.port, part));
    }
    const auto open = [&] {
      int count = 0;
      for (const auto& thread : threads) count += thread->Open();
      return count;
    };
    const auto statuses = [&] {
      KindCounts counts;
      for (const auto& thread : threads) {
        for (const auto& [kind, count] : thread->ByKind()) counts[kind] += count;
      }
      return counts;
    };
    // Until every connection is open and has been through a photo wait or two.
    const auto until = BenchClock::now() + 30s;
    while (open() < figures.Connections && BenchClock::now() < until) {
      std::this_thread::sleep_for(100ms);
    }
    std::this_thread::sleep_for(7s);
    figures.Open = open();
    const auto before = statuses();
    figures.Seat = MeasureFromOtherSeat(bridge);
    figures.Seat.Flood = Since(statuses(), before);
    figures.Seat.FloodHeld = open();
  }
}

void PrintManyAddressFloods() {
  for (std::size_t i = 0; i < ManyAddressFloods.size(); ++i) {
    const ManyAddressFigures& figures = manyAddressFigures[i];
    if (figures.Connections == 0) continue;
    std::printf("from 127.0.0.2, with %s from 127.0.0.3 on (%d of %d connections open):\n",
                ManyAddressFloods[i].Name, figures.Open, figures.Connections);
    PrintSeat("under the flood", figures.Seat);
  }
}

// The LAN's bursts: many seats opening one place at once.

constexpr int BurstSeats = 200;
constexpr int Bursts = 3;

struct BurstFigures {
  std::map<int, long> Statuses;
  /// Each burst's median and longest answer, in milliseconds.
  std::vector<std::pair<double, double>> Took;
};
BurstFigures burstFigures;

/// 200 addresses ask for one POI detail at once, on a place whose photo the media repository
/// never answers: each detail waits out its photo's 3 s. Three bursts, each on a place of its own.
void DetailBurst(benchmark::State& state) {
  for (auto _ : state) {
    Bridge bridge;
    const ClientCpus pinned;
    BurstFigures figures;
    for (int burst = 0; burst < Bursts; ++burst) {
      const std::string target = "/api/pois/" +
                                 bridge.ids[static_cast<std::size_t>(burst) % bridge.ids.size()] +
                                 "?lang=en";
      std::vector<double> took(BurstSeats);
      std::vector<int> statuses(BurstSeats);
      std::atomic<int> ready = 0;
      std::atomic<bool> go = false;
      {
        std::vector<std::jthread> seats;
        for (int i = 0; i < BurstSeats; ++i) {
          seats.emplace_back([&, i] {
            const std::string from = FloodAddress(1000 + i);
            ++ready;
            while (!go) std::this_thread::yield();
            const auto start = BenchClock::now();
            statuses[static_cast<std::size_t>(i)] = AskOnce(bridge.port, from, target);
            took[static_cast<std::size_t>(i)] = Ms(BenchClock::now() - start);
          });
        }
        while (ready < BurstSeats) std::this_thread::yield();
        go = true;
      }
      for (const int status : statuses) ++figures.Statuses[status];
      figures.Took.emplace_back(Percentile(took, 0.5), Percentile(took, 1));
    }
    burstFigures = std::move(figures);
  }
}

void PrintBurst() {
  if (burstFigures.Took.empty()) return;
  std::printf(
      "%d addresses asking for one POI detail at once, its photo never answered (%d "
      "bursts): %s\n",
      BurstSeats, Bursts, Counts(burstFigures.Statuses).c_str());
  for (const auto& [median, longest] : burstFigures.Took) {
    std::printf("  median %.0f ms, longest %.0f ms (goal: every one within 3500 ms)\n", median,
                longest);
  }
}

// The LAN's IPv6 seats: one /64 for all of them.

constexpr int LanSeats = 80;

struct LanFigures {
  bool Ran = false;
  std::string Skipped;
  int Open = 0;
  KindCounts Answers;
  std::map<std::string, std::vector<double>> Took;
  double Seconds = 0;
};
LanFigures lanFigures;

/// Whether an address of LanNetwork can reach the bridge listening on every address at `port`.
bool LanReachable(std::uint16_t port) {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool ok = ConnectFrom(fd, std::string(LanNetwork) + "2", port);
  ::close(fd);
  return ok;
}

/// 80 seats of one /64, each holding one photo connection, every other one also a POI-detail
/// connection, all asking again as soon as they are answered, for 20 s.
void Ipv6Seats(benchmark::State& state) {
  for (auto _ : state) {
    Bridge bridge(std::make_shared<SilentWorld>(), "http://[::]:0");
    LanFigures figures;
    if (!LanReachable(bridge.port)) {
      figures.Skipped = "no route to " + std::string(LanNetwork) +
                        "/64 on the loopback interface (see the top of the bench)";
      lanFigures = std::move(figures);
      continue;
    }
    const ClientCpus pinned;
    FloodThread::Targets targets;
    for (int i = 0; i < LanSeats; ++i) {
      char seat[64];
      std::snprintf(seat, sizeof seat, "%s%x", std::string(LanNetwork).c_str(), 0x100 + i);
      const auto& id = bridge.ids[static_cast<std::size_t>(i) % bridge.ids.size()];
      targets.emplace_back(seat, "/api/photos/" + id);
      if (i % 2 == 0) targets.emplace_back(seat, "/api/pois/" + id + "?lang=en");
    }
    FloodThread seats(bridge.port, targets);
    const auto start = BenchClock::now();
    std::this_thread::sleep_for(20s);
    figures.Ran = true;
    figures.Open = seats.Open();
    figures.Answers = seats.ByKind();
    figures.Took = seats.Took();
    figures.Seconds = std::chrono::duration<double>(BenchClock::now() - start).count();
    lanFigures = std::move(figures);
  }
}

void PrintIpv6Seats() {
  if (!lanFigures.Skipped.empty()) {
    std::printf("IPv6 seats of one /64: skipped, %s\n", lanFigures.Skipped.c_str());
  }
  if (!lanFigures.Ran) return;
  std::printf(
      "%d IPv6 seats of one /64 (%d of %d connections open), each with a photo connection, every "
      "other one a POI-detail connection, for %.0f s: %s (goal: no 503)\n",
      LanSeats, lanFigures.Open, LanSeats + LanSeats / 2, lanFigures.Seconds,
      Counts(lanFigures.Answers).c_str());
  for (const auto& [kind, took] : lanFigures.Took) {
    std::printf("  %s: median %.0f ms, longest %.0f ms\n", kind.c_str(), Percentile(took, 0.5),
                Percentile(took, 1));
  }
}

}  // namespace aislewing::bench

int main(int argc, char** argv) {
  using namespace aislewing::bench;
  for (auto* benchmark : {
           benchmark::RegisterBenchmark("waiting/idle_bridge", Idle),
           benchmark::RegisterBenchmark("waiting/loaded_bridge", Loaded),
           benchmark::RegisterBenchmark("waiting/second_address_idle", SeatIdle),
           benchmark::RegisterBenchmark("waiting/second_address_under_flood", SeatFlooded),
           benchmark::RegisterBenchmark("waiting/turns_one_address_flood", Turns),
           benchmark::RegisterBenchmark("waiting/second_address_under_many_addresses",
                                        SeatUnderManyAddresses)
               ->DenseRange(0, static_cast<int>(ManyAddressFloods.size()) - 1),
           benchmark::RegisterBenchmark("waiting/burst_of_details", DetailBurst),
           benchmark::RegisterBenchmark("waiting/ipv6_seats_of_one_network", Ipv6Seats),
       }) {
    benchmark->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
  }
  // --client-cpus=LIST: the flooding and measuring clients' CPUs (see ClientCpus).
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    constexpr std::string_view Option = "--client-cpus=";
    const std::string_view arg = argv[i];
    if (!arg.starts_with(Option)) {
      argv[kept++] = argv[i];
      continue;
    }
    clientCpus = ParseCpus(arg.substr(Option.size()));
    if (!clientCpus) {
      std::fprintf(stderr, "not a CPU list: %s\n", argv[i]);
      return 2;
    }
  }
  argc = kept;
  benchmark::Initialize(&argc, argv);
  ResultReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf(
      "with %d photo waits, %d update checks and %d safety checks in flight (idle in brackets):\n"
      "  /api/health p99 %.2f ms [%.2f] (goal: < 20 ms)\n"
      "  new seat's first message, worst of 20: %.2f ms [%.2f] (goal: < 100 ms)\n"
      "  manual departure to \"Safety video started\": %.2f ms [%.2f] (goal: < 1000 ms)\n",
      PhotoRequests, UpdateChecks, SafetyChecks, loadedFigures.HealthP99Ms, idleFigures.HealthP99Ms,
      loadedFigures.FirstMessageMaxMs, idleFigures.FirstMessageMaxMs, loadedFigures.VideoStartedMs,
      idleFigures.VideoStartedMs);
  std::printf("from 127.0.0.2, with 127.0.0.1 holding %d photo and %d POI-detail connections:\n",
              FloodPhotos, FloodDetails);
  PrintSeat("bridge idle", seatIdle);
  PrintSeat("under the flood", seatFlooded);
  PrintTurns(turnsFigures);
  PrintManyAddressFloods();
  PrintBurst();
  PrintIpv6Seats();
  return 0;
}
