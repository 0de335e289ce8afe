#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "api/PendingAnswer.hpp"
#include "host/DesktopHost.hpp"
#include "host/HttpServer.hpp"
#include "host/detail/SendRing.hpp"
#include "hub/WebSocket.hpp"
#include "hub/detail/Connection.hpp"
#include "support/LoopbackClient.hpp"
#include "support/ManualClock.hpp"
#include "support/TempDir.hpp"

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's allocator statistics (its allocator_interface.h, which g++ does not ship).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace aislewing::host {
namespace {

using namespace std::chrono_literals;
using test::HttpAnswer;
using test::LoopbackWebSocket;
using test::RawConnection;

struct Sample {
  int Value = 0;
};
AISLEWING_JSON_FIELDS(Sample, Value)

struct Health {
  std::string BridgeVersion;
};
AISLEWING_JSON_FIELDS(Health, BridgeVersion)

/// Greets each socket with "hello" and echoes what it receives until it ends.
void Echo(std::shared_ptr<hub::WebSocket> socket) {
  socket->AsyncReceive(65536, [socket](hub::Received received) {
    switch (received.Status) {
      case hub::ReceiveStatus::Message:
        socket->AsyncSend(std::make_shared<const std::string>(received.Text), [socket](bool ok) {
          if (ok) Echo(socket);
        });
        return;
      case hub::ReceiveStatus::TooBig:
        socket->AsyncClose(1009, "", [](bool) {});
        return;
      case hub::ReceiveStatus::PeerClosed:
      case hub::ReceiveStatus::Failed:
        return;
    }
  });
}

/// The answers of a waiting route, held until the test completes them, and for each whether its
/// request's abort signal has fired. An aborted request is answered 503 at once, as a real
/// handler gives up on a client that left.
class HeldAnswers {
 public:
  api::Result Hold(std::stop_token abort) {
    auto entry = std::make_shared<Entry>();
    entry->Answer = std::make_shared<api::PendingAnswer>();
    {
      std::lock_guard lock(mutex_);
      entries_.push_back(entry);
    }
    entry->OnAbort.emplace(std::move(abort), [raw = entry.get()] {
      raw->Aborted.set_value();
      raw->Answer->Complete(api::Result::StatusOnly(503));
    });
    changed_.notify_all();
    api::Result result;
    result.Pending = entry->Answer;
    return result;
  }

  /// Whether `count` requests are held within a few seconds.
  bool WaitForHeld(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10),
                             [&] { return entries_.size() >= count; });
  }
  /// Whether the abort signal of the `index`-th request fires within `within`.
  bool Aborted(std::size_t index, std::chrono::milliseconds within) {
    return Get(index)->Done.wait_for(within) == std::future_status::ready;
  }
  void Complete(std::size_t index, api::Result result) {
    Get(index)->Answer->Complete(std::move(result));
  }

 private:
  struct Entry {
    std::shared_ptr<api::PendingAnswer> Answer;
    std::promise<void> Aborted;
    std::shared_future<void> Done = Aborted.get_future().share();
    std::optional<std::stop_callback<std::function<void()>>> OnAbort;
  };
  std::shared_ptr<Entry> Get(std::size_t index) {
    std::lock_guard lock(mutex_);
    return entries_.at(index);
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::shared_ptr<Entry>> entries_;
};

class ServerWireTest : public ::testing::Test {
 protected:
  ServerWireTest() {
    client.Write("index.html", "<html>seat</html>");
    client.Write("assets/app.js", "console.log('seat')");
    client.Write(".env", "SECRET=1");
    big = std::string(100000, 'x');
    for (std::size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>('a' + i % 26);
    client.Write("big.json", big);

    routes.MapGet("/api/health", {},
                  [](const api::BoundRequest&) { return api::Result::Ok(Sample{7}); });
    auto admin = routes.MapAdminGroup("/api/admin");
    admin.MapGet("/settings", {},
                 [](const api::BoundRequest&) { return api::Result::Ok(Sample{1}); });
    admin.MapPost(
        "/settings", {api::Parameter::Body<Sample>("req", "Sample")},
        [](const api::BoundRequest& bound) { return api::Result::Ok(bound.Body<Sample>("req")); });
    // A body route with a larger limit for callers on this PC, and one with the default limit.
    auto& upload = admin.MapPost("/upload", {}, [this](const api::BoundRequest& bound) {
      ++bodiesTaken;
      return api::Result::Ok(Sample{static_cast<int>(bound.Request().Body.size())});
    });
    upload.MaxBodyBytes = 8 * 1024 * 1024;
    upload.BodyLimitCheck = api::IsLoopbackRequest;
    // A route that reads its body itself names its limit, here the default.
    routes
        .MapPost("/api/echo", {},
                 [this](const api::BoundRequest& bound) {
                   ++bodiesTaken;
                   return api::Result::Ok(Sample{static_cast<int>(bound.Request().Body.size())});
                 })
        .MaxBodyBytes = api::RouteTable::DefaultMaxBodyBytes;
    // A body route that takes no body from any caller and answers such a caller itself.
    auto& closed = routes.MapPost("/api/closed", {}, [this](const api::BoundRequest& bound) {
      if (!bound.Request().Body.empty()) ++bodiesTaken;
      return api::Result::StatusOnly(403);
    });
    closed.MaxBodyBytes = 1024;
    closed.BodyLimitCheck = [](const api::Request&) { return false; };
    closed.AnswersRefusedBody = true;
    routes.MapGet("/api/wait", {},
                  [this](const api::BoundRequest& bound) { return held.Hold(bound.Abort()); });
    routes.MapWebSocket("/ws", [](std::shared_ptr<hub::WebSocket> socket, const api::Request&) {
      socket->AsyncSend(std::make_shared<const std::string>("hello"), [socket](bool ok) {
        if (ok) Echo(socket);
      });
    });
    routes.MapAdminGroup("/ws").MapWebSocket(
        "/admin", [](std::shared_ptr<hub::WebSocket> socket, const api::Request&) {
          socket->AsyncSend(std::make_shared<const std::string>("admin-state"), [](bool) {});
        });
    HttpServerOptions options;
    options.Urls = "http://127.0.0.1:0";
    options.WebSocketPingInterval = std::chrono::milliseconds(20);
    options.Time = &clock;
    server = std::make_unique<HttpServer>(
        std::make_shared<RequestPipeline>(routes, AdminNetworkGuard("pc"),
                                          StaticFileServer::ForClient(client.Path()), std::nullopt),
        options);
    server->Start();
    port = server->BoundEndpoints().at(0).Port;
  }
  ~ServerWireTest() override { server->Stop(); }

  HttpAnswer Send(const char* method, const std::string& target,
                  std::vector<std::pair<std::string, std::string>> headers = {},
                  std::optional<std::string> body = std::nullopt) {
    return test::HttpExchange(port, method, target, headers, body);
  }

  /// Writes raw bytes and reads the answer until the server closes. The server may answer and
  /// close before the whole request is written (a refused body), so a failed write is expected.
  std::string Raw(const std::string& bytes) { return test::RawExchange(port, bytes); }

  /// Moves the server's clock on, once its watchdog waits, and returns when the watchdog has
  /// looked at every connection's time.
  void Advance(Clock::Duration span) {
    ASSERT_TRUE(clock.WaitForSleepers(1));
    clock.Advance(span);
    ASSERT_TRUE(clock.WaitForSleepers(1));
  }

  /// Moves the clock on a second at a time, at most `seconds` times, until `connection` has an
  /// answer's head; that head, empty when none came.
  std::string AdvanceUntilAnswered(RawConnection& connection, int seconds) {
    std::string answer;
    for (int i = 0; i < seconds && answer.empty(); ++i) {
      Advance(1s);
      answer = connection.ReadUntil("\r\n\r\n", 100ms);
    }
    return answer;
  }

  test::ManualClock clock;
  test::TempDir client;
  std::string big;
  std::atomic<int> bodiesTaken = 0;
  HeldAnswers held;
  api::RouteTable routes;
  std::unique_ptr<HttpServer> server;
  std::uint16_t port = 0;
};

TEST_F(ServerWireTest, AnswersRoutesFilesAndRefusalsOnTheWire) {
  const auto health = Send("GET", "/api/health");
  EXPECT_EQ(health.Status, 200);
  EXPECT_EQ(health.Body, R"({"value":7})");
  EXPECT_EQ(health.Header("Content-Type"), "application/json; charset=utf-8");

  struct Case {
    const char* Method;
    const char* Target;
    int Status;
    const char* Body;
  };
  const Case cases[] = {
      {"GET", "/assets%2Fapp.js", 200, "console.log('seat')"},
      {"GET", "/assets/./../assets/app.js", 200, "console.log('seat')"},
      {"GET", "/", 200, "<html>seat</html>"},
      {"GET", "/%2e%2e/%2e%2e/%2e%2e/etc/passwd", 404, ""},
      {"GET", "/..%2f..%2fetc%2fpasswd", 404, ""},
      {"GET", "/.env", 404, ""},
      {"GET", "/%2eenv", 404, ""},
      {"GET", "/ws", 400, ""},
      {"POST", "/api/health", 405, ""},
      {"GET", "/nothing", 404, ""},
      {"GET", "/a%00b", 400, ""},
  };
  for (const auto& c : cases) {
    const auto reply = Send(c.Method, c.Target);
    EXPECT_EQ(reply.Status, c.Status) << c.Target;
    EXPECT_EQ(reply.Body, c.Body) << c.Target;
  }
  const auto head = Send("HEAD", "/api/health");
  EXPECT_EQ(head.Status, 405);
  EXPECT_EQ(head.Header("Allow"), "GET");
}

TEST_F(ServerWireTest, FilesHonourHeadRangesAndValidators) {
  const auto head = Send("HEAD", "/big.json");
  EXPECT_EQ(head.Status, 200);
  EXPECT_EQ(head.Header("Content-Length"), "100000");
  EXPECT_TRUE(head.Body.empty());

  const auto part = Send("GET", "/big.json", {{"Range", "bytes=50000-50009"}});
  EXPECT_EQ(part.Status, 206);
  EXPECT_EQ(part.Body, big.substr(50000, 10));
  EXPECT_EQ(part.Header("Content-Range"), "bytes 50000-50009/100000");

  const auto whole = Send("GET", "/big.json");
  EXPECT_EQ(whole.Body, big);
  const std::string etag = whole.Header("ETag").value_or("");
  const auto again = Send("GET", "/big.json", {{"If-None-Match", etag}});
  EXPECT_EQ(again.Status, 304);
  EXPECT_TRUE(again.Body.empty());
  const std::string modified = whole.Header("Last-Modified").value_or("");
  EXPECT_EQ(Send("GET", "/big.json", {{"If-Modified-Since", modified}}).Status, 304);
}

TEST_F(ServerWireTest, BodiesAreBoundedAndGuardedBeforeTheyAreRead) {
  const std::vector<std::pair<std::string, std::string>> json{{"Content-Type", "application/json"}};
  EXPECT_EQ(Send("POST", "/api/admin/settings", json, R"({"value":5})").Body, R"({"value":5})");
  EXPECT_EQ(Send("POST", "/api/admin/settings", json, "").Status, 400);
  EXPECT_EQ(Send("POST", "/api/admin/settings", {{"Content-Type", "text/plain"}}, "{}").Status,
            415);
  EXPECT_EQ(Send("GET", "/api/admin/settings", {{"Host", "attacker.example"}}).Status, 403);
  const std::string tooLarge =
      "POST /api/admin/settings HTTP/1.1\r\nHost: localhost\r\n"
      "Content-Type: application/json\r\nContent-Length: 5000000\r\n\r\n";
  const auto refusedAnswer = Raw(tooLarge);
  EXPECT_TRUE(refusedAnswer.starts_with("HTTP/1.1 413")) << "[" << refusedAnswer << "]";
  const std::string chunked =
      "POST /api/admin/settings HTTP/1.1\r\nHost: localhost\r\n"
      "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
      "200000\r\n" +
      std::string(0x200000, ' ') + "\r\n0\r\n\r\n";
  EXPECT_TRUE(Raw(chunked).starts_with("HTTP/1.1 413"));
}

TEST_F(ServerWireTest, HostileHeadsAreRefusedBeforeTheirBodiesAreRead) {
  // Only heads are sent (or a body in part): were the server to wait for the rest, no answer
  // would come before the exchange gives up and the status would not match.
  const std::string megabyte(1024 * 1024, 'z');
  struct Case {
    const char* Name;
    std::string Request;
    const char* Status;
  };
  const Case cases[] = {
      {"foreign host, body within the route's larger limit",
       "POST /api/admin/upload HTTP/1.1\r\nHost: attacker.example\r\n"
       "Content-Length: 4000000\r\n\r\n",
       "HTTP/1.1 403"},
      {"foreign host, small body",
       "POST /api/admin/upload HTTP/1.1\r\nHost: attacker.example\r\nContent-Length: 10\r\n\r\n",
       "HTTP/1.1 403"},
      {"foreign origin",
       "POST /api/admin/upload HTTP/1.1\r\nHost: localhost\r\nOrigin: http://attacker.example\r\n"
       "Content-Length: 4000000\r\n\r\n",
       "HTTP/1.1 403"},
      {"foreign host, chunked",
       "POST /api/admin/upload HTTP/1.1\r\nHost: attacker.example\r\n"
       "Transfer-Encoding: chunked\r\n\r\n100000\r\n",
       "HTTP/1.1 403"},
      {"own host, then a foreign one",
       "POST /api/admin/upload HTTP/1.1\r\nHost: localhost\r\nHost: attacker.example\r\n"
       "Content-Length: 4000000\r\n\r\n",
       "HTTP/1.1 400"},
      {"two hosts on a public route",
       "GET /api/health HTTP/1.1\r\nHost: localhost\r\nHost: localhost\r\n\r\n", "HTTP/1.1 400"},
      {"declared past the default limit",
       "POST /api/echo HTTP/1.1\r\nHost: localhost\r\nContent-Length: 52428801\r\n\r\n",
       "HTTP/1.1 413"},
      {"chunks adding up past the default limit",
       "POST /api/echo HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n"
       "100000\r\n" +
           megabyte + "\r\n1\r\nz\r\n",
       "HTTP/1.1 413"},
  };
  for (const auto& c : cases) {
    const auto answer = Raw(c.Request);
    EXPECT_TRUE(answer.starts_with(c.Status)) << c.Name << ": " << answer.substr(0, 40);
  }
  EXPECT_EQ(bodiesTaken, 0);

  // A body past the default from this PC under its own name is read whole under the route's
  // larger limit; the default limit takes a body of exactly its size.
  const std::string body(3 * 1024 * 1024, 'z');
  EXPECT_EQ(Send("POST", "/api/admin/upload", {}, body).Body, R"({"value":3145728})");
  EXPECT_EQ(Send("POST", "/api/echo", {}, megabyte).Body, R"({"value":1048576})");
  EXPECT_EQ(bodiesTaken, 2);
}

/// How many answers `text` holds: the server writes every status line as HTTP/1.1.
std::size_t CountAnswers(std::string_view text) {
  std::size_t count = 0;
  for (auto at = text.find("HTTP/1.1 "); at != std::string_view::npos;
       at = text.find("HTTP/1.1 ", at + 1)) {
    ++count;
  }
  return count;
}

TEST_F(ServerWireTest, TransferCodingsOtherThanChunkedAloneAreRefusedAndWhatFollowsNeverRuns) {
  // Each head is followed by a whole health request as its "body": a server that took the body
  // for absent, or read it by another length than a front end would, runs it as a second request.
  const std::string smuggled = "GET /api/health HTTP/1.1\r\nHost: localhost\r\n\r\n";
  const std::string admin =
      "POST /api/admin/settings HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n";
  const std::string echo = "POST /api/echo HTTP/1.1\r\nHost: localhost\r\n";
  struct Case {
    const char* Name;
    std::string Head;
    const char* Status;
  };
  const Case cases[] = {
      {"identity", admin + "Transfer-Encoding: identity\r\n", "HTTP/1.1 400"},
      {"xchunked", admin + "Transfer-Encoding: xchunked\r\n", "HTTP/1.1 400"},
      {"gzip", admin + "Transfer-Encoding: gzip\r\n", "HTTP/1.1 400"},
      {"chunked, identity", admin + "Transfer-Encoding: chunked, identity\r\n", "HTTP/1.1 400"},
      {"foreign host on an admin route",
       "POST /api/admin/settings HTTP/1.1\r\nHost: attacker.example\r\n"
       "Transfer-Encoding: identity\r\n",
       "HTTP/1.1 400"},
      {"a GET", "GET /api/health HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: identity\r\n",
       "HTTP/1.1 400"},
      {"case and spaces", echo + "transfer-encoding:   Identity  \r\n", "HTTP/1.1 400"},
      {"tabs", echo + "Transfer-Encoding:\tchunked\t,\tgzip\r\n", "HTTP/1.1 400"},
      {"chunked twice", echo + "Transfer-Encoding: CHUNKED, chunked\r\n", "HTTP/1.1 400"},
      {"empty", echo + "Transfer-Encoding: \r\n", "HTTP/1.1 400"},
      {"chunked with a parameter", echo + "Transfer-Encoding: chunked;x=1\r\n", "HTTP/1.1 400"},
      {"gzip, chunked", echo + "Transfer-Encoding: gzip, chunked\r\n", "HTTP/1.1 501"},
      {"Gzip ,CHUNKED", echo + "Transfer-Encoding: Gzip ,CHUNKED\r\n", "HTTP/1.1 501"},
      {"two fields, chunked last",
       echo + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", "HTTP/1.1 501"},
      {"two fields, chunked first",
       echo + "Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n", "HTTP/1.1 400"},
      {"two fields, chunked in both",
       echo + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", "HTTP/1.1 400"},
      {"length, then chunked", echo + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n",
       "HTTP/1.1 400"},
      {"chunked, then length", echo + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n",
       "HTTP/1.1 400"},
      {"identity with a length",
       echo + "Transfer-Encoding: identity\r\nContent-Length: " + std::to_string(smuggled.size()) +
           "\r\n",
       "HTTP/1.1 400"},
      {"HTTP/1.0",
       "POST /api/echo HTTP/1.0\r\nHost: localhost\r\nConnection: keep-alive\r\n"
       "Transfer-Encoding: chunked\r\n",
       "HTTP/1.1 400"},
  };
  for (const auto& c : cases) {
    const auto answer = Raw(c.Head + "\r\n0\r\n\r\n" + smuggled);
    EXPECT_TRUE(answer.starts_with(c.Status)) << c.Name << ": " << answer.substr(0, 40);
    EXPECT_EQ(CountAnswers(answer), 1u) << c.Name << ": " << answer;
    EXPECT_NE(answer.find("Connection: close"), std::string::npos) << c.Name;
  }
  EXPECT_EQ(bodiesTaken, 0);

  // Chunked alone, however it is spelt, frames the body, and the next request is the one sent.
  for (const char* coding : {"chunked", "Chunked", " CHUNKED ", ", chunked", "chunked ,"}) {
    const auto answer =
        Raw(echo + "Transfer-Encoding: " + coding + "\r\n\r\n5\r\nhello\r\n0\r\n\r\n" +
            "GET /api/health HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(CountAnswers(answer), 2u) << coding << ": " << answer;
    EXPECT_LT(answer.find(R"({"value":5})"), answer.find(R"({"value":7})")) << coding;
  }
}

/// The answer bodies in `text` that are Sample values, in order.
std::vector<int> SampleValues(std::string_view text) {
  std::vector<int> values;
  constexpr std::string_view Prefix = R"({"value":)";
  for (auto at = text.find(Prefix); at != std::string_view::npos; at = text.find(Prefix, at + 1)) {
    values.push_back(std::atoi(std::string(text.substr(at + Prefix.size(), 8)).c_str()));
  }
  return values;
}

TEST_F(ServerWireTest, EveryRequestSentBeforeAHalfCloseIsAnsweredInOrder) {
  for (const char* version : {"HTTP/1.1", "HTTP/1.0"}) {
    for (const int count : {2, 3, 10}) {
      SCOPED_TRACE(std::string(version) + ", " + std::to_string(count) + " requests");
      // Bodies of 1, 2, 3, … bytes, so each answer tells which request it is for; a GET in the
      // middle.
      std::string requests;
      std::vector<int> expected;
      for (int i = 1; i <= count; ++i) {
        const std::string head = std::string(" HTTP/1.") + version[7] +
                                 "\r\nHost: localhost\r\nConnection: keep-alive\r\n";
        if (i == 2) {
          requests += "GET /api/health" + head + "\r\n";
          expected.push_back(7);
        } else {
          requests += "POST /api/echo" + head + "Content-Length: " + std::to_string(i) +
                      "\r\n\r\n" + std::string(static_cast<std::size_t>(i), 'b');
          expected.push_back(i);
        }
      }
      RawConnection connection(port);
      connection.Write(requests);
      connection.ShutdownWrite();
      const std::string answers = connection.ReadToEnd();
      EXPECT_EQ(SampleValues(answers), expected) << answers;
      EXPECT_EQ(CountAnswers(answers), static_cast<std::size_t>(count));
      // Then the server closes. Whether the last answer also says "Connection: close" depends on
      // whether the client's end was read before it was written, which no client can know, so
      // nothing is promised of it.
      EXPECT_TRUE(connection.Ended()) << answers;
    }
  }

  // A waiting route's wait ends when the client's side ends: its answer comes at once (here 503,
  // as the held route answers an abort), and the request after it is answered all the same.
  RawConnection connection(port);
  connection.Write(
      "GET /api/wait HTTP/1.1\r\nHost: localhost\r\n\r\n"
      "GET /api/health HTTP/1.1\r\nHost: localhost\r\n\r\n");
  ASSERT_TRUE(held.WaitForHeld(1));
  connection.ShutdownWrite();
  const std::string answers = connection.ReadToEnd();
  EXPECT_TRUE(answers.starts_with("HTTP/1.1 503")) << answers;
  EXPECT_EQ(SampleValues(answers), std::vector<int>{7}) << answers;
  EXPECT_TRUE(connection.Ended()) << answers;
}

TEST_F(ServerWireTest, AnUnfinishedRequestAfterAHalfCloseEndsTheConnection) {
  // The client's end comes while the request before is handled (its body asked for first, so
  // that the end is read then): the start of a next request can never be finished.
  RawConnection connection(port);
  connection.Write(
      "POST /api/echo HTTP/1.1\r\nHost: localhost\r\nExpect: 100-continue\r\n"
      "Content-Length: 2\r\n\r\n");
  EXPECT_EQ(connection.ReadUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  connection.Write("{}GET /api/hea");
  connection.ShutdownWrite();
  // The connection closes (the server's clock never moves, so no head time runs out).
  const std::string answer = connection.ReadToEnd(5s);
  EXPECT_EQ(SampleValues(answer), std::vector<int>{2}) << answer;
  EXPECT_EQ(CountAnswers(answer), 1u) << answer;
  EXPECT_TRUE(connection.EndsSilently(1s));
}

TEST_F(ServerWireTest, ExpectContinueIsAnsweredOnceTheHeadIsAdmittedAndABodyIsToBeRead) {
  constexpr std::string_view Continue = "HTTP/1.1 100 Continue\r\n\r\n";
  struct Sent {
    const char* Name;
    std::string Head;
    std::string Body;
  };
  const Sent admitted[] = {
      {"length",
       "POST /api/echo HTTP/1.1\r\nHost: localhost\r\nExpect: 100-continue\r\n"
       "Content-Length: 5\r\nConnection: close\r\n\r\n",
       "hello"},
      {"chunked, any case",
       "POST /api/echo HTTP/1.1\r\nHost: localhost\r\nExpect: 100-Continue\r\n"
       "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n",
       "5\r\nhello\r\n0\r\n\r\n"},
      {"the route's larger limit",
       "POST /api/admin/upload HTTP/1.1\r\nHost: localhost\r\nExpect: 100-continue\r\n"
       "Content-Length: 5\r\nConnection: close\r\n\r\n",
       "hello"},
      // Every Expect field and every element of its list counts.
      {"in a second field",
       "POST /api/echo HTTP/1.1\r\nHost: localhost\r\nExpect: foo\r\nExpect: 100-continue\r\n"
       "Content-Length: 5\r\nConnection: close\r\n\r\n",
       "hello"},
      {"first in a list",
       "POST /api/echo HTTP/1.1\r\nHost: localhost\r\nExpect: 100-continue, foo\r\n"
       "Content-Length: 5\r\nConnection: close\r\n\r\n",
       "hello"},
      {"later in a list, any case",
       "POST /api/echo HTTP/1.1\r\nHost: localhost\r\nExpect: foo=1 ,\t100-CONTINUE\t\r\n"
       "Content-Length: 5\r\nConnection: close\r\n\r\n",
       "hello"},
  };
  for (const auto& sent : admitted) {
    RawConnection connection(port);
    connection.Write(sent.Head);
    // Only the head is sent: the 100 must come before the body, or it never comes.
    EXPECT_EQ(connection.ReadUntil("\r\n\r\n"), Continue) << sent.Name;
    connection.Write(sent.Body);
    const std::string answer = connection.ReadToEnd();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << sent.Name << ": " << answer;
    EXPECT_EQ(SampleValues(answer), std::vector<int>{5}) << sent.Name;
  }

  // A head refused, or with no body to read, gets its final answer and no 100.
  struct Case {
    const char* Name;
    std::string Request;
    const char* Status;
  };
  const Case cases[] = {
      {"foreign host",
       "POST /api/admin/upload HTTP/1.1\r\nHost: attacker.example\r\nExpect: 100-continue\r\n"
       "Content-Length: 10\r\n\r\n",
       "HTTP/1.1 403"},
      {"declared past the limit",
       "POST /api/echo HTTP/1.1\r\nHost: localhost\r\nExpect: 100-continue\r\n"
       "Content-Length: 52428801\r\n\r\n",
       "HTTP/1.1 413"},
      {"chunks to a route that takes none from this caller",
       "POST /api/closed HTTP/1.1\r\nHost: localhost\r\nExpect: 100-continue\r\n"
       "Transfer-Encoding: chunked\r\n\r\n",
       "HTTP/1.1 403"},
      {"no body",
       "GET /api/health HTTP/1.1\r\nHost: localhost\r\nExpect: 100-continue\r\n"
       "Connection: close\r\n\r\n",
       "HTTP/1.1 200"},
      {"empty body",
       "POST /api/echo HTTP/1.1\r\nHost: localhost\r\nExpect: 100-continue\r\n"
       "Content-Length: 0\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200"},
      // HTTP/1.0 knows no expectations: the body comes unasked.
      {"HTTP/1.0",
       "POST /api/echo HTTP/1.0\r\nHost: localhost\r\nExpect: 100-continue\r\n"
       "Content-Length: 5\r\n\r\nhello",
       "HTTP/1.1 200"},
  };
  for (const auto& c : cases) {
    const auto answer = Raw(c.Request);
    EXPECT_TRUE(answer.starts_with(c.Status)) << c.Name << ": " << answer.substr(0, 40);
    EXPECT_EQ(answer.find("100 Continue"), std::string::npos) << c.Name;
  }
  EXPECT_EQ(bodiesTaken, 8);
}

TEST_F(ServerWireTest, AHeadWhoseAnswerNeedsNoBodyIsAnsweredAtOnceInsteadOfAskedForIt) {
  struct Case {
    const char* Name;
    std::string Head;  ///< without Expect and the blank line
    std::string Body;
    const char* Status;
  };
  const std::string host = "Host: localhost\r\n";
  const Case cases[] = {
      {"no route", "POST /nothing HTTP/1.1\r\n" + host + "Content-Length: 5\r\n", "hello",
       "HTTP/1.1 404"},
      {"other method", "POST /api/health HTTP/1.1\r\n" + host + "Content-Length: 5\r\n", "hello",
       "HTTP/1.1 405"},
      {"content type refused",
       "POST /api/admin/settings HTTP/1.1\r\n" + host +
           "Content-Type: text/plain\r\nContent-Length: 2\r\n",
       "{}", "HTTP/1.1 415"},
      {"JSON body without a content type",
       "POST /api/admin/settings HTTP/1.1\r\n" + host + "Content-Length: 2\r\n", "{}",
       "HTTP/1.1 415"},
      {"route that takes no body",
       "GET /api/health HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n",
       "5\r\nhello\r\n0\r\n\r\n", "HTTP/1.1 200"},
      {"a file", "GET /index.html HTTP/1.1\r\n" + host + "Content-Length: 5\r\n", "hello",
       "HTTP/1.1 200"},
  };
  for (const auto& c : cases) {
    // What the request gets today once its body is read, on a connection the client ends.
    const auto afterBody = Raw(c.Head + "Connection: close\r\n\r\n" + c.Body);
    ASSERT_TRUE(afterBody.starts_with(c.Status)) << c.Name << ": " << afterBody;

    // Asking first, it gets the same answer with no 100 and without sending its body, and the
    // connection closes after it.
    RawConnection asks(port);
    asks.Write(c.Head + "Expect: 100-continue\r\n\r\n");
    EXPECT_EQ(asks.ReadToEnd(), afterBody) << c.Name;

    // A client that sends its body all the same, and a request after it: the body is not taken
    // for a request, nor is what follows it.
    RawConnection sends(port);
    sends.Write(c.Head + "Expect: 100-continue\r\n\r\n" + c.Body + "GET /api/health HTTP/1.1\r\n" +
                host + "\r\n");
    EXPECT_EQ(sends.ReadToEnd(), afterBody) << c.Name;
  }
  EXPECT_EQ(bodiesTaken, 0);
}

TEST_F(ServerWireTest, AnAbsoluteFormTargetIsServedAsItsPathWithItsAuthorityForTheHost) {
  const std::string authority = "127.0.0.1:" + std::to_string(port);
  struct Case {
    const char* Name;
    std::string Head;
    const char* Status;
    const char* Body;
  };
  const Case cases[] = {
      {"public route", "GET http://" + authority + "/api/health HTTP/1.1\r\nHost: " + authority,
       "HTTP/1.1 200", R"({"value":7})"},
      {"no path, a query, any case", "GET HTTP://LOCALHOST?x=1 HTTP/1.1\r\nHost: localhost",
       "HTTP/1.1 200", "<html>seat</html>"},
      {"HTTP/1.0 without a Host field", "GET http://localhost/api/admin/settings HTTP/1.0",
       "HTTP/1.1 200", R"({"value":1})"},
      // The authority stands for the Host field, which is ignored.
      {"own authority, foreign Host field",
       "GET http://localhost/api/admin/settings HTTP/1.1\r\nHost: attacker.example", "HTTP/1.1 200",
       R"({"value":1})"},
      {"foreign authority, own Host field",
       "GET http://attacker.example/api/admin/settings HTTP/1.1\r\nHost: localhost", "HTTP/1.1 403",
       ""},
      {"origin of the authority",
       "GET http://localhost:5000/api/admin/settings HTTP/1.1\r\nHost: pc:7328\r\n"
       "Origin: http://localhost:5000",
       "HTTP/1.1 200", R"({"value":1})"},
      {"origin of the Host field",
       "GET http://localhost:5000/api/admin/settings HTTP/1.1\r\nHost: pc:7328\r\n"
       "Origin: http://pc:7328",
       "HTTP/1.1 403", ""},
      // Any other scheme, or user information, leaves no host the guard takes; a public route
      // is served as it is for a foreign host.
      {"https", "GET https://localhost/api/admin/settings HTTP/1.1\r\nHost: localhost",
       "HTTP/1.1 403", ""},
      {"user information",
       "GET http://localhost@attacker.example/api/admin/settings HTTP/1.1\r\nHost: localhost",
       "HTTP/1.1 403", ""},
      {"empty authority", "GET http:///api/admin/settings HTTP/1.1\r\nHost: localhost",
       "HTTP/1.1 403", ""},
      {"public route, other scheme", "GET ftp://attacker.example/api/health HTTP/1.1",
       "HTTP/1.1 200", R"({"value":7})"},
      {"admin websocket, foreign authority",
       "GET http://attacker.example/ws/admin HTTP/1.1\r\nHost: localhost\r\n"
       "Connection: Upgrade, close\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==",
       "HTTP/1.1 403", ""},
      // Two Host fields are two whatever the target; other forms are no path.
      {"two Host fields",
       "GET http://localhost/api/health HTTP/1.1\r\nHost: localhost\r\nHost: localhost",
       "HTTP/1.1 400", ""},
      {"authority form", "CONNECT localhost:7328 HTTP/1.1\r\nHost: localhost:7328", "HTTP/1.1 400",
       ""},
      {"asterisk form", "OPTIONS * HTTP/1.1\r\nHost: localhost", "HTTP/1.1 400", ""},
  };
  for (const auto& c : cases) {
    const bool ends = c.Head.find("Connection:") != std::string::npos;
    const auto answer = Raw(c.Head + (ends ? "" : "\r\nConnection: close") + "\r\n\r\n");
    EXPECT_TRUE(answer.starts_with(c.Status)) << c.Name << ": " << answer.substr(0, 40);
    const auto body = answer.find("\r\n\r\n");
    EXPECT_EQ(body == std::string::npos ? "" : answer.substr(body + 4), c.Body) << c.Name;
  }
}

TEST_F(ServerWireTest, ABodyMustKeepUpItsRateAndARequestCutForTimeIsAnswered408) {
  constexpr std::string_view Continue = "HTTP/1.1 100 Continue\r\n\r\n";
  const auto head = [](int length) {
    return "POST /api/echo HTTP/1.1\r\nHost: localhost\r\nExpect: 100-continue\r\n"
           "Content-Length: " +
           std::to_string(length) + "\r\nConnection: close\r\n\r\n";
  };
  // A body that keeps up 300 bytes a second (more than the 240 it must) takes as long as it
  // needs, here a minute. The 100 tells that the server waits for it.
  {
    RawConnection steady(port);
    steady.Write(head(18001));
    ASSERT_EQ(steady.ReadUntil("\r\n\r\n"), Continue);
    for (int i = 0; i < 30; ++i) {
      steady.Write(std::string(600, 's'));
      Advance(2s);
    }
    steady.Write("s");
    const std::string answer = steady.ReadToEnd();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
    EXPECT_EQ(SampleValues(answer), std::vector<int>{18001});
  }
  // A body that sends a byte now and then is cut once its grace is over; one that came quickly
  // and stopped, once what it sent has bought no more time (never past 30 s); a head that stops
  // after its 30 s. Each is answered 408 first; a connection that has sent nothing of a request
  // just closes. (Connected in this order, each waits from before the next.)
  RawConnection idle(port);
  RawConnection stalledHead(port);
  stalledHead.Write("GET /api/health HTTP/1.1\r\nHo");
  RawConnection trickling(port);
  trickling.Write(head(1000));
  ASSERT_EQ(trickling.ReadUntil("\r\n\r\n"), Continue);
  trickling.Write("t");
  RawConnection stopped(port);
  stopped.Write(head(100000));
  ASSERT_EQ(stopped.ReadUntil("\r\n\r\n"), Continue);
  stopped.Write(std::string(20000, 'b'));
  EXPECT_EQ(stopped.ReadUntil("\r\n", 100ms), "");
  Advance(3s);
  trickling.Write("t");
  EXPECT_EQ(trickling.ReadUntil("\r\n", 100ms), "");
  Advance(3s);
  const std::string cut = trickling.ReadToEnd();
  EXPECT_TRUE(cut.starts_with("HTTP/1.1 408 Request Timeout\r\n")) << cut;
  EXPECT_NE(cut.find("Connection: close"), std::string::npos) << cut;
  Advance(22s);
  EXPECT_EQ(stopped.ReadUntil("\r\n", 200ms), "");
  // The server reads those bytes while the test's clock moves on, so they may buy their time a
  // few seconds later than they were sent; not much later.
  const std::string stoppedAnswer = AdvanceUntilAnswered(stopped, 12);
  EXPECT_TRUE(stoppedAnswer.starts_with("HTTP/1.1 408 Request Timeout\r\n")) << stoppedAnswer;
  EXPECT_TRUE(stalledHead.ReadToEnd().starts_with("HTTP/1.1 408 Request Timeout\r\n"));
  EXPECT_TRUE(idle.EndsSilently());
  EXPECT_EQ(bodiesTaken, 1);
}

TEST_F(ServerWireTest, BodyBytesThatCameWithTheHeadBuyTimeAsAnyOthers) {
  // A large head, and in the same bytes 5,500 of a body's 20,000, then nothing: the head's reads
  // take those bytes too, and they buy the body 5,500 / 240 s beyond its grace, as they would
  // have had they come a moment later.
  const std::string head =
      "POST /api/echo HTTP/1.1\r\nHost: localhost\r\nX-Fill: " + std::string(7200, 'f') +
      "\r\nContent-Length: 20000\r\nConnection: close\r\n\r\n";
  RawConnection withHead(port);
  withHead.Write(head + std::string(5500, 'b'));
  EXPECT_EQ(withHead.ReadUntil("\r\n", 200ms), "");
  Advance(6s);
  EXPECT_EQ(withHead.ReadUntil("\r\n", 200ms), "");
  Advance(20s);
  EXPECT_EQ(withHead.ReadUntil("\r\n", 200ms), "");
  const std::string answer = AdvanceUntilAnswered(withHead, 6);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 408 Request Timeout\r\n")) << answer;
}

TEST_F(ServerWireTest, ABodyDrainedUnreadEndsTheConnectionPastTheBodyLimit) {
  // A head answered without its body, to a route that waits: the client sends a body all the
  // same, without end.
  RawConnection connection(port);
  connection.Write(
      "GET /api/wait HTTP/1.1\r\nHost: localhost\r\nExpect: 100-continue\r\n"
      "Transfer-Encoding: chunked\r\n\r\n");
  ASSERT_TRUE(held.WaitForHeld(1));
  constexpr std::size_t Offered = 64 * 1024 * 1024;
  std::size_t sent = 0;
  std::thread sender([&] {
    const std::string chunk(64 * 1024, 'z');
    try {
      while (sent < Offered) {
        connection.Write(chunk);
        sent += chunk.size();
      }
    } catch (const std::runtime_error&) {
      // The server closed the connection.
    }
  });
  // Past the body limit the request is given up as for a client gone (the held route answers
  // 503 then), its answer still goes out and the connection closes.
  const std::string answer = connection.ReadToEnd();
  connection.ShutdownWrite();
  sender.join();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 503")) << answer.substr(0, 40);
  EXPECT_TRUE(held.Aborted(0, 0ms));
  // The body limit, and what the sockets' buffers took besides.
  EXPECT_LT(sent, Offered / 4);
}

/// Bytes the process holds from the heap.
std::size_t HeapBytesInUse() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  const auto info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

TEST_F(ServerWireTest, AConnectionHoldsLittleMemoryWhileItsRequestWaits) {
  const std::string wait = "GET /api/wait HTTP/1.1\r\nHost: localhost\r\n\r\n";
  // One first, so that what the server makes once is not counted.
  {
    RawConnection first(port);
    first.Write(wait);
    ASSERT_TRUE(held.WaitForHeld(1));
  }
  ASSERT_TRUE(held.Aborted(0, 10s));
  constexpr std::size_t Count = 64;
  std::vector<std::unique_ptr<RawConnection>> waiting;
  waiting.reserve(Count);
  const std::size_t before = HeapBytesInUse();
  for (std::size_t i = 0; i < Count; ++i) {
    waiting.push_back(std::make_unique<RawConnection>(port));
    waiting.back()->Write(wait);
  }
  ASSERT_TRUE(held.WaitForHeld(Count + 1));
  // The connection, its request, its waiting answer and its read buffer; no buffer sized for
  // what the client might send.
  const std::size_t each = (HeapBytesInUse() - before) / Count;
  EXPECT_LT(each, 16 * 1024u);
}

/// Writes `head`, then `filler` again and again up to `offered` bytes or until the server goes
/// away, on a thread of its own; gives what the server answered, how much it took, and how much
/// more heap the process held once it was sent, before the client leaves.
struct Flooded {
  std::string Answer;
  std::size_t Sent = 0;
  std::size_t HeldBytes = 0;
};
Flooded Flood(std::uint16_t port, const std::string& head, const std::string& filler,
              std::size_t offered) {
  const std::size_t before = HeapBytesInUse();
  RawConnection connection(port);
  connection.Write(head);
  Flooded flooded;
  std::thread sender([&] {
    try {
      while (flooded.Sent < offered) {
        connection.Write(filler);
        flooded.Sent += filler.size();
      }
    } catch (const std::runtime_error&) {
      // The server closed the connection.
    }
  });
  flooded.Answer = connection.ReadToEnd();
  sender.join();
  flooded.HeldBytes = HeapBytesInUse() - std::min(HeapBytesInUse(), before);
  connection.ShutdownWrite();
  return flooded;
}

TEST_F(ServerWireTest, AChunkLineOrTrailerWithoutEndIsAnswered400AndHoldsNoMoreThanItsBound) {
  const std::string echo =
      "POST /api/echo HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n";
  // A route that takes no body reads the chunks all the same, to throw them away.
  const std::string health =
      "GET /api/health HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* Name;
    std::string Head;
    std::string Filler;
  };
  const Case cases[] = {
      {"an extension", echo + "5\r\nhello\r\n1;", std::string(64 * 1024, 'e')},
      {"an extension, route without body", health + "1;", std::string(64 * 1024, 'e')},
      {"a size of leading zeros", echo, std::string(64 * 1024, '0')},
      {"a trailer field", echo + "5\r\nhello\r\n0\r\nX-Trailer: ", std::string(64 * 1024, 't')},
      {"trailer fields past the head's limit", health + "0\r\n",
       [] {
         std::string fields;
         while (fields.size() < 64 * 1024) fields += "X-Trailer: tttttttttt\r\n";
         return fields;
       }()},
  };
  constexpr std::size_t Offered = 64 * 1024 * 1024;
  for (const auto& c : cases) {
    const auto flooded = Flood(port, c.Head, c.Filler, Offered);
    EXPECT_TRUE(flooded.Answer.starts_with("HTTP/1.1 400"))
        << c.Name << ": " << flooded.Answer.substr(0, 40);
    EXPECT_NE(flooded.Answer.find("Connection: close"), std::string::npos) << c.Name;
    // The bound, a read, and what is drained after the answer; what the sockets' buffers took
    // besides.
    EXPECT_LT(flooded.Sent, Offered / 4) << c.Name;
    EXPECT_LT(flooded.HeldBytes, 4u * 1024 * 1024) << c.Name;
  }
  EXPECT_EQ(bodiesTaken, 0);

  // Past the trailers' bounds in one piece (all of them and what follows in a single read), as
  // over many reads: refused, and the request after them never served.
  const auto fields = [](std::size_t bytes) {
    std::string out;
    while (out.size() + 4000 <= bytes) out += "X-T: " + std::string(3993, 't') + "\r\n";
    if (out.size() < bytes) out += "X: " + std::string(bytes - out.size() - 5, 'u') + "\r\n";
    return out;
  };
  const std::string next = "GET /api/health HTTP/1.1\r\nHost: localhost\r\n\r\n";
  for (const auto& trailers :
       {fields(32769), fields(60000), "X-T: " + std::string(4092, 't') + "\r\n"}) {
    const auto refused = Raw(echo + "5\r\nhello\r\n0\r\n" + trailers + "\r\n" + next);
    EXPECT_TRUE(refused.starts_with("HTTP/1.1 400")) << trailers.size() << refused.substr(0, 40);
    EXPECT_EQ(refused.find(R"({"value":7})"), std::string::npos) << trailers.size();
  }
  const std::string last =
      "GET /api/health HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  EXPECT_EQ(SampleValues(Raw(echo + "5\r\nhello\r\n0\r\n" + fields(32768) + "\r\n" + last)),
            (std::vector<int>{5, 7}));

  // Within the bounds, extensions and trailers are read and the body is taken.
  const std::string within = echo + "5;name=" + std::string(2000, 'v') + "\r\nhello\r\n" +
                             "0;last\r\nX-Trailer: " + std::string(3000, 't') + "\r\n\r\n";
  const auto answer = Raw(within);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer.substr(0, 40);
  EXPECT_EQ(SampleValues(answer), std::vector<int>{5});
}

TEST_F(ServerWireTest, ABodyOfARouteThatTakesNoneIsThrownAwayAsItComesAndTheConnectionGoesOn) {
  // Held requests of a route that takes no body, each sent with a body of 1 MB: by length, and
  // in chunks. One first, so that what the server makes once is not counted.
  const std::string megabyte(1000 * 1000, 'b');
  const std::string byLength = "GET /api/wait HTTP/1.1\r\nHost: localhost\r\nContent-Length: " +
                               std::to_string(megabyte.size()) + "\r\n\r\n" + megabyte;
  std::string inChunks =
      "GET /api/wait HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 10; ++i) inChunks += "186a0\r\n" + megabyte.substr(0, 100000) + "\r\n";
  inChunks += "0\r\n\r\n";
  {
    RawConnection first(port);
    first.Write(byLength);
    ASSERT_TRUE(held.WaitForHeld(1));
  }
  ASSERT_TRUE(held.Aborted(0, 10s));
  constexpr std::size_t Count = 16;
  std::vector<std::unique_ptr<RawConnection>> waiting;
  const std::size_t before = HeapBytesInUse();
  for (std::size_t i = 0; i < Count; ++i) {
    waiting.push_back(std::make_unique<RawConnection>(port));
    waiting.back()->Write(i % 2 == 0 ? byLength : inChunks);
  }
  ASSERT_TRUE(held.WaitForHeld(Count + 1));
  const std::size_t each = (HeapBytesInUse() - before) / Count;
  EXPECT_LT(each, 64 * 1024u);

  // Each answer comes as usual, and the connection takes the next request.
  for (std::size_t i = 1; i <= Count; ++i) held.Complete(i, api::Result::Ok(Sample{3}));
  for (std::size_t i = 0; i < 2; ++i) {
    waiting[i]->Write("GET /api/health HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    const std::string answers = waiting[i]->ReadToEnd();
    EXPECT_EQ(SampleValues(answers), (std::vector<int>{3, 7})) << answers.substr(0, 200);
  }
}

TEST_F(ServerWireTest, AWaitingRequestIsAbortedWhenItsClientLeavesOrTheServerStops) {
  const std::string wait = "GET /api/wait HTTP/1.1\r\nHost: localhost\r\n\r\n";
  {
    RawConnection leaves(port);
    leaves.Write(wait);
    ASSERT_TRUE(held.WaitForHeld(1));
    EXPECT_FALSE(held.Aborted(0, 0ms));
  }
  EXPECT_TRUE(held.Aborted(0, 10s));

  RawConnection resets(port);
  resets.Write(wait);
  ASSERT_TRUE(held.WaitForHeld(2));
  resets.Reset();
  EXPECT_TRUE(held.Aborted(1, 10s));

  RawConnection stays(port);
  stays.Write(wait);
  ASSERT_TRUE(held.WaitForHeld(3));
  EXPECT_FALSE(held.Aborted(2, 0ms));
  server->Stop();
  EXPECT_TRUE(held.Aborted(2, 0ms));
}

TEST_F(ServerWireTest, ANextRequestSentWhileOneWaitsIsAnsweredAfterIt) {
  RawConnection connection(port);
  connection.Write("GET /api/wait HTTP/1.1\r\nHost: localhost\r\n\r\n");
  ASSERT_TRUE(held.WaitForHeld(1));
  connection.Write("GET /api/health HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  held.Complete(0, api::Result::Ok(Sample{9}));
  const std::string answers = connection.ReadToEnd();
  const auto first = answers.find(R"({"value":9})");
  const auto second = answers.find(R"({"value":7})");
  ASSERT_NE(first, std::string::npos) << answers;
  ASSERT_NE(second, std::string::npos) << answers;
  EXPECT_LT(first, second);
  // The client stayed, so its waiting request was never aborted.
  EXPECT_FALSE(held.Aborted(0, 0ms));
}

/// A server whose bodies from the local network have a budget of `lanBytes`, with a route that
/// reads its body and answers its size, and one that holds its request (with its body) until the
/// test completes it.
class BudgetServer {
 public:
  explicit BudgetServer(std::size_t lanBytes) {
    routes
        .MapPost("/api/echo", {},
                 [this](const api::BoundRequest& bound) {
                   ++Taken;
                   return api::Result::Ok(Sample{static_cast<int>(bound.Request().Body.size())});
                 })
        .MaxBodyBytes = api::RouteTable::DefaultMaxBodyBytes;
    routes
        .MapPost("/api/hold", {},
                 [this](const api::BoundRequest& bound) { return Held.Hold(bound.Abort()); })
        .MaxBodyBytes = api::RouteTable::DefaultMaxBodyBytes;
    HttpServerOptions options;
    options.Urls = "http://127.0.0.1:0";
    options.Time = &Time;
    options.BodyMemoryBytes = lanBytes;
    server = std::make_unique<HttpServer>(
        std::make_shared<RequestPipeline>(routes, AdminNetworkGuard("pc"), std::nullopt,
                                          std::nullopt),
        options);
    server->Start();
    Port = server->BoundEndpoints().at(0).Port;
  }
  ~BudgetServer() { server->Stop(); }

  static std::string Post(const char* path, std::size_t length, bool expects = false) {
    return std::string("POST ") + path +
           " HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(length) + "\r\n" +
           (expects ? "Expect: 100-continue\r\n" : "") + "\r\n";
  }
  /// Moves the clock on by a sweep of the watchdog.
  void Sweep() {
    ASSERT_TRUE(Time.WaitForSleepers(1));
    Time.Advance(1s);
    ASSERT_TRUE(Time.WaitForSleepers(1));
  }

  test::ManualClock Time;
  HeldAnswers Held;
  std::atomic<int> Taken = 0;
  std::uint16_t Port = 0;

 private:
  api::RouteTable routes;
  std::unique_ptr<HttpServer> server;
};

/// Bodies of new addresses, each asking to be told before its body, until one is not: those told
/// hold their first read's room while their clients say nothing more, so the local network's
/// room is full. The connections, the last one waiting.
std::vector<std::unique_ptr<RawConnection>> FillLanRoom(std::uint16_t port) {
  std::vector<std::unique_ptr<RawConnection>> filling;
  static int next = 0;
  for (int i = 0; i < 200; ++i) {
    const std::string from = "127.0.9." + std::to_string(1 + next++ % 250);
    filling.push_back(std::make_unique<RawConnection>(port, test::LocalAddress{from}));
    filling.back()->Write(BudgetServer::Post("/api/echo", 50000, true));
    if (filling.back()->ReadUntil("\r\n\r\n", 300ms).empty()) return filling;
  }
  ADD_FAILURE() << "the room never filled";
  return filling;
}

TEST(HttpServerBodyBudget, BodiesTakeRoomAsTheyComeAndThisPcHasRoomOfItsOwn) {
  BudgetServer server(64 * 1024);
  // 127.0.0.2's bodies each declare 30,000 bytes and send 100: that is all they hold, and
  // 127.0.0.3's 30,000 bytes are read whole beside them, though a few of them declared would not
  // fit.
  std::vector<std::unique_ptr<RawConnection>> declared;
  for (int i = 0; i < 20; ++i) {
    declared.push_back(
        std::make_unique<RawConnection>(server.Port, test::LocalAddress{"127.0.0.2"}));
    declared.back()->Write(BudgetServer::Post("/api/echo", 30000) + std::string(100, 'd'));
  }
  RawConnection other(server.Port, {"127.0.0.3"});
  other.Write(BudgetServer::Post("/api/echo", 30000) + std::string(30000, 'o'));
  EXPECT_EQ(SampleValues(other.ReadUntil("}")), std::vector<int>{30000});

  // The local network's room full, a body of this PC is read all the same, however large, and
  // so is its next.
  RawConnection held(server.Port, {"127.0.0.4"});
  held.Write(BudgetServer::Post("/api/hold", 24000) + std::string(24000, 'h'));
  ASSERT_TRUE(server.Held.WaitForHeld(1));
  const auto filling = FillLanRoom(server.Port);
  RawConnection pc(server.Port);
  for (const std::size_t length : {std::size_t(500000), std::size_t(17)}) {
    pc.Write(BudgetServer::Post("/api/echo", length) + std::string(length, 'p'));
    EXPECT_EQ(SampleValues(pc.ReadUntil("}")), std::vector<int>{static_cast<int>(length)});
  }
  // Once the held body is done with, the waiting one is asked for.
  server.Held.Complete(0, api::Result::Ok(Sample{1}));
  EXPECT_EQ(filling.back()->ReadUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
}

TEST(HttpServerBodyBudget, ABodyHeldBackIsGivenUpForABodyOfAnotherAddressWithinItsShare) {
  BudgetServer server(64 * 1024);
  // 127.0.0.2's first body is held by its request; its second, sent whole, grows till the
  // address must leave the reserve, and waits holding what it has.
  RawConnection first(server.Port, {"127.0.0.2"});
  first.Write(BudgetServer::Post("/api/hold", 36000) + std::string(36000, 'f'));
  ASSERT_TRUE(server.Held.WaitForHeld(1));
  RawConnection second(server.Port, {"127.0.0.2"});
  second.Write(BudgetServer::Post("/api/echo", 36000) + std::string(36000, 's'));
  EXPECT_EQ(second.ReadUntil("\r\n", 300ms), "");
  // 127.0.0.3's body, within its share, takes that room: the second body is refused, unread.
  RawConnection other(server.Port, {"127.0.0.3"});
  other.Write(BudgetServer::Post("/api/echo", 12000) + std::string(12000, 'o'));
  EXPECT_EQ(SampleValues(other.ReadUntil("}")), std::vector<int>{12000});
  const std::string refused = second.ReadToEnd();
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 503")) << refused.substr(0, 40);
  EXPECT_EQ(server.Taken, 1);
  server.Held.Complete(0, api::Result::Ok(Sample{1}));
}

TEST(HttpServerBodyBudget, AClientThatLeavesWhileItsBodyWaitsForRoomIsJudgedByTheBytesInHand) {
  BudgetServer server(64 * 1024);
  RawConnection held(server.Port, {"127.0.0.4"});
  held.Write(BudgetServer::Post("/api/hold", 24000) + std::string(24000, 'h'));
  ASSERT_TRUE(server.Held.WaitForHeld(1));
  auto filling = FillLanRoom(server.Port);
  const auto chunked = [](const char* path) {
    return std::string("POST ") + path +
           " HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n";
  };
  // Bodies that wait for room and whose clients end their side (after part of the body, a
  // head asking to be told before its body, a chunk begun), or close, or reset: none can ever
  // end, so each is closed at the next sweep.
  std::vector<std::unique_ptr<RawConnection>> leaving;
  const auto leave = [&](const std::string& bytes) {
    leaving.push_back(
        std::make_unique<RawConnection>(server.Port, test::LocalAddress{"127.0.0.6"}));
    leaving.back()->Write(bytes);
  };
  for (int i = 0; i < 3; ++i) leave(BudgetServer::Post("/api/echo", 20000, true));
  leave(BudgetServer::Post("/api/echo", 20000) + "part");
  leave(chunked("/api/echo") + "400\r\n" + std::string(100, 'c'));
  leave(chunked("/api/echo") + "5\r\nchunk\r\n");
  leave(BudgetServer::Post("/api/echo", 20000) + "closed");
  leave(BudgetServer::Post("/api/echo", 20000, true));
  // Bodies whose end is in hand stay, and are answered once room comes back: one whose tail
  // the system still holds, one read whole with its large head (nothing queued), a chunked one
  // ended with its last chunk.
  RawConnection whole(server.Port, {"127.0.0.7"});
  whole.Write(BudgetServer::Post("/api/echo", 20000) + std::string(20000, 'w'));
  RawConnection withHead(server.Port, {"127.0.0.8"});
  withHead.Write("POST /api/echo HTTP/1.1\r\nHost: localhost\r\nX-Fill: " + std::string(7500, 'f') +
                 "\r\nContent-Length: 5500\r\n\r\n" + std::string(5500, 'a'));
  RawConnection lastChunk(server.Port, {"127.0.0.9"});
  lastChunk.Write(chunked("/api/echo") + "1f40\r\n" + std::string(8000, 'l') + "\r\n0\r\n\r\n");
  for (auto* waiting : {&whole, &withHead, &lastChunk}) {
    EXPECT_EQ(waiting->ReadUntil("\r\n", 300ms), "");
  }
  for (std::size_t i = 0; i + 2 < leaving.size(); ++i) leaving[i]->ShutdownWrite();
  leaving[leaving.size() - 2]->Close();
  leaving.back()->Reset();
  filling.back()->ShutdownWrite();
  for (auto* waiting : {&whole, &withHead, &lastChunk}) waiting->ShutdownWrite();
  server.Sweep();
  for (std::size_t i = 0; i + 2 < leaving.size(); ++i) {
    EXPECT_TRUE(leaving[i]->EndsSilently(2s)) << i;
  }
  EXPECT_TRUE(filling.back()->EndsSilently(2s));
  // Room comes back, and the bodies that stayed are read whole and answered.
  server.Held.Complete(0, api::Result::Ok(Sample{1}));
  filling.clear();
  EXPECT_EQ(SampleValues(whole.ReadUntil("}")), std::vector<int>{20000});
  EXPECT_EQ(SampleValues(withHead.ReadUntil("}")), std::vector<int>{5500});
  EXPECT_EQ(SampleValues(lastChunk.ReadUntil("}")), std::vector<int>{8000});
}

TEST_F(ServerWireTest, AdminLookAlikePathsFromAForeignHostAreRefused) {
  // "/w%C5%BF/admin" is "/ws/admin" to the router (U+017F has the simple upper case "S").
  const std::vector<std::pair<std::string, std::string>> foreign{
      {"Host", "attacker.example"}, {"Origin", "http://attacker.example"}};
  for (const char* target : {"/w%C5%BF/admin", "/ws/admin", "/api/admin/%C5%BFettings"}) {
    const std::string upgrade = std::string("GET ") + target +
                                " HTTP/1.1\r\nHost: attacker.example\r\n"
                                "Origin: http://attacker.example\r\nConnection: Upgrade, close\r\n"
                                "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    const auto answer = Raw(upgrade);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 403")) << target << ": " << answer.substr(0, 40);
    EXPECT_EQ(answer.find("admin-state"), std::string::npos) << target;
    EXPECT_EQ(Send("GET", target, foreign).Status, 403) << target;
  }
  // The same socket for its own host is served.
  LoopbackWebSocket own(port, "/w%C5%BF/admin");
  EXPECT_EQ(own.Receive(3s), "admin-state");
}

TEST_F(ServerWireTest, OversizedHeadsAndBrokenFramingAreAnsweredBeforeClosing) {
  const std::string huge =
      "GET /api/health HTTP/1.1\r\nHost: localhost\r\nX-Big: " + std::string(40000, 'b') +
      "\r\n\r\n";
  EXPECT_TRUE(Raw(huge).starts_with("HTTP/1.1 431")) << Raw(huge).substr(0, 40);
  const std::string broken[] = {
      "GET /api/health HTTP/1.1\r\nHost: localhost\r\nContent-Length: ten\r\n\r\n",
      "GET /api/health HTTP/1.1\r\nHost: localhost\r\nContent-Length: 1\r\n"
      "Content-Length: 2\r\n\r\nab",
      "POST /api/admin/settings HTTP/1.1\r\nHost: localhost\r\n"
      "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
  };
  for (const auto& request : broken) {
    const auto answer = Raw(request);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 400")) << request << " -> " << answer.substr(0, 40);
  }
}

TEST_F(ServerWireTest, WebSocketRoundTripPingsAndMessageLimit) {
  LoopbackWebSocket ws(port, "/ws");
  EXPECT_EQ(ws.Receive(3s), "hello");

  ws.Send("caf\xC3\xA9");
  EXPECT_EQ(ws.Receive(3s), "caf\xC3\xA9");

  // The server pings an idle socket by itself.
  auto frame = ws.NextFrame(3s);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->Kind, LoopbackWebSocket::Opcode::Ping);
  ws.Send(frame->Payload, LoopbackWebSocket::Opcode::Pong);
  ws.Send("after ping");
  EXPECT_EQ(ws.Receive(3s), "after ping");

  // A message past 65,536 bytes closes the socket with 1009.
  ws.Send(std::string(65537, 'a'));
  while (ws.Receive(3s)) {
  }
  EXPECT_EQ(ws.ClosedWith(), 1009);
}

/// The frames the server writes for a text message: unmasked, in fragments of 4096 bytes.
std::string ExpectedFrames(const std::string& message) {
  std::string out;
  std::size_t at = 0;
  do {
    const std::size_t size = std::min<std::size_t>(4096, message.size() - at);
    const bool first = at == 0;
    const bool last = at + size == message.size();
    out.push_back(static_cast<char>((last ? 0x80 : 0) | (first ? 0x01 : 0)));
    if (size < 126) {
      out.push_back(static_cast<char>(size));
    } else {
      out += {'\x7E', static_cast<char>(size >> 8), static_cast<char>(size & 0xFF)};
    }
    out.append(message, at, size);
    at += size;
  } while (at < message.size());
  return out;
}

/// Gives every socket this process accepted on `port` a small send buffer, so that a few hundred
/// kilobytes fill it and its peer's receive buffer (the kernel would otherwise let megabytes wait).
void ShrinkSendBuffers(std::uint16_t port) {
  const int bytes = 4096;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = -1;
    try {
      fd = std::stoi(entry.path().filename().string());
    } catch (const std::exception&) {
      continue;
    }
    sockaddr_in local{};
    sockaddr_in peer{};
    socklen_t localSize = sizeof local;
    socklen_t peerSize = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localSize) == 0 &&
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerSize) == 0 &&
        local.sin_family == AF_INET && ntohs(local.sin_port) == port) {
      ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
    }
  }
}

/// What one seat has received raw, pings dropped, set against the frames it must receive.
class SeatFrames {
 public:
  explicit SeatFrames(const std::string& expected) : expected_(expected) {}

  bool Whole() const { return received_.size() >= expected_.size(); }
  std::size_t Received() const { return received_.size(); }

  void Take(const std::string& chunk) {
    pending_ += chunk;
    while (pending_.size() >= 2) {
      const auto op = static_cast<unsigned char>(pending_[0]);
      const auto code = static_cast<unsigned char>(pending_[1]) & 0x7F;
      const std::size_t head = code < 126 ? 2 : 4;
      if (pending_.size() < head) break;
      const std::size_t size = code < 126 ? code
                                          : (static_cast<unsigned char>(pending_[2]) << 8) |
                                                static_cast<unsigned char>(pending_[3]);
      if (pending_.size() < head + size) break;
      if (op != 0x89) received_ += pending_.substr(0, head + size);
      pending_.erase(0, head + size);
    }
  }

  void ExpectSame() const {
    EXPECT_TRUE(received_ == expected_)
        << "bytes differ, first at "
        << std::mismatch(received_.begin(), received_.end(), expected_.begin(), expected_.end())
                   .first -
               received_.begin();
  }

 private:
  const std::string& expected_;
  std::string received_;
  std::string pending_;
};

/// Reads `ws` raw until as many bytes as `expected` holds have come, pings dropped; everything
/// else must be exactly those frames.
void ExpectFrames(LoopbackWebSocket& ws, const std::string& expected) {
  SeatFrames seat(expected);
  while (!seat.Whole()) {
    const std::string chunk = ws.ReadRaw(10s);
    ASSERT_FALSE(chunk.empty()) << "the frames stopped after " << seat.Received() << " bytes";
    seat.Take(chunk);
  }
  seat.ExpectSame();
}

TEST_F(ServerWireTest, FloodToASlowReaderKeepsEveryFrameWholeAndInOrder) {
  // Messages of every header size, far more than the socket buffers hold: the first go out at
  // once, later ones only in part or queued and gathered, while pings go out beside them.
  std::vector<std::shared_ptr<const std::string>> messages;
  std::string expected;
  const std::size_t sizes[] = {5, 0, 125, 126, 4096, 4097, 9000, 70000};
  for (int i = 0; i < 400; ++i) {
    // First enough large messages to fill the socket buffers on both sides.
    std::string text(i < 240 ? 60000 : sizes[i % std::size(sizes)], 'a');
    for (std::size_t k = 0; k < text.size(); ++k) text[k] = static_cast<char>('a' + (i + k) % 26);
    expected += ExpectedFrames(text);
    messages.push_back(std::make_shared<const std::string>(std::move(text)));
  }
  std::promise<void> allQueued;
  routes.MapWebSocket("/flood", [&](std::shared_ptr<hub::WebSocket> socket, const api::Request&) {
    auto connection = std::make_shared<hub::detail::Connection>("c", socket, "remote", "remote",
                                                                false, 100000, [] {});
    socket->AsyncReceive(64, [&, connection](hub::Received) {
      for (const auto& message : messages) {
        EXPECT_EQ(connection->Send(message), hub::detail::Connection::SendResult::Queued);
      }
      allQueued.set_value();
    });
  });
  LoopbackWebSocket ws(port, "/flood");
  ws.Send("go");
  allQueued.get_future().wait();

  ExpectFrames(ws, expected);
}

TEST_F(ServerWireTest, HeldSendsToManySeatsKeepEveryFrameWholeAndInOrder) {
  // More seats than one batch of held sends takes, none reading until the end: the messages go
  // out together until a seat's buffer is full, mostly between two messages, so that a held send
  // finds no room at all; then the seat's own writer sends the rest.
  std::vector<std::shared_ptr<const std::string>> messages;
  std::string expected;
  const std::size_t sizes[] = {5, 0, 125, 126, 300, 4097};
  for (int i = 0; i < 400; ++i) {
    std::string text(sizes[i % std::size(sizes)], 'a');
    for (std::size_t k = 0; k < text.size(); ++k) text[k] = static_cast<char>('a' + (i + k) % 26);
    expected += ExpectedFrames(text);
    messages.push_back(std::make_shared<const std::string>(std::move(text)));
  }
  std::mutex mutex;
  std::condition_variable joined;
  std::vector<std::shared_ptr<hub::detail::Connection>> connections;
  routes.MapWebSocket("/held", [&](std::shared_ptr<hub::WebSocket> socket, const api::Request&) {
    auto connection = std::make_shared<hub::detail::Connection>("c", socket, "remote", "remote",
                                                                false, 100000, [] {});
    std::lock_guard lock(mutex);
    connections.push_back(std::move(connection));
    joined.notify_all();
  });
  const std::size_t seats = 2 * detail::SendRing::Capacity + 5;
  // With rings turned off, as on a system without them: the sends go out one by one at once.
  for (const bool rings : {true, false}) {
    SCOPED_TRACE(rings ? "rings" : "no rings");
    detail::SendRing::SetEnabled(rings);
    std::vector<std::unique_ptr<LoopbackWebSocket>> clients;
    for (std::size_t i = 0; i < seats; ++i) {
      clients.push_back(std::make_unique<LoopbackWebSocket>(port, "/held"));
    }
    std::vector<std::shared_ptr<hub::detail::Connection>> sendTo;
    {
      std::unique_lock lock(mutex);
      ASSERT_TRUE(joined.wait_for(lock, 10s, [&] { return connections.size() == seats; }));
      sendTo = std::exchange(connections, {});
    }
    ShrinkSendBuffers(port);
    for (const auto& message : messages) {
      hub::HeldSends slice;
      for (const auto& connection : sendTo) {
        EXPECT_EQ(connection->Send(message, &slice), hub::detail::Connection::SendResult::Queued);
      }
    }
    // Every seat is read as its frames come, as the seats' screens would: a seat left unread
    // while the others are read in turn would be dropped as a reader that stopped, once its
    // write has waited out the send time-out on a slow machine.
    std::vector<SeatFrames> seen(seats, SeatFrames(expected));
    auto lastProgress = std::chrono::steady_clock::now();
    for (std::size_t whole = 0; whole < seats;) {
      whole = 0;
      for (std::size_t i = 0; i < seats; ++i) {
        if (seen[i].Whole()) {
          ++whole;
          continue;
        }
        const std::string chunk = clients[i]->ReadRaw(5ms);
        if (chunk.empty()) continue;
        seen[i].Take(chunk);
        lastProgress = std::chrono::steady_clock::now();
      }
      ASSERT_TRUE(std::chrono::steady_clock::now() - lastProgress < 10s)
          << "the frames stopped: " << whole << " of " << seats << " seats whole";
    }
    for (const auto& seat : seen) seat.ExpectSame();
  }
  detail::SendRing::SetEnabled(true);
}

TEST_F(ServerWireTest, StopEndsOpenWebSockets) {
  LoopbackWebSocket ws(port, "/ws");
  EXPECT_EQ(ws.Receive(3s), "hello");
  server->Stop();
  EXPECT_EQ(ws.Receive(3s), std::nullopt);
}

class NoPorts final : public IPortTable {
 public:
  bool IsListening(std::uint16_t) override { return true; }
  std::optional<std::string> OwnerName(std::uint16_t) override { return std::nullopt; }
};
class NoBox final : public IMessageBox {
 public:
  int Show(std::string_view, int) override { return MessageBoxFlags::AnswerNo; }
};
class NoShell final : public IShell {
 public:
  void Open(const std::string&) override {}
};

TEST_F(ServerWireTest, HealthProbeRecognisesABridgeByItsMarker) {
  NoPorts ports;
  NoBox box;
  NoShell shell;
  DesktopHost desktop(box, shell, ports, std::make_shared<CurlHttpTransport>());
  // This server answers /api/health without the marker.
  EXPECT_FALSE(desktop.IsBridgeRunning(port));

  api::RouteTable bridgeRoutes;
  bridgeRoutes.MapGet("/api/health", {},
                      [](const api::BoundRequest&) { return api::Result::Ok(Health{"0.1.0"}); });
  HttpServerOptions options;
  options.Urls = "http://127.0.0.1:0";
  HttpServer bridge(std::make_shared<RequestPipeline>(bridgeRoutes, AdminNetworkGuard("pc"),
                                                      std::nullopt, std::nullopt),
                    options);
  bridge.Start();
  EXPECT_TRUE(desktop.IsBridgeRunning(bridge.BoundEndpoints().at(0).Port));
  bridge.Stop();
  EXPECT_FALSE(desktop.IsBridgeRunning(bridge.BoundEndpoints().at(0).Port));
}

TEST(HttpServer, ParseUrlsFollowsTheBindingRules) {
  const auto v4 = [](const char* text) { return *api::IpAddress::Parse(text); };
  EXPECT_EQ(HttpServer::ParseUrls("", 7328), (std::vector<ListenEndpoint>{{v4("0.0.0.0"), 7328}}));
  EXPECT_EQ(HttpServer::ParseUrls("http://localhost:5000; http://192.168.1.5:80", 7328),
            (std::vector<ListenEndpoint>{
                {v4("127.0.0.1"), 5000}, {v4("::1"), 5000}, {v4("192.168.1.5"), 80}}));
  EXPECT_EQ(HttpServer::ParseUrls("http://[::]:6000;http://*:6001", 7328),
            (std::vector<ListenEndpoint>{{v4("::"), 6000}, {v4("::"), 6001}}));
  EXPECT_EQ(HttpServer::ParseUrls("http://example.org", 7328),
            (std::vector<ListenEndpoint>{{v4("::"), 80}}));
  EXPECT_THROW(HttpServer::ParseUrls("https://localhost:5001", 7328), std::invalid_argument);
  EXPECT_THROW(HttpServer::ParseUrls("localhost:5000", 7328), std::invalid_argument);
}

/// The loopback addresses this process listens on at `port` (a wildcard is none of them).
std::vector<std::string> LoopbackListeners(std::uint16_t port) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    int listening = 0;
    socklen_t size = sizeof listening;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || !listening) continue;
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (bound.ss_family == AF_INET) {
      const auto& v4 = reinterpret_cast<const sockaddr_in&>(bound);
      if (ntohs(v4.sin_port) != port || v4.sin_addr.s_addr != htonl(INADDR_LOOPBACK)) continue;
      found.emplace_back(::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text));
    } else if (bound.ss_family == AF_INET6) {
      const auto& v6 = reinterpret_cast<const sockaddr_in6&>(bound);
      if (ntohs(v6.sin6_port) != port || !IN6_IS_ADDR_LOOPBACK(&v6.sin6_addr)) continue;
      found.emplace_back(::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text));
    }
  }
  std::sort(found.begin(), found.end());
  return found;
}

TEST(HttpServer, AWildcardListenerHasThisPcsDoorBesideItAndABusyPortStillFailsTheBind) {
  struct Case {
    const char* Host;
    /// The listeners on the loopback addresses at its port: itself, or this PC's doors beside a
    /// wildcard.
    std::vector<std::string> Loopback;
  };
  const Case cases[] = {
      {"127.0.0.1", {"127.0.0.1"}},
      {"0.0.0.0", {"127.0.0.1"}},
      {"[::]", {"127.0.0.1", "::1"}},
  };
  api::RouteTable routes;
  routes.MapGet("/api/health", {},
                [](const api::BoundRequest&) { return api::Result::Ok(Health{"0.1.0"}); });
  auto pipeline = std::make_shared<RequestPipeline>(routes, AdminNetworkGuard("pc"), std::nullopt,
                                                    std::nullopt);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Host);
    HttpServerOptions options;
    options.Urls = std::string("http://") + c.Host + ":0";
    HttpServer first(pipeline, options);
    first.Start();
    const auto port = first.BoundEndpoints().at(0).Port;
    EXPECT_EQ(first.BoundEndpoints().size(), 1u);
    EXPECT_EQ(LoopbackListeners(port), c.Loopback);
    RawConnection pc(port);
    pc.Write("GET /api/health HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(pc.ReadToEnd().starts_with("HTTP/1.1 200"));
    // Sharing the port with this PC's door must not let a second server share it unnoticed.
    options.Urls = std::string("http://") + c.Host + ":" + std::to_string(port);
    HttpServer second(pipeline, options);
    EXPECT_THROW(second.Start(), std::system_error);
  }
}

TEST(HttpServer, ThisPcsRequestsNeverWaitForThreadsBehindTheLocalNetworks) {
  // The local network's one worker thread is held by a request that waits to be let go.
  std::promise<void> release;
  std::promise<void> holding;
  api::RouteTable routes;
  routes.MapGet("/api/block", {},
                [&, released = release.get_future().share()](const api::BoundRequest&) {
                  holding.set_value();
                  released.wait_for(std::chrono::seconds(20));
                  return api::Result::Ok(1);
                });
  routes.MapGet("/api/health", {},
                [](const api::BoundRequest&) { return api::Result::Ok(Health{"0.1.0"}); });
  HttpServerOptions options;
  options.Urls = "http://0.0.0.0:0";
  options.WorkerThreads = 1;
  HttpServer server(std::make_shared<RequestPipeline>(routes, AdminNetworkGuard("pc"), std::nullopt,
                                                      std::nullopt),
                    options);
  server.Start();
  const auto port = server.BoundEndpoints().at(0).Port;
  RawConnection lan(port, {"127.0.0.2"});
  lan.Write("GET /api/block HTTP/1.1\r\nHost: bridge\r\nConnection: close\r\n\r\n");
  ASSERT_EQ(holding.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  // This PC's health is answered while the local network's thread stays held.
  RawConnection pc(port);
  pc.Write("GET /api/health HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(pc.ReadToEnd().starts_with("HTTP/1.1 200"));
  release.set_value();
  EXPECT_TRUE(lan.ReadToEnd().starts_with("HTTP/1.1 200"));
  server.Stop();
}

}  // namespace
}  // namespace aislewing::host
