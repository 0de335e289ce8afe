#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/ClientLogBudget.hpp"
#include "common/Log.hpp"
#include "support/CapturingSink.hpp"
#include "support/ManualClock.hpp"

namespace aislewing {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view SummaryCategory = ClientLogBudget::Category;

/// A budget on the manual clock whose lines and summaries go to a log of the test's own, at the
/// default level (Information).
class ClientLogBudgetTest : public testing::Test {
 protected:
  ClientLogBudget& Budget(ClientLogBudget::Limits limits) {
    budget_ = std::make_unique<ClientLogBudget>(clock_, limits,
                                                Logger(std::string(SummaryCategory), manager_));
    return *budget_;
  }

  /// The messages of the lines written for clients ("Test.Client"), in order.
  std::vector<std::string> Lines() const { return Of("Test.Client"); }
  /// The messages of the summaries, in order.
  std::vector<std::string> Summaries() const { return Of(SummaryCategory); }

  std::vector<std::string> Of(std::string_view category) const {
    return sink_->MessagesOf(category);
  }

  test::ManualClock clock_;
  LogManager manager_;
  std::shared_ptr<test::CapturingSink> sink_ = [this] {
    auto sink = std::make_shared<test::CapturingSink>();
    manager_.AddSink(sink);
    return sink;
  }();
  Logger client_{"Test.Client", manager_};
  std::unique_ptr<ClientLogBudget> budget_;
};

/// One line a client causes: its address, its text's length and how it is logged.
struct Line {
  std::string Address;
  std::size_t Length = 10;
  LogLevel Level = LogLevel::Information;
  /// The length of an exception's message given with the line; none for no exception.
  std::optional<std::size_t> ErrorLength;
};

Line From(std::string address, std::size_t length = 10, LogLevel level = LogLevel::Information,
          std::optional<std::size_t> errorLength = std::nullopt) {
  return Line{std::move(address), length, level, errorLength};
}

struct BudgetCase {
  const char* Name;
  ClientLogBudget::Limits Limits;
  std::vector<Line> Lines;
  /// Which lines are written, by index.
  std::vector<std::size_t> Written;
  /// The summaries once the minute is over.
  std::vector<std::string> Summaries;
};

ClientLogBudget::Limits Limits(std::size_t linesPerAddress, std::size_t bytesPerAddress,
                               std::size_t linesInAll, std::size_t bytesInAll) {
  return {linesPerAddress, bytesPerAddress, linesInAll, bytesInAll, 1024};
}

std::vector<Line> Repeat(std::vector<Line> lines, int times) {
  std::vector<Line> out;
  for (int i = 0; i < times; ++i) out.insert(out.end(), lines.begin(), lines.end());
  return out;
}

TEST_F(ClientLogBudgetTest, WritesLinesWithinTheBudgetsWholeAndSumsUpTheRestAfterTheMinute) {
  const Line a = From("10.0.0.7");
  const Line b = From("10.0.0.8");
  const Line c = From("fd00::c");
  const std::vector<BudgetCase> cases = {
      {"lines of one address",
       Limits(3, 1 << 20, 100, 1 << 20),
       Repeat({a}, 5),
       {0, 1, 2},
       {"2 more lines of requests and connections from 10.0.0.7 were left out of the log in the "
        "last minute: one address has 3 lines or 1024 KiB a minute"}},
      // 0 + 600 and 600 + 600 are below 1 KiB; the line that took it past is the last written.
      {"bytes of one address",
       Limits(100, 1024, 100, 1 << 20),
       Repeat({From("10.0.0.7", 600)}, 3),
       {0, 1},
       {"1 more line of requests and connections from 10.0.0.7 was left out of the log in the "
        "last minute: one address has 100 lines or 1 KiB a minute"}},
      {"an exception's text weighs",
       Limits(100, 1024, 100, 1 << 20),
       Repeat({From("10.0.0.7", 10, LogLevel::Error, 1100)}, 2),
       {0},
       {"1 more line of requests and connections from 10.0.0.7 was left out of the log in the "
        "last minute: one address has 100 lines or 1 KiB a minute"}},
      {"each address its own",
       Limits(2, 1 << 20, 100, 1 << 20),
       Repeat({a, b}, 2),
       {0, 1, 2, 3},
       {}},
      // Each address is counted once, however many of its lines are left out.
      {"all clients together",
       Limits(3, 1 << 20, 3, 1 << 20),
       Repeat({a, b, c}, 3),
       {0, 1, 2},
       {"6 more lines of requests and connections from 3 addresses were left out of the log in "
        "the last minute: all clients together have 3 lines or 1024 KiB a minute"}},
      {"all clients' bytes",
       Limits(3, 1 << 20, 100, 2048),
       Repeat({From("10.0.0.7", 1500), From("fd00::c", 1500)}, 2),
       {0, 1},
       {"2 more lines of requests and connections from 2 addresses were left out of the log in "
        "the last minute: all clients together have 100 lines or 2 KiB a minute"}},
      // A line past both budgets counts on its address only.
      {"past both budgets",
       Limits(2, 1 << 20, 2, 1 << 20),
       Repeat({a, a, a, b}, 1),
       {0, 1},
       {"1 more line of requests and connections from 10.0.0.7 was left out of the log in the "
        "last minute: one address has 2 lines or 1024 KiB a minute",
        "1 more line of requests and connections from 1 address was left out of the log in the "
        "last minute: all clients together have 2 lines or 1024 KiB a minute"}},
      // This PC's lines come under its own address's budget alone: they take nothing of the
      // budget of all, and the local network's spending it leaves them out of nothing.
      {"this PC's own",
       Limits(2, 1 << 20, 2, 1 << 20),
       {From("127.0.0.1"), a, From("::1"), b, From("127.0.0.1"), From("127.0.0.1"), c},
       {0, 1, 2, 3, 4},
       {"1 more line of requests and connections from 127.0.0.1 was left out of the log in the "
        "last minute: one address has 2 lines or 1024 KiB a minute",
        "1 more line of requests and connections from 1 address was left out of the log in the "
        "last minute: all clients together have 2 lines or 1024 KiB a minute"}},
      // A level the log leaves out costs nothing.
      {"a level not written",
       Limits(2, 1 << 20, 100, 1 << 20),
       {From("10.0.0.7", 10, LogLevel::Debug), From("10.0.0.7", 10, LogLevel::Debug), a, a},
       {2, 3},
       {}},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.Name);
    sink_ = std::make_shared<test::CapturingSink>();
    manager_.AddSink(sink_);
    auto& budget = Budget(item.Limits);
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < item.Lines.size(); ++i) {
      const Line& line = item.Lines[i];
      const std::string text = std::to_string(i) + ":" + std::string(line.Length, 'x');
      if (line.ErrorLength) {
        budget.Log(line.Address, client_, line.Level,
                   std::runtime_error(std::string(*line.ErrorLength, 'e')), "{Text}", text);
      } else {
        budget.Log(line.Address, client_, line.Level, "{Text}", text);
      }
      if (std::find(item.Written.begin(), item.Written.end(), i) != item.Written.end()) {
        expected.push_back(text);
      }
    }
    EXPECT_EQ(Lines(), expected);
    EXPECT_EQ(Summaries(), std::vector<std::string>{});
    clock_.Advance(1min);
    budget.Tick();
    EXPECT_EQ(Summaries(), item.Summaries);
    manager_.RemoveSink(sink_);
  }
}

TEST_F(ClientLogBudgetTest, WrittenLinesKeepTheirCategoryLevelAndException) {
  auto& budget = Budget({});
  budget.Log("10.0.0.7", client_, LogLevel::Warning, std::runtime_error("broken\npipe"),
             "Seat client {Id} message failed", "c1");
  const auto entries = sink_->Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Category, "Test.Client");
  EXPECT_EQ(entries[0].Level, LogLevel::Warning);
  EXPECT_EQ(entries[0].Message, "Seat client c1 message failed");
  EXPECT_EQ(entries[0].ExceptionText, "std::runtime_error: broken\\npipe");
}

// A minute's summary comes once, when the minute is over: by the next line of any client, or by
// the tick when the flood has simply stopped; then the budget is whole again.
TEST_F(ClientLogBudgetTest, SumsUpAMinuteOnceWhenItIsOverAndStartsAfresh) {
  auto& budget = Budget(Limits(2, 1 << 20, 100, 1 << 20));
  const std::string summary =
      "3 more lines of requests and connections from 10.0.0.7 were left out of the log in the "
      "last minute: one address has 2 lines or 1024 KiB a minute";
  for (int i = 0; i < 5; ++i) budget.Log("10.0.0.7", client_, LogLevel::Information, "report");
  clock_.Advance(59s);
  budget.Tick();
  EXPECT_EQ(Summaries(), std::vector<std::string>{});

  clock_.Advance(1s);
  budget.Tick();
  budget.Tick();
  EXPECT_EQ(Summaries(), std::vector<std::string>{summary});
  budget.Log("10.0.0.7", client_, LogLevel::Information, "report");
  EXPECT_EQ(Lines().size(), 3u);

  // The next minute's flood, summed up by a line of another client after it.
  for (int i = 0; i < 4; ++i) budget.Log("10.0.0.7", client_, LogLevel::Information, "report");
  clock_.Advance(1min);
  budget.Log("10.0.0.9", client_, LogLevel::Information, "Seat client connected");
  EXPECT_EQ(Summaries(), (std::vector<std::string>{summary, summary}));
  EXPECT_EQ(Lines().size(), 5u);

  // Minutes are counted from the budget's making, not from an address's first line.
  clock_.Advance(30s);
  for (int i = 0; i < 3; ++i) budget.Log("10.0.0.7", client_, LogLevel::Information, "report");
  clock_.Advance(30s);
  budget.Tick();
  ASSERT_EQ(Summaries().size(), 3u);
  EXPECT_EQ(Summaries().back(),
            "1 more line of requests and connections from 10.0.0.7 was left out of the log in the "
            "last minute: one address has 2 lines or 1024 KiB a minute");

  // What the minute holds at the bridge's stop is written then.
  for (int i = 0; i < 3; ++i) budget.Log("10.0.0.7", client_, LogLevel::Information, "report");
  budget.WriteLeftOut();
  budget.WriteLeftOut();
  EXPECT_EQ(Summaries().size(), 4u);
  EXPECT_EQ(budget.Addresses(), 0u);
}

// A host of endless addresses fills the table to its bound, never past it; an address that has
// to go takes its count with it into a summary at once, so no count is lost.
TEST_F(ClientLogBudgetTest, TheTableOfAddressesIsBoundedAndAnAddressThatGoesIsSummedUp) {
  ClientLogBudget::Limits limits = Limits(1, 1 << 20, 1000, 1 << 20);
  limits.Addresses = 4;
  auto& budget = Budget(limits);
  std::size_t most = 0;
  for (int i = 0; i < 40; ++i) {
    const std::string address = "fd00::" + std::to_string(i);
    budget.Log(address, client_, LogLevel::Information, "Seat client connected");
    budget.Log(address, client_, LogLevel::Information, "Seat client disconnected");
    most = std::max(most, budget.Addresses());
  }
  EXPECT_EQ(most, 4u);
  EXPECT_EQ(Lines().size(), 40u);
  // The first 36 went as others came; the last 4 are summed up with the minute.
  ASSERT_EQ(Summaries().size(), 36u);
  EXPECT_EQ(Summaries().front(),
            "1 more line of requests and connections from fd00::0 was left out of the log in the "
            "last minute: one address has 1 lines or 1024 KiB a minute");
  clock_.Advance(1min);
  budget.Tick();
  EXPECT_EQ(Summaries().size(), 40u);
  EXPECT_EQ(budget.Addresses(), 0u);
}

// Lines from several threads at once: every line is either written or counted, and no address
// and no minute gets more than its budget.
TEST_F(ClientLogBudgetTest, LinesFromManyThreadsAreWrittenOrCountedWithinTheBudgets) {
  auto& budget = Budget(Limits(5, 1 << 20, 30, 1 << 20));
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&budget, this, t] {
      for (int i = 0; i < 500; ++i) {
        budget.Log("10.0.0." + std::to_string((t + i) % 12), client_, LogLevel::Information,
                   "line");
      }
    });
  }
  threads.clear();
  budget.WriteLeftOut();
  std::uint64_t leftOut = 0;
  for (const auto& summary : Summaries()) leftOut += std::stoull(summary);
  EXPECT_EQ(Lines().size(), 30u);
  EXPECT_EQ(Lines().size() + leftOut, 2000u);
}

}  // namespace
}  // namespace aislewing
