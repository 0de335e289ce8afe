#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <latch>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/FailureLogBudget.hpp"
#include "common/Log.hpp"
#include "support/CapturingSink.hpp"
#include "support/ManualClock.hpp"
#include "support/TestSeed.hpp"

namespace aislewing {
namespace {

using namespace std::chrono_literals;

/// A budget on the manual clock whose failures and summaries go to a log of the test's own.
class FailureLogBudgetTest : public testing::Test {
 protected:
  FailureLogBudget& Budget(FailureLogBudget::Limits limits) {
    budget_ = std::make_unique<FailureLogBudget>(
        clock_, limits, Logger(std::string(FailureLogBudget::Category), manager_));
    return *budget_;
  }

  /// The messages of the failures written ("Test.Host"), in order.
  std::vector<std::string> Lines() const { return Of("Test.Host"); }
  /// The messages of the summaries, in order.
  std::vector<std::string> Summaries() const { return Of(FailureLogBudget::Category); }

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
  Logger host_{"Test.Host", manager_};
  std::unique_ptr<FailureLogBudget> budget_;
};

std::string Repeat(std::string_view text, std::size_t times) {
  std::string repeated;
  for (std::size_t i = 0; i < times; ++i) repeated += text;
  return repeated;
}

/// The kinds of failure the tests make: two exceptions, and two failures without one.
enum class FailureKind { Runtime, Logic, NoAnswer, Unknown };

/// Logs one failure of `route` of `kind`; its message names both, and `index` when given.
void LogFailure(FailureLogBudget& budget, const Logger& log, const std::string& route,
                FailureKind kind, const std::string& index = "") {
  const std::string tail = index.empty() ? "" : " " + index;
  switch (kind) {
    case FailureKind::Runtime:
      return budget.Log(route, log, std::runtime_error("broken"), "{Route} runtime{Tail}", route,
                        tail);
    case FailureKind::Logic:
      return budget.Log(route, log, std::logic_error("wrong"), "{Route} logic{Tail}", route, tail);
    case FailureKind::NoAnswer:
      return budget.Log(route, "no answer", log, "{Route} no answer{Tail}", route, tail);
    case FailureKind::Unknown:
      return budget.Log(route, "unknown exception", log, "{Route} unknown{Tail}", route, tail);
  }
}

struct FailureCase {
  const char* Name;
  std::size_t Kinds;
  std::vector<std::pair<std::string, FailureKind>> Failures;
  /// Which failures are written, by index.
  std::vector<std::size_t> Written;
  /// The summaries once the minute is over.
  std::vector<std::string> Summaries;
};

TEST_F(FailureLogBudgetTest, WritesTheFirstFailureOfEachRouteAndKindAMinuteAndSumsUpTheRest) {
  const std::string a = "POST /api/a";
  const std::string b = "GET /api/b/{id}";
  const std::string c = "Source switch";
  const std::vector<FailureCase> cases = {
      {"each route and kind once",
       256,
       {{a, FailureKind::Runtime},
        {a, FailureKind::Runtime},
        {a, FailureKind::Logic},
        {b, FailureKind::Runtime},
        {a, FailureKind::NoAnswer},
        {a, FailureKind::NoAnswer},
        {c, FailureKind::Unknown},
        {b, FailureKind::Runtime},
        {a, FailureKind::Runtime}},
       {0, 2, 3, 4, 6},
       {"3 more failures of POST /api/a were left out of the log in the last minute: a route has "
        "one failure of each kind written a minute",
        "1 more failure of GET /api/b/{id} was left out of the log in the last minute: a route has "
        "one failure of each kind written a minute"}},
      // Past the bound a route and kind the table does not hold counts as another route's, and
      // one it holds on its route still.
      {"the table's bound and the other routes",
       2,
       {{a, FailureKind::Runtime},
        {b, FailureKind::Runtime},
        {c, FailureKind::Runtime},
        {a, FailureKind::Logic},
        {a, FailureKind::Runtime},
        {c, FailureKind::Runtime}},
       {0, 1},
       {"1 more failure of POST /api/a was left out of the log in the last minute: a route has one "
        "failure of each kind written a minute",
        "3 more failures of other routes were left out of the log in the last minute: 2 routes and "
        "kinds of failure are written a minute"}},
      {"a route's text escaped",
       1,
       {{"GET /a\nb", FailureKind::Runtime},
        {"GET /a\nb", FailureKind::Runtime},
        {a, FailureKind::Runtime}},
       {0},
       {"1 more failure of GET /a\\nb was left out of the log in the last minute: a route has one "
        "failure of each kind written a minute",
        "1 more failure of other routes was left out of the log in the last minute: 1 routes and "
        "kinds of failure are written a minute"}},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.Name);
    sink_ = std::make_shared<test::CapturingSink>();
    manager_.AddSink(sink_);
    auto& budget = Budget({item.Kinds});
    for (std::size_t i = 0; i < item.Failures.size(); ++i) {
      const auto& [route, kind] = item.Failures[i];
      LogFailure(budget, host_, route, kind, std::to_string(i));
    }
    // Each line written ends in its failure's index.
    const auto lines = Lines();
    ASSERT_EQ(lines.size(), item.Written.size());
    for (std::size_t j = 0; j < lines.size(); ++j) {
      EXPECT_TRUE(lines[j].ends_with(" " + std::to_string(item.Written[j]))) << lines[j];
    }
    EXPECT_LE(budget.Kinds(), item.Kinds);
    EXPECT_EQ(Summaries(), std::vector<std::string>{});
    clock_.Advance(1min);
    budget.Tick();
    EXPECT_EQ(Summaries(), item.Summaries);
    EXPECT_EQ(budget.Kinds(), 0u);
    manager_.RemoveSink(sink_);
  }
}

TEST_F(FailureLogBudgetTest, AWrittenFailureIsAnErrorWithItsExceptionsTextInItsOwnCategory) {
  auto& budget = Budget({});
  budget.Log("POST /api/spikes/sync", host_, std::runtime_error("opening x: Is a\ndirectory"),
             "Request {Method} {Path} from {Address} failed", "POST", "/api/spikes/sync",
             "10.0.0.7");
  budget.Log("Source switch", "no answer", host_, "{What} for {Address} failed", "Source switch",
             "10.0.0.8");
  const auto entries = sink_->Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].Category, "Test.Host");
  EXPECT_EQ(entries[0].Level, LogLevel::Error);
  EXPECT_EQ(entries[0].Message, "Request POST /api/spikes/sync from 10.0.0.7 failed");
  EXPECT_EQ(entries[0].ExceptionText, "std::runtime_error: opening x: Is a\\ndirectory");
  EXPECT_EQ(entries[1].Level, LogLevel::Error);
  EXPECT_EQ(entries[1].Message, "Source switch for 10.0.0.8 failed");
  EXPECT_EQ(entries[1].ExceptionText, std::nullopt);

  // A log that writes no errors neither writes nor counts.
  manager_.SetMinimumLevel(LogLevel::Critical);
  budget.Log("GET /x", host_, std::runtime_error("quiet"), "quiet");
  manager_.SetMinimumLevel(LogLevel::Information);
  budget.Log("GET /x", host_, std::runtime_error("heard"), "heard");
  EXPECT_EQ(Lines().back(), "heard");
}

// A line copies at most ValueBytes of each text argument (a path, a command's description with a
// client's language) and MessageBytes of its exception's message, each cut saying how long it was,
// so that what a client sends bounds no line's size; what fits is written whole.
TEST_F(FailureLogBudgetTest, AWrittenLineCopiesABoundOfEachTextAndOfTheExceptionsMessage) {
  const std::string longPath = "/api/pois/" + std::string(29'990, 'p');
  const std::string longLanguage = "POI detail 42 (" + std::string(29'984, 'l') + ")";
  // Two-byte characters whose cut falls inside one at either bound: the cut keeps it out.
  const std::string wideLanguage = "POI detail 42 (" + Repeat("\xC3\xA9", 14'992) + ")";
  const std::string longMessage = "opening " + std::string(29'992, 'm');
  const std::string cutMark = "\u2026(30000 bytes)";
  struct Case {
    const char* Name;
    std::string Argument;
    std::string Message;
    std::string Line;
    std::string ExceptionText;
  };
  const Case cases[] = {
      {"a path and a message that fit", "/api/pois/42", "opening x: Is a directory",
       "Request /api/pois/42 from 10.0.0.7 failed",
       "std::runtime_error: opening x: Is a directory"},
      {"a path and a message of 30,000 bytes", longPath, longMessage,
       "Request " + longPath.substr(0, 256) + cutMark + " from 10.0.0.7 failed",
       "std::runtime_error: " + longMessage.substr(0, 1024) + cutMark},
      {"a language of 30,000 bytes", longLanguage, "broken",
       "Request " + longLanguage.substr(0, 256) + cutMark + " from 10.0.0.7 failed",
       "std::runtime_error: broken"},
      {"a language of 30,000 bytes in two-byte characters", wideLanguage,
       "opening " + Repeat("\xC3\xA9", 14'996),
       "Request " + wideLanguage.substr(0, 255) + cutMark + " from 10.0.0.7 failed",
       "std::runtime_error: opening " + Repeat("\xC3\xA9", 508) + "\u2026(30000 bytes)"},
  };
  static_assert(FailureLogBudget::ValueBytes == 256 && FailureLogBudget::MessageBytes == 1024);
  auto& budget = Budget({});
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& item = cases[i];
    SCOPED_TRACE(item.Name);
    budget.Log("GET /api/pois/{id} " + std::to_string(i), host_, std::runtime_error(item.Message),
               "Request {Path} from {Address} failed", item.Argument, std::string("10.0.0.7"));
    const auto entries = sink_->Entries();
    ASSERT_EQ(entries.size(), i + 1);
    EXPECT_EQ(entries.back().Message, item.Line);
    EXPECT_EQ(entries.back().ExceptionText, item.ExceptionText);
  }
  // The same without an exception, and a text given as a pointer.
  budget.Log("POI detail", "no answer", host_, "{What} for {Address} failed", longLanguage.c_str(),
             "10.0.0.7");
  EXPECT_EQ(Lines().back(), longLanguage.substr(0, 256) + cutMark + " for 10.0.0.7 failed");
}

// A minute's summary comes once, when the minute is over: by the next failure or by the tick;
// then each route and kind is written whole again.
TEST_F(FailureLogBudgetTest, SumsUpAMinuteOnceWhenItIsOverAndWritesEachKindAgainAfterIt) {
  auto& budget = Budget({});
  const std::string summary =
      "2 more failures of POST /api/a were left out of the log in the last minute: a route has "
      "one failure of each kind written a minute";
  for (int i = 0; i < 3; ++i) LogFailure(budget, host_, "POST /api/a", FailureKind::Runtime);
  clock_.Advance(59s);
  budget.Tick();
  EXPECT_EQ(Summaries(), std::vector<std::string>{});
  clock_.Advance(1s);
  budget.Tick();
  budget.Tick();
  EXPECT_EQ(Summaries(), std::vector<std::string>{summary});
  EXPECT_EQ(Lines().size(), 1u);

  // The next minute's first failure is written whole; the minute after sums it up by a failure.
  for (int i = 0; i < 3; ++i) LogFailure(budget, host_, "POST /api/a", FailureKind::Runtime);
  EXPECT_EQ(Lines().size(), 2u);
  clock_.Advance(1min);
  LogFailure(budget, host_, "GET /api/b", FailureKind::Logic);
  EXPECT_EQ(Summaries(), (std::vector<std::string>{summary, summary}));
  EXPECT_EQ(Lines().size(), 3u);

  // Minutes are counted from the budget's making.
  clock_.Advance(30s);
  LogFailure(budget, host_, "GET /api/b", FailureKind::Logic);
  clock_.Advance(30s);
  budget.Tick();
  ASSERT_EQ(Summaries().size(), 3u);
  EXPECT_EQ(Summaries().back(),
            "1 more failure of GET /api/b was left out of the log in the last minute: a route has "
            "one failure of each kind written a minute");

  // What the minute holds at the bridge's stop is written then.
  for (int i = 0; i < 2; ++i) LogFailure(budget, host_, "GET /api/b", FailureKind::Logic);
  budget.WriteLeftOut();
  budget.WriteLeftOut();
  EXPECT_EQ(Summaries().size(), 4u);
  EXPECT_EQ(budget.Kinds(), 0u);
}

// Failures from several threads at once, minute after minute, of routes and kinds drawn at
// random: each is written or counted as the rule says. Of each route and kind the first is
// written while the table has room, and only once a minute; the rest of a route and kind the
// table holds count on its route, the rest on the other routes; and nothing goes to the other
// routes while the table still has room.
TEST_F(FailureLogBudgetTest, FailuresFromManyThreadsAreWrittenOnceAMinuteOrCountedByTheRule) {
  std::mt19937 random(test::TestSeed("FailureLogBudgetTest.FailuresFromManyThreads"));
  constexpr std::size_t Bound = 8;
  auto& budget = Budget({Bound});
  const std::array<const char*, 4> kindNames = {"runtime", "logic", "no answer", "unknown"};
  for (int minute = 0; minute < 20; ++minute) {
    SCOPED_TRACE(minute);
    const int routes = std::uniform_int_distribution(1, 6)(random);
    const int kinds = std::uniform_int_distribution(1, 4)(random);
    // Each thread's failures, drawn before it starts: route and kind by number.
    std::vector<std::vector<std::pair<int, int>>> plans(4);
    for (auto& plan : plans) {
      for (int i = std::uniform_int_distribution(0, 300)(random); i > 0; --i) {
        plan.emplace_back(std::uniform_int_distribution(0, routes - 1)(random),
                          std::uniform_int_distribution(0, kinds - 1)(random));
      }
    }
    const std::size_t linesBefore = Lines().size();
    const std::size_t summariesBefore = Summaries().size();
    {
      // The threads begin together, so that their failures meet.
      std::latch start(static_cast<std::ptrdiff_t>(plans.size()));
      std::vector<std::jthread> threads;
      for (const auto& plan : plans) {
        threads.emplace_back([&, plan] {
          start.arrive_and_wait();
          for (const auto& [route, kind] : plan) {
            LogFailure(budget, host_, "GET /r" + std::to_string(route),
                       static_cast<FailureKind>(kind));
            budget.Tick();
          }
        });
      }
    }
    clock_.Advance(1min);
    budget.Tick();

    // What was written this minute: route and kind of each line.
    std::set<std::pair<std::string, std::string>> written;
    const auto lines = Lines();
    for (std::size_t i = linesBefore; i < lines.size(); ++i) {
      const auto space = lines[i].find(' ', 4);
      EXPECT_TRUE(written.emplace(lines[i].substr(0, space), lines[i].substr(space + 1)).second)
          << "written twice: " << lines[i];
    }
    std::set<std::pair<std::string, std::string>> failed;
    std::map<std::string, std::uint64_t> onRoute;
    std::uint64_t others = 0;
    for (const auto& plan : plans) {
      for (const auto& [route, kind] : plan) {
        const std::pair pair("GET /r" + std::to_string(route), std::string(kindNames[kind]));
        failed.insert(pair);
        if (written.contains(pair)) {
          ++onRoute[pair.first];
        } else {
          ++others;
        }
      }
    }
    EXPECT_LE(written.size(), Bound);
    // Liveness: the table turns nobody away while it has room.
    EXPECT_EQ(written.size(), std::min(failed.size(), Bound));
    std::vector<std::string> expected;
    for (auto& [route, count] : onRoute) {
      std::uint64_t writtenOfRoute = 0;
      for (const auto& pair : written) writtenOfRoute += pair.first == route ? 1 : 0;
      count -= writtenOfRoute;
      if (count == 0) continue;
      expected.push_back(std::to_string(count) +
                         (count == 1 ? " more failure of " : " more failures of ") + route +
                         (count == 1 ? " was" : " were") +
                         " left out of the log in the last minute: a route has one failure of "
                         "each kind written a minute");
    }
    if (others > 0) {
      expected.push_back(std::to_string(others) +
                         (others == 1 ? " more failure of other routes was"
                                      : " more failures of other routes were") +
                         " left out of the log in the last minute: 8 routes and kinds of failure "
                         "are written a minute");
    }
    auto summaries = Summaries();
    summaries.erase(summaries.begin(),
                    summaries.begin() + static_cast<std::ptrdiff_t>(summariesBefore));
    // The summaries come in the order the routes first failed, which the threads decide.
    std::sort(summaries.begin(), summaries.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(summaries, expected);
  }
}

}  // namespace
}  // namespace aislewing
