#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace aislewing {

/// One match of a `Regex`: byte ranges into the searched text, group 0 being the whole match.
class RegexMatch {
 public:
  /// The group's text, or an empty view when the group took no part in the match.
  std::string_view Group(std::size_t index) const;
  /// Whether the group took part in the match.
  bool Matched(std::size_t index) const;
  std::size_t Position() const { return Groups_.at(0)->first; }
  std::size_t Length() const { return Groups_.at(0)->second - Groups_.at(0)->first; }
  std::size_t GroupCount() const { return Groups_.size(); }

 private:
  friend class Regex;
  std::string_view Text_;
  std::vector<std::optional<std::pair<std::size_t, std::size_t>>> Groups_;
};

/// A compiled PCRE2 pattern over UTF-8 text with Unicode properties (\w, \d, \s and case folding
/// follow Unicode), JIT-compiled where the platform has it. Compile once and share: a `Regex` is
/// immutable and every member is safe to call from several threads at once.
///
/// Every match runs under a match limit and a depth limit, so a pattern that backtracks badly on
/// hostile text gives up instead of running for minutes; a search that hits a limit counts as no
/// match. Malformed UTF-8 in the text is not checked by PCRE2: callers pass sanitised text.
class Regex {
 public:
  enum Options : unsigned {
    None = 0,
    IgnoreCase = 1u << 0,
    Multiline = 1u << 1,  // ^ and $ match at line breaks
    DotAll = 1u << 2,     // . matches line breaks
  };

  /// Compiles the pattern; throws std::invalid_argument with PCRE2's message when it is invalid.
  explicit Regex(std::string_view pattern, unsigned options = None);
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;
  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;

  bool IsMatch(std::string_view text) const;
  /// The first match that starts at or after `start` (a byte offset on a code point boundary).
  std::optional<RegexMatch> Match(std::string_view text, std::size_t start = 0) const;
  /// Every non-overlapping match, in order.
  std::vector<RegexMatch> Matches(std::string_view text) const;
  /// Replaces every match: "$1" (or "${1}") inserts a group, an unset group inserting nothing,
  /// and "$$" a dollar sign. A search that hits a limit leaves the text unchanged.
  std::string Replace(std::string_view text, std::string_view replacement) const;

  /// Limits applied to every match.
  static constexpr std::uint32_t MatchLimit = 1'000'000;
  static constexpr std::uint32_t DepthLimit = 10'000;

 private:
  struct Impl;
  std::unique_ptr<Impl> Impl_;
};

}  // namespace aislewing
