/*
 * Checks how Regex matches, reports groups and replaces in UTF-8 text. A pattern and its options
 * are fixed at construction, which throws for a bad pattern; after that the const object can be
 * searched repeatedly and from several threads. Positions and lengths count bytes, while character
 * classes and the steps after empty matches go by whole characters. A search that backtracks too
 * long ends as if nothing had matched.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/Regex.hpp"

namespace aislewing {
namespace {

TEST(Regex, MatchesWithUnicodeClassesAndCaseFolding) {
  struct Case {
    std::string Pattern;
    unsigned Options;
    std::string Text;
    bool Matches;
  };
  // Without options ^ and $ hold at the ends of the text and the dot stops at a line feed;
  // Multiline and DotAll each lift one of these limits. The literals with \x9F are split because
  // the letter after it is a hex digit and would join the escape.
  const Case cases[] = {
      {"^Q[0-9]+$", Regex::None, "Q42", true},
      {"^Q[0-9]+$", Regex::None, "Q42 ", false},
      {"^Q[0-9]+$", Regex::None, "q42", false},
      {"^\\w+$", Regex::None, "M\xC3\xBCnchen", true},            // ü is a word character
      {"^\\w+$", Regex::None, "\xE6\x9D\xB1\xE4\xBA\xAC", true},  // 東京
      {"^\\s$", Regex::None, "\xC2\xA0", true},                   // no-break space is white space
      {"^\\d$", Regex::None, "\xD9\xA3", true},                   // Arabic-Indic three is a digit
      {"^stra\xC3\x9F"
       "e$",
       Regex::IgnoreCase,
       "STRA\xC3\x9F"
       "E",
       true},
      {"^\xC3\xA9t\xC3\xA9$", Regex::IgnoreCase, "\xC3\x89T\xC3\x89", true},  // été / ÉTÉ
      {"^b$", Regex::None, "a\nb", false},
      {"^b$", Regex::Multiline, "a\nb", true},
      {"a.b", Regex::None, "a\nb", false},
      {"a.b", Regex::DotAll, "a\nb", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Pattern + " / " + c.Text);
    EXPECT_EQ(Regex(c.Pattern, c.Options).IsMatch(c.Text), c.Matches);
  }
}

TEST(Regex, MatchGivesGroupsAsByteRanges) {
  const Regex pattern("(\\d+)-(x)?(\\d+)");
  const std::string text = "\xC3\xA9 12-34 and 5-x6";
  const auto first = pattern.Match(text);
  ASSERT_TRUE(first);
  // The accented letter takes two bytes and the space one, so the match starts at byte 3 although
  // two characters precede it.
  EXPECT_EQ(first->Position(), 3u);
  EXPECT_EQ(first->Group(0), "12-34");
  EXPECT_EQ(first->Group(1), "12");
  // Matched is what tells a group that took no part from one that matched empty text. Group gives
  // empty text for both, and also for a number the pattern doesn't have.
  EXPECT_FALSE(first->Matched(2));
  EXPECT_EQ(first->Group(2), "");
  EXPECT_EQ(first->Group(9), "");
  // The search goes on where the first match ended, at byte 3 + 5 = 8.
  const auto second = pattern.Match(text, first->Position() + first->Length());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Group(0), "5-x6");
  EXPECT_TRUE(second->Matched(2));
  EXPECT_FALSE(pattern.Match(text, text.size()));
  EXPECT_FALSE(pattern.Match(text, text.size() + 5));
}

TEST(Regex, ReplaceInsertsGroupsLikeTheDollarForm) {
  struct Case {
    std::string Pattern;
    std::string Text;
    std::string Replacement;
    std::string Expected;
  };
  // $10 has no group 10 to name, so it is read as $1 and a zero. x* matches the empty text at 0,
  // 1, 2 and 3 in "abc", which gives four dashes.
  const Case cases[] = {
      {"(\\w+) (\\w+)", "hello world", "$2 $1", "world hello"},
      {"(\\w+) (\\w+)", "hello world", "${2}!${1}", "world!hello"},
      {"a(x)?b", "ab axb", "[$1]", "[] [x]"},
      {"(a)", "a", "$$1", "$1"},
      {"(a)", "a", "$10", "a0"},  // group 1, then a zero
      {"(a)", "a", "$5", "$5"},   // no such group: kept as written
      {"(a)", "a", "${5}", "${5}"},
      {"(a)", "a", "${1", "${1"},
      {"(a)", "a", "cost $", "cost $"},
      {"x*", "abc", "-", "-a-b-c-"},  // empty matches step over each character
      {"\\s+", "a \xC2\xA0 b", " ", "a b"},
      {"\xC3\xA9", "\xC3\xA9t\xC3\xA9", "e", "ete"},
      {"z", "abc", "y", "abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Pattern + " / " + c.Replacement);
    EXPECT_EQ(Regex(c.Pattern).Replace(c.Text, c.Replacement), c.Expected);
  }
}

TEST(Regex, InvalidPatternThrowsWithItsPosition) {
  try {
    // If this doesn't throw, FAIL records the failure and returns, so the handler below can't hide
    // it.
    Regex bad("(unclosed");
    FAIL() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("invalid pattern"), std::string::npos);
  }
}

TEST(Regex, CatastrophicBacktrackingHitsTheLimitInsteadOfRunningOn) {
  // Nested repeats over a word that ends in a non-word character try every split of the word.
  const Regex pattern("^(\\w+\\s?)*$");
  // Sixty letters can be split into runs in 2^59 ways.
  const std::string text = std::string(60, 'a') + "!";
  // Reaching the limit is reported as no match and not as an error, so Replace returns its input
  // unchanged and a caller can't see the difference.
  EXPECT_FALSE(pattern.IsMatch(text));
  EXPECT_EQ(pattern.Replace(text, "x"), text);
  // The same object still matches after a search was given up.
  EXPECT_TRUE(pattern.IsMatch("aaa bbb"));
}

TEST(Regex, OnePatternServesSeveralThreads) {
  const Regex pattern("(\\d+)");
  std::vector<std::thread> threads;
  // Sized before the threads start, and each thread writes just its own element, so no lock is
  // needed.
  std::vector<std::string> results(4);
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      std::string last;
      for (int i = 0; i < 200; ++i) last = pattern.Replace("n" + std::to_string(t), "<$1>");
      results[static_cast<std::size_t>(t)] = last;
    });
  }
  // Joining makes the results readable here, and a std::thread destroyed while still joinable
  // would end the program.
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < 4; ++t)
    EXPECT_EQ(results[static_cast<std::size_t>(t)], "n<" + std::to_string(t) + ">");
}

}  // namespace
}  // namespace aislewing
