#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/ClientLogBudget.hpp"
#include "host/TestBridge.hpp"
#include "support/ManualClock.hpp"

namespace aislewing::host::test {
namespace {

using aislewing::test::LocalAddress;
using aislewing::test::LoopbackWebSocket;

/// The bridge on a clock the test moves, its log kept in memory and in its log folder.
class ClientLogEndToEnd : public ::testing::Test {
 protected:
  ClientLogEndToEnd() {
    auto context = folder_.Context();
    context.Time = &clock_;
    program_.emplace(std::move(context));
    if (!program_->Start()) throw std::runtime_error("the bridge did not start");
    port_ = program_->Endpoints().at(0).Port;
    SettleThreads();
  }

  void PostReport(std::string_view from, const std::string& body) {
    const auto answer = aislewing::test::HttpExchange(LocalAddress{from}, port_, "POST",
                                                      "/api/benchmarks/map", {}, body);
    ASSERT_EQ(answer.Status, 200) << answer.Body;
  }

  /// Opens a seat's websocket, reads its snapshot and closes it.
  void OpenAndCloseSeat(std::string_view from) {
    LoopbackWebSocket seat(port_, "/ws", LocalAddress{from});
    ASSERT_TRUE(seat.Receive(3s).has_value());
  }

  /// Lets every line the requests caused be counted: the seats' ends are logged after they go.
  void Settle() {
    ASSERT_TRUE(Eventually([this] { return program_->Clients().SeatClientCount() == 0; }));
    SettleThreads();
  }

  /// Moves the clock past the minute and waits for the publisher's tick to sum it up.
  void EndTheMinute(std::size_t summaries) {
    clock_.Advance(ClientLogBudget::Window);
    ASSERT_TRUE(Eventually([&] { return Summaries().size() >= summaries; }));
  }

  std::vector<std::string> Summaries() const { return MessagesOf(ClientLogBudget::Category); }

  std::vector<std::string> MessagesOf(std::string_view category) const {
    std::vector<std::string> messages;
    for (const auto& entry : log_.Entries()) {
      if (entry.Category == category) messages.push_back(entry.Message);
    }
    return messages;
  }

  std::size_t Count(std::string_view start, std::string_view contains) const {
    std::size_t count = 0;
    for (const auto& entry : log_.Entries()) {
      if (entry.Message.starts_with(start) && entry.Message.find(contains) != std::string::npos) {
        ++count;
      }
    }
    return count;
  }

  std::uintmax_t LogFolderBytes() const {
    std::uintmax_t bytes = 0;
    for (const auto& file :
         std::filesystem::directory_iterator(folder_.folder.Path() / "data" / "logs")) {
      bytes += file.file_size();
    }
    return bytes;
  }

  LogCapture log_;
  aislewing::test::ManualClock clock_;
  BridgeFolder folder_;
  std::optional<Program> program_;
  std::uint16_t port_ = 0;
};

// One host floods with reports and seats, then fifty hosts together: the first lines of each
// minute are written whole, the rest summed up once the minute is over, and the log grows by the
// budgets, not by the flood.
TEST_F(ClientLogEndToEnd, AFloodOfReportsAndSeatsIsSummedUpByAddressAndInAll) {
  const auto before = LogFolderBytes();

  // One address: ten seats come and go whole (20 lines), then ten of 300 reports of about 1 KiB.
  for (int i = 0; i < 10; ++i) OpenAndCloseSeat("127.0.0.2");
  Settle();
  const std::string big = R"({"samples":")" + std::string(900, 's') + R"("})";
  for (int i = 0; i < 300; ++i) PostReport("127.0.0.2", big);
  Settle();
  EXPECT_EQ(Count("Seat client ", "connected from 127.0.0.2"), 10u);
  EXPECT_EQ(Count("Seat client ", " disconnected"), 10u);
  EXPECT_EQ(Count("Map performance check from 127.0.0.2: ", R"({"samples":")"), 10u);
  EXPECT_EQ(Summaries(), std::vector<std::string>{});
  EndTheMinute(1);
  EXPECT_EQ(Summaries(), std::vector<std::string>{
                             "290 more lines of requests and connections from 127.0.0.2 were left "
                             "out of the log in the last minute: one address has 30 lines or 32 "
                             "KiB a minute"});

  // Fifty addresses, each within its own budget (ten small reports and two seats), hold 700
  // lines: the first 300 are written, the 400 past the budget of all are summed up.
  for (int host = 10; host < 60; ++host) {
    const std::string from = "127.0.0." + std::to_string(host);
    for (int i = 0; i < 10; ++i) PostReport(from, R"({"run":)" + std::to_string(i) + "}");
  }
  for (int host = 10; host < 60; ++host) {
    const std::string from = "127.0.0." + std::to_string(host);
    OpenAndCloseSeat(from);
    OpenAndCloseSeat(from);
  }
  Settle();
  EXPECT_EQ(Count("Map performance check from 127.0.0.", R"({"run":)"), 300u);
  EXPECT_EQ(Count("Map performance check from 127.0.0.39: ", R"({"run":9})"), 1u);
  EXPECT_EQ(Count("Map performance check from 127.0.0.40: ", ""), 0u);
  EndTheMinute(2);
  EXPECT_EQ(Summaries().back(),
            "400 more lines of requests and connections from 50 addresses were left out of the "
            "log in the last minute: all clients together have 300 lines or 256 KiB a minute");

  // Unbudgeted, the 300 reports of 1 KiB alone would have grown the log by 300 KiB.
  const auto grown = LogFolderBytes() - before;
  EXPECT_LT(grown, 100u * 1024) << grown;
}

}  // namespace
}  // namespace aislewing::host::test
