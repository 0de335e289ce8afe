#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "host/HttpServer.hpp"
#include "host/detail/SendRing.hpp"
#include "hub/WebSocket.hpp"
#include "support/LoopbackClient.hpp"

namespace aislewing::host {
namespace {

using namespace std::chrono_literals;
using aislewing::test::LoopbackWebSocket;

/// A server whose "/ws" route hands each accepted socket to the test, which then drives it.
class WebSocketWireTest : public ::testing::Test {
 protected:
  WebSocketWireTest() {
    routes.MapWebSocket("/ws", [this](std::shared_ptr<hub::WebSocket> socket, const api::Request&) {
      accepted.set_value(std::move(socket));
    });
    HttpServerOptions options;
    options.Urls = "http://127.0.0.1:0";
    server = std::make_unique<HttpServer>(
        std::make_shared<RequestPipeline>(routes, AdminNetworkGuard("pc"), std::nullopt,
                                          std::nullopt),
        options);
    server->Start();
    port = server->BoundEndpoints().at(0).Port;
  }
  ~WebSocketWireTest() override { server->Stop(); }

  /// The server's side of the next seat that connects.
  std::shared_ptr<hub::WebSocket> Accepted() {
    auto future = accepted.get_future();
    EXPECT_EQ(future.wait_for(10s), std::future_status::ready);
    return future.get();
  }

  api::RouteTable routes;
  std::promise<std::shared_ptr<hub::WebSocket>> accepted;
  std::unique_ptr<HttpServer> server;
  std::uint16_t port = 0;
};

TEST_F(WebSocketWireTest, AHeldSendTheRingLosesDropsTheSeatAndRunsWhatWaitedBehindIt) {
  LoopbackWebSocket seat(port, "/ws");
  auto socket = Accepted();
  ASSERT_TRUE(socket);
  const std::weak_ptr<hub::WebSocket> watch = socket;
  const auto message = std::make_shared<const std::string>("pos");

  std::promise<bool> queuedDone;
  {
    hub::HeldSends held;
    ASSERT_TRUE(socket->TrySendSoon(message, held));
    // A message queued behind the held send waits for the wire the held send has claimed.
    socket->AsyncSend(message, [&](bool ok) { queuedDone.set_value(ok); });
    detail::SendRing::FailSendForTest(0);
  }
  socket.reset();

  // What went out of the lost send is unknown: the seat goes, and the queued message fails on
  // the closed socket rather than waiting for ever.
  auto done = queuedDone.get_future();
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(done.get());
  EXPECT_FALSE(seat.Receive(5s).has_value());
  const auto stopStarted = std::chrono::steady_clock::now();
  server->Stop(2s);
  EXPECT_LT(std::chrono::steady_clock::now() - stopStarted, 1s);
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace aislewing::host
