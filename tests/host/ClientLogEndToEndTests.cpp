#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/ClientLogBudget.hpp"
#include "common/FailureLogBudget.hpp"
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

  /// Moves the clock past the minute and waits for the publisher's tick to sum it up: until
  /// there are `summaries` of the clients' lines and `failures` of the failures.
  void EndTheMinute(std::size_t summaries, std::size_t failures = 0) {
    clock_.Advance(ClientLogBudget::Window);
    ASSERT_TRUE(Eventually(
        [&] { return Summaries().size() >= summaries && FailureSummaries().size() >= failures; }));
  }

  std::vector<std::string> Summaries() const { return MessagesOf(ClientLogBudget::Category); }
  std::vector<std::string> FailureSummaries() const {
    return MessagesOf(FailureLogBudget::Category);
  }

  /// The sync spike's reports go to a file whose place a folder takes: the route's handler
  /// throws, a failure of the bridge's own code that each such request meets.
  void BreakTheSyncReports() {
    std::filesystem::create_directories(folder_.folder.Path() / "data" / "spikes" /
                                        "sync-results.jsonl");
  }
  void PostFailing(std::string_view from) {
    const auto answer = aislewing::test::HttpExchange(LocalAddress{from}, port_, "POST",
                                                      "/api/spikes/sync", {}, R"({"run":1})");
    ASSERT_EQ(answer.Status, 500) << answer.Body;
  }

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

  std::vector<LogEntry> EntriesStarting(std::string_view start) const {
    std::vector<LogEntry> entries;
    for (const auto& entry : log_.Entries()) {
      if (entry.Message.starts_with(start)) entries.push_back(entry);
    }
    return entries;
  }

  /// The lines of the log folder's files that hold `text`.
  std::size_t LinesInLogFolder(std::string_view text) const {
    std::size_t lines = 0;
    for (const auto& file :
         std::filesystem::directory_iterator(folder_.folder.Path() / "data" / "logs")) {
      std::ifstream in(file.path(), std::ios::binary);
      for (std::string line; std::getline(in, line);) {
        lines += line.find(text) != std::string::npos ? 1 : 0;
      }
    }
    return lines;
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

/// Lets the process's log write debug lines while it lives.
class DebugLines {
 public:
  DebugLines() { LogManager::Instance().SetMinimumLevel(LogLevel::Debug); }
  ~DebugLines() { LogManager::Instance().SetMinimumLevel(before_); }
  DebugLines(const DebugLines&) = delete;
  DebugLines& operator=(const DebugLines&) = delete;

 private:
  const LogLevel before_ = LogManager::Instance().MinimumLevel();
};

// Once fifty addresses have spent the budget of all clients, a failure of the bridge's own code
// is still written whole, with its exception's text and its client's address, once a minute for
// its route and kind, the rest of them summed up; and this PC's lines still have its own
// address's budget.
TEST_F(ClientLogEndToEnd, TheBridgesOwnFailuresAndThisPcsLinesAreWrittenWholeAfterAFlood) {
  BreakTheSyncReports();
  // 350 lines: the first 300 are written, the 50 past the budget of all are only counted.
  for (int host = 10; host < 60; ++host) {
    const std::string from = "127.0.0." + std::to_string(host);
    for (int i = 0; i < 7; ++i) PostReport(from, R"({"run":)" + std::to_string(i) + "}");
  }
  PostFailing("127.0.0.20");
  PostFailing("127.0.0.21");
  {
    // This PC's command, refused by the binder, which says why at debug level.
    const DebugLines debug;
    const auto refused =
        aislewing::test::HttpExchange(LocalAddress{"127.0.0.1"}, port_, "POST", "/api/admin/source",
                                      {{"Content-Type", "application/json"}}, "{");
    EXPECT_EQ(refused.Status, 400);
  }
  Settle();
  EXPECT_EQ(Count("Map performance check from 127.0.0.", R"({"run":)"), 300u);

  const auto failures = EntriesStarting("Request POST /api/spikes/sync");
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].Message, "Request POST /api/spikes/sync from 127.0.0.20 failed");
  EXPECT_EQ(failures[0].Level, LogLevel::Error);
  EXPECT_TRUE(failures[0].ExceptionText.value_or("").starts_with("std::system_error: opening "))
      << failures[0].ExceptionText.value_or("(none)");
  EXPECT_TRUE(
      failures[0].ExceptionText.value_or("").ends_with("sync-results.jsonl: Is a directory"))
      << failures[0].ExceptionText.value_or("(none)");
  EXPECT_EQ(
      Count(R"(Failed to read parameter "SourceRequest req" from the request body as JSON.)", ""),
      1u);

  EndTheMinute(1, 1);
  EXPECT_EQ(Summaries(), std::vector<std::string>{
                             "50 more lines of requests and connections from 8 addresses were left "
                             "out of the log in the last minute: all clients together have 300 "
                             "lines or 256 KiB a minute"});
  EXPECT_EQ(FailureSummaries(),
            std::vector<std::string>{"1 more failure of POST /api/spikes/sync was left out of the "
                                     "log in the last minute: a route has one failure of each kind "
                                     "written a minute"});
}

// Ten minutes of requests from 300 addresses, a failing route among them: each minute their
// 300 reports spend the budget of all clients before the route fails from 30 of them, yet every
// minute's log holds the failure's text, and the log grows by the budgets, not by the requests.
TEST_F(ClientLogEndToEnd, TenMinutesFrom300AddressesKeepTheFailureEachMinuteWithinAMegabyte) {
  BreakTheSyncReports();
  const auto before = LogFolderBytes();
  std::vector<std::string> from;
  for (int host = 0; host < 300; ++host) {
    from.push_back("127.0." + std::to_string(1 + host / 200) + "." +
                   std::to_string(10 + host % 200));
  }
  const std::string report = R"({"samples":")" + std::string(100, 's') + R"("})";
  for (std::size_t minute = 0; minute < 10; ++minute) {
    SCOPED_TRACE(minute);
    for (const auto& address : from) PostReport(address, report);
    for (std::size_t host = 0; host < from.size(); host += 10) PostFailing(from[host]);
    Settle();
    ASSERT_EQ(LinesInLogFolder("sync-results.jsonl: Is a directory"), minute + 1);
    ASSERT_NO_FATAL_FAILURE(EndTheMinute(0, minute + 1));
    EXPECT_EQ(FailureSummaries().back(),
              "29 more failures of POST /api/spikes/sync were left out of the log in the last "
              "minute: a route has one failure of each kind written a minute");
  }
  const auto grown = LogFolderBytes() - before;
  EXPECT_LE(grown, 1'000'000u) << grown;
}

}  // namespace
}  // namespace aislewing::host::test
