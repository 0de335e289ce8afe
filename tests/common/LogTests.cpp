/*
 * Follows log calls from a Logger through its LogManager to a sink and checks what arrives: the
 * rendered template, escaped arguments, level, time and exception text. Tests on the LogTest
 * fixture log through one Logger and read the entries back from a CapturingSink, with a
 * ManualClock supplying the time. EscapeLogValue and the level words are tested as plain
 * functions, and RepeatedWarning gets a manager, sink and clock of its own because its result
 * depends on how far the test advances time.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/Log.hpp"
#include "common/RepeatedWarning.hpp"
#include "common/Text.hpp"
#include "support/CapturingSink.hpp"
#include "support/ManualClock.hpp"

namespace aislewing {
namespace {

using test::CapturingSink;

// Stands for a user type that can be printed through its stream operator. The text is escaped
// after the operator has run, so a line feed in Name shows up as \n in the message.
struct Waypoint {
  std::string Name;
  friend std::ostream& operator<<(std::ostream& os, const Waypoint& w) {
    return os << "Waypoint { Name = " << w.Name << " }";
  }
};

// Has no stream operator, so it renders as its number: Taxi is the second enumerator and prints as
// 1.
enum class LogPhase { Parked, Taxi };

// Counts how often it is printed, to see that filtered calls format nothing.
struct CountedValue {
  // Points at a counter in the test, which must outlive the log call. Through the pointer the
  // operator can count although it gets the value as const.
  int* Count;
  friend std::ostream& operator<<(std::ostream& os, const CountedValue& v) {
    ++*v.Count;
    return os << "counted";
  }
};

// GoogleTest builds a new fixture for each test, so captured entries and a changed minimum level
// don't carry over.
class LogTest : public testing::Test {
 protected:
  LogTest() {
    manager_.AddSink(sink_);
    manager_.SetClock(&clock_);
  }

  // Logs at Information and returns the newest entry's message, so several calls in one test each
  // see their own result. "(nothing)" appears just while the sink is empty: a call that is dropped
  // after an earlier success returns the earlier message again.
  template <typename... Args>
  std::string Render(std::string_view messageTemplate, const Args&... args) {
    log_.Info(messageTemplate, args...);
    const auto entries = sink_->Entries();
    return entries.empty() ? "(nothing)" : entries.back().Message;
  }

  // Declared before manager_, which is given its address, so that the clock is destroyed after the
  // manager.
  test::ManualClock clock_;
  LogManager manager_;
  std::shared_ptr<CapturingSink> sink_ = std::make_shared<CapturingSink>();
  // Takes manager_ at construction and so must stay below it: members are initialised in the order
  // of their declaration.
  Logger log_{"Aislewing.Tests", manager_};
};

TEST_F(LogTest, PlaceholdersTakeArgumentsByPositionWithTheirFormats) {
  // 2.25 is stored exactly, so F1 meets a true midpoint and rounds it away from zero to 2.3.
  EXPECT_EQ(Render("{Host} took {Seconds:F1} s to answer", std::string("example.org"), 2.25),
            "example.org took 2.3 s to answer");
  EXPECT_EQ(Render("Downloading {Size:N0} bytes, {Filled:P0} done", 1234567, 0.5),
            "Downloading 1,234,567 bytes, 50 % done");
  // Names don't bind arguments. The second {Same} takes the second argument, not the first one
  // again.
  EXPECT_EQ(Render("{Same} and {Same}", 1, 2), "1 and 2");
  // A doubled brace becomes one literal brace and uses up no argument, so 5 still goes to {X}.
  EXPECT_EQ(Render("{{literal}} {X} }} {{", 5), "{literal} 5 } {");
  // Too few arguments leave the placeholder as written, and too many are dropped; neither throws.
  EXPECT_EQ(Render("{A} {B}", "only one"), "only one {B}");
  EXPECT_EQ(Render("no placeholder", 1, 2), "no placeholder");
  EXPECT_EQ(Render("unclosed {X", 1), "unclosed {X");
  EXPECT_EQ(Render("{Minutes:Q}", 1.5), "1.5");  // a bad specifier keeps the value
  EXPECT_EQ(Render("template\nlines are trusted"), "template\nlines are trusted");
}

TEST_F(LogTest, ArgumentsRenderAsDotNetPrintsThem) {
  // A typed null pointer and an empty optional both have to come out as (null), so the pointer
  // must be checked before it is read as text.
  const char* nullText = nullptr;
  const std::optional<int> none;
  EXPECT_EQ(Render("{A} {B}", true, false), "True False");
  EXPECT_EQ(Render("{A} {B} {C}", 0.1, 1e15, -0.0), "0.1 1E+15 -0");
  // The largest 64-bit unsigned value would turn negative in a signed type and lose digits in a
  // double.
  EXPECT_EQ(Render("{A} {B}", 42, std::uint64_t{18446744073709551615u}), "42 18446744073709551615");
  EXPECT_EQ(Render("{A} {B} {C}", "text", std::string_view("view"), 'c'), "text view c");
  EXPECT_EQ(Render("{A} {B} {C}", nullText, none, std::optional<int>(7)), "(null) (null) 7");
  EXPECT_EQ(Render("{A} {B}", Waypoint{"EGLL"}, LogPhase::Taxi), "Waypoint { Name = EGLL } 1");
  EXPECT_EQ(Render("{A}", std::filesystem::path("/data/logs")), "/data/logs");
  // The last argument is the offset in minutes: -150 prints as -02:30, and the time of day stays
  // as given instead of being shifted by it.
  EXPECT_EQ(Render("{When}", DateTimeOffset::FromParts(2024, 6, 1, 9, 5, 7, 0, -150)),
            "06/01/2024 09:05:07 -02:30");
}

TEST_F(LogTest, ControlCharactersOfArgumentsAreEscaped) {
  // Left as it is, the line feed would make one argument look like two log lines.
  EXPECT_EQ(Render("{A}", std::string("line\nforged info Entry\r\tend")),
            "line\\nforged info Entry\\r\\tend");
  // The literal is split because \x takes in every hex digit that follows: "\x01b" would be a
  // single escape. The length 7 is given because the string would otherwise end at the zero byte.
  EXPECT_EQ(Render("{A}", std::string("a\x01"
                                      "b\x7f"
                                      "c\0d",
                                      7)),
            "a\\x01b\\x7fc\\x00d");
  EXPECT_EQ(Render("{A}", std::string("\xC2\x85|\xE2\x80\xA8|\xE2\x80\xA9")),
            "\\x85|\\u2028|\\u2029");
  // Valid text beyond ASCII passes unchanged, while the byte FF, which UTF-8 never uses, becomes
  // U+FFFD (EF BF BD).
  EXPECT_EQ(Render("{A}", std::string("caf\xC3\xA9 \xFF")), "caf\xC3\xA9 \xEF\xBF\xBD");
  EXPECT_EQ(Render("{A}", Waypoint{"EG\nLL"}), "Waypoint { Name = EG\\nLL }");
}

// A text cut for a bounded line keeps whole characters and escapes, never more bytes than the
// bound, and says how long the text was; one that fits is written as EscapeLogValue writes it.
TEST(EscapeLogValue, ACutKeepsWholeCharactersAndEscapesWithinItsBoundAndSaysTheLength) {
  // Text is the input and Written the whole result. For "abcdefg\nh" the seven letters fit, but
  // the two-byte escape would end at byte 9, so it is left out whole and the note gives the
  // input's length, 9 bytes.
  struct Case {
    const char* Name;
    std::string Text;
    std::string Written;
  };
  // The bound is 8 bytes in every case.
  const Case cases[] = {
      {"plain text that fits", "abcdefgh", "abcdefgh"},
      {"plain text past the bound", "abcdefghi", "abcdefgh\u2026(9 bytes)"},
      {"escapes that fit", "abc\ndef", "abc\\ndef"},
      {"an escape that fits to the byte", "abcdef\n", "abcdef\\n"},
      {"an escape across the bound", "abcdefg\nh", "abcdefg\u2026(9 bytes)"},
      {"a control's escape across the bound", "abcde\x01", "abcde\u2026(6 bytes)"},
      {"a C1 control's escape across the bound", "abcde\xC2\x85", "abcde\u2026(7 bytes)"},
      {"a two-byte character that fits to the byte", "abcdef\xC3\xA9x",
       "abcdef\xC3\xA9\u2026(9 bytes)"},
      {"a two-byte character across the bound", "abcdefg\xC3\xA9", "abcdefg\u2026(9 bytes)"},
      {"a four-byte character that fits to the byte", "abcd\xF0\x9F\x9B\xABx",
       "abcd\xF0\x9F\x9B\xAB\u2026(9 bytes)"},
      {"a four-byte character across the bound", "abcde\xF0\x9F\x9B\xAB", "abcde\u2026(9 bytes)"},
      {"a malformed byte's replacement across the bound", "abcdef\xFF", "abcdef\u2026(7 bytes)"},
      {"escapes past the bound of a text within it", "\x01\x02\x03", "\\x01\\x02\u2026(3 bytes)"},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.Name);
    const std::string written = EscapeLogValue(item.Text, 8);
    EXPECT_EQ(written, item.Written);
    EXPECT_TRUE(Text::IsValidUtf8(written));
    // The bound covers the text before the note, not the note itself. If nothing was cut, find
    // gives npos and substr takes the whole string.
    EXPECT_LE(written.substr(0, written.find("\u2026(")).size(), 8u);
    // Without a bound nothing is cut.
    EXPECT_EQ(EscapeLogValue(item.Text, std::string_view::npos), EscapeLogValue(item.Text));
  }
}

TEST_F(LogTest, EntriesCarryLevelCategoryTimeAndException) {
  log_.Warn("plain");
  log_.Error(std::runtime_error("disk\nfull"), "Couldn't save {File}", "settings.json");
  const auto entries = sink_->Entries();
  ASSERT_EQ(entries.size(), 2u);
  // The clock isn't advanced in this test, so its current time is also the entry's time.
  EXPECT_EQ(entries[0], (LogEntry{LogLevel::Warning, "Aislewing.Tests", "plain", std::nullopt,
                                  clock_.UtcNow()}));
  EXPECT_EQ(entries[1].Level, LogLevel::Error);
  EXPECT_EQ(entries[1].Message, "Couldn't save settings.json");
  // The type name comes before the what() text, which is escaped like an argument. Message holds
  // no part of the exception.
  EXPECT_EQ(entries[1].ExceptionText, "std::runtime_error: disk\\nfull");
}

TEST_F(LogTest, NestedExceptionsFollowTheirOuterException) {
  try {
    try {
      throw std::out_of_range("index 7");
    } catch (...) {
      // This must run inside the handler, where the out_of_range is the current exception and can
      // be attached. The thrown object has an unspecified type derived from runtime_error and
      // nested_exception, so the check below starts at the outer message and not at a type name.
      std::throw_with_nested(std::runtime_error("Couldn't read the trace"));
    }
  } catch (const std::exception& error) {
    log_.Critical(error, "Stopped");
  }
  const auto entries = sink_->Entries();
  ASSERT_EQ(entries.size(), 1u);
  ASSERT_TRUE(entries[0].ExceptionText.has_value());
  EXPECT_NE(
      entries[0].ExceptionText->find("Couldn't read the trace ---> std::out_of_range: index 7"),
      std::string::npos)
      << *entries[0].ExceptionText;
}

TEST_F(LogTest, LevelsBelowTheMinimumAreNeitherFormattedNorWritten) {
  manager_.SetMinimumLevel(LogLevel::Warning);
  int formatted = 0;
  log_.Trace("{V}", CountedValue{&formatted});
  log_.Debug("{V}", CountedValue{&formatted});
  log_.Info("{V}", CountedValue{&formatted});
  log_.Log(LogLevel::None, "{V}", CountedValue{&formatted});
  // Zero shows that the level is tested before any argument is formatted, so a disabled call
  // doesn't pay for operator<<.
  EXPECT_EQ(formatted, 0);
  EXPECT_TRUE(sink_->Entries().empty());
  log_.Warn("{V}", CountedValue{&formatted});
  EXPECT_EQ(formatted, 1);
  EXPECT_EQ(sink_->Entries().size(), 1u);
  EXPECT_FALSE(log_.IsEnabled(LogLevel::Information));
  EXPECT_TRUE(log_.IsEnabled(LogLevel::Critical));
  EXPECT_FALSE(log_.IsEnabled(LogLevel::None));
}

TEST_F(LogTest, RemovedSinksReceiveNothingAndNoSinkMeansDisabled) {
  // With its last sink gone the logger is disabled at Critical too, whatever the minimum level is.
  // The fixture still owns the sink and can look into it.
  manager_.RemoveSink(sink_);
  EXPECT_FALSE(log_.IsEnabled(LogLevel::Critical));
  log_.Critical("lost");
  EXPECT_TRUE(sink_->Entries().empty());
}

TEST_F(LogTest, ConcurrentCallsDeliverEveryEntryWhole) {
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 100; ++i) log_.Info("thread {T} entry {I}", t, i);
    });
  }
  // Destroying the jthreads joins them, so all 4 * 100 calls have returned before the entries are
  // read.
  threads.clear();
  const auto entries = sink_->Entries();
  EXPECT_EQ(entries.size(), 400u);
  for (const auto& entry : entries) EXPECT_TRUE(entry.Message.starts_with("thread "));
}

TEST(LogLevel, WordsAndNames) {
  struct Case {
    LogLevel Level;
    const char* Word;
    const char* Name;
  };
  const Case cases[] = {
      {LogLevel::Trace, "trce", "Trace"},
      {LogLevel::Debug, "dbug", "Debug"},
      {LogLevel::Information, "info", "Information"},
      {LogLevel::Warning, "warn", "Warning"},
      {LogLevel::Error, "fail", "Error"},
      {LogLevel::Critical, "crit", "Critical"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LogLevelWord(c.Level), c.Word);
    // Starts at a level that no row expects, so a parse that returned true without setting the
    // output would be noticed.
    LogLevel parsed = LogLevel::None;
    EXPECT_TRUE(TryParseLogLevel(c.Name, parsed));
    EXPECT_EQ(parsed, c.Level);
  }
  LogLevel parsed = LogLevel::Trace;
  // Names are parsed without regard to case.
  EXPECT_TRUE(TryParseLogLevel("warning", parsed));
  EXPECT_EQ(parsed, LogLevel::Warning);
  EXPECT_FALSE(TryParseLogLevel("loud", parsed));
  // A number outside the enum still gets a word, the one for Critical.
  EXPECT_EQ(LogLevelWord(static_cast<LogLevel>(42)), "crit");
}

}  // namespace
}  // namespace aislewing

namespace aislewing {
namespace {

// The first call is written. The other 999 and the one at 59 s are held back, which makes the 1000
// reported by the call at 60 s. That report resets the count, so the call five minutes later has
// no suffix.
TEST(RepeatedWarning, WritesAtMostOncePerIntervalAndCountsWhatItLeftOut) {
  LogManager manager;
  auto sink = std::make_shared<test::CapturingSink>();
  manager.AddSink(sink);
  test::ManualClock clock;
  RepeatedWarning warning(Logger("Test", manager), clock);
  for (int i = 0; i < 1000; ++i) warning.Warn("Accepting failed: {Error}", "EMFILE");
  clock.Advance(std::chrono::seconds(59));
  warning.Warn("Accepting failed: {Error}", "EMFILE");
  clock.Advance(std::chrono::seconds(1));
  warning.Warn("Accepting failed: {Error}", "EMFILE");
  clock.Advance(std::chrono::minutes(5));
  warning.Warn("Accepting failed: {Error}", "EMFILE");
  EXPECT_EQ(sink->Messages(), (std::vector<std::string>{
                                  "Accepting failed: EMFILE",
                                  "Accepting failed: EMFILE (1000 more since the last such entry)",
                                  "Accepting failed: EMFILE"}));
}

}  // namespace
}  // namespace aislewing
