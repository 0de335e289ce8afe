// Broadcast of one 2 KB "pos" message to 1000 in-memory seat connections, side by side with
// encoding the message separately for each connection (goal: ratio at most 0.05). Prints the
// ratio and the cost per delivered message after the table.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "BenchSupport.hpp"
#include "common/Clock.hpp"
#include "hub/ClientHub.hpp"
#include "hub/PositionBody.hpp"
#include "hub/RoutePoint.hpp"

namespace aislewing::bench {

// Measures what it costs to hand one encoded position message to many seats, against encoding it
// again for each seat. A single fixture holds the hub, the in-memory sockets registered with it
// and the message body, and both benchmarks use it, so they work on the same data. One benchmark
// goes through the hub's broadcast; the other encodes in a loop and passes each result straight to
// a socket. The main function builds the fixture by printing the message size, then registers,
// runs and compares the two.
constexpr int Connections = 1000;

/// A seat that takes every message at once, as a fast peer on loopback would.
class CountingSocket final : public hub::WebSocket {
 public:
  // Completes inside the call: the sender's done handler runs before AsyncSend returns, so no send
  // stays pending here.
  void AsyncSend(std::shared_ptr<const std::string> message, Done done) override {
    bytes += message->size();
    done(true);
  }
  void AsyncClose(std::uint16_t, std::string, Done done) override { done(true); }
  void AsyncReceive(std::size_t, ReceiveDone done) override { receive = std::move(done); }
  void Abort() override {
    // The handler is taken out before it is called, so a second Abort finds nothing to call, and a
    // receive started from within the handler is not overwritten.
    if (auto pending = std::exchange(receive, {})) pending(hub::Received{});
  }

  std::size_t bytes = 0;
  ReceiveDone receive;
};

/// A position with a short trail of recent points, about 2 KB as the seats receive it.
struct TrailPosition {
  hub::PositionBody Position;
  std::vector<hub::RoutePoint> Trail;
};
AISLEWING_WIRE_RECORD(TrailPosition, Position, Trail)

TrailPosition MakeBody() {
  TrailPosition body;
  // The clock is read once, when the body is made, so each iteration encodes the same values.
  body.Position = hub::PositionBody{SystemClock::Instance().UtcNow(),
                                    52.308056,
                                    4.764167,
                                    35012.5,
                                    271.53,
                                    270.25,
                                    460.1,
                                    -120.5,
                                    false,
                                    false,
                                    1};
  for (int i = 0; i < 34; ++i) {
    body.Trail.push_back(hub::RoutePoint{"WP" + std::to_string(i), 52.308056 - i * 0.1234567,
                                         4.764167 + i * 0.0987654});
  }
  return body;
}

struct HubFixture {
  HubFixture() : hub(hub::ClientHub::Create(SystemClock::Instance())) {
    for (int i = 0; i < Connections; ++i) {
      auto socket = std::make_shared<CountingSocket>();
      hub->RunSeatClient(socket, "bench", "bench", nullptr);
      sockets.push_back(std::move(socket));
    }
  }
  std::shared_ptr<hub::ClientHub> hub;
  std::vector<std::shared_ptr<CountingSocket>> sockets;
  TrailPosition body = MakeBody();
};

HubFixture& SharedHub() {
  // Built on the first call, which main makes before any timing starts; registering the
  // connections therefore never counts in a result.
  static HubFixture fixture;
  return fixture;
}

void BroadcastOnce(benchmark::State& state) {
  auto& fixture = SharedHub();
  for (auto _ : state) {
    fixture.hub->Broadcast(fixture.hub->Encode("pos", fixture.body), false);
  }
  // One iteration delivers to each connection, so 10 iterations count as 10,000 items and the
  // items rate means deliveries per second.
  state.SetItemsProcessed(state.iterations() * Connections);
}

void EncodeEach(benchmark::State& state) {
  auto& fixture = SharedHub();
  for (auto _ : state) {
    for (const auto& socket : fixture.sockets) {
      socket->AsyncSend(fixture.hub->Encode("pos", fixture.body), [](bool) {});
    }
  }
  state.SetItemsProcessed(state.iterations() * Connections);
}

}  // namespace aislewing::bench

int main(int argc, char** argv) {
  using namespace aislewing::bench;
  std::printf("pos message: %zu bytes, %d connections\n",
              SharedHub().hub->Encode("pos", SharedHub().body)->size(), Connections);
  for (auto* benchmark : {
           benchmark::RegisterBenchmark("broadcast/encode_once", BroadcastOnce),
           benchmark::RegisterBenchmark("broadcast/encode_each", EncodeEach),
       }) {
    benchmark->Repetitions(7)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);
  }
  benchmark::Initialize(&argc, argv);
  ResultReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double once = reporter.Seconds("broadcast/encode_once");
  const double each = reporter.Seconds("broadcast/encode_each");
  std::printf("broadcast ratio (encode once / encode per connection): %.3f\n",
              reporter.Ratio("broadcast/encode_once", "broadcast/encode_each"));
  // Seconds per iteration become nanoseconds per delivery: 0.00025 s * 1e9 / 1000 connections =
  // 250 ns.
  std::printf("cost per delivered message: %.1f ns (encode once), %.1f ns (encode each)\n",
              once * 1e9 / Connections, each * 1e9 / Connections);
  benchmark::Shutdown();
  return 0;
}
