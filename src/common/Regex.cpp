#define PCRE2_CODE_UNIT_WIDTH 8
#include "common/Regex.hpp"

#include <pcre2.h>

#include <stdexcept>

namespace aislewing {

struct Regex::Impl {
  pcre2_code* Code = nullptr;
  pcre2_match_context* Context = nullptr;
  bool Jit = false;

  ~Impl() {
    pcre2_match_context_free(Context);
    pcre2_code_free(Code);
  }
};

namespace {

// Frees a match block on every path out of a search.
struct MatchData {
  explicit MatchData(const pcre2_code* code)
      : Data(pcre2_match_data_create_from_pattern(code, nullptr)) {
    if (Data == nullptr) throw std::bad_alloc();
  }
  ~MatchData() { pcre2_match_data_free(Data); }
  MatchData(const MatchData&) = delete;
  MatchData& operator=(const MatchData&) = delete;
  pcre2_match_data* Data;
};

// Length of the UTF-8 sequence that starts with this byte (1 for a stray byte).
std::size_t SequenceLength(unsigned char lead) {
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

}  // namespace

std::string_view RegexMatch::Group(std::size_t index) const {
  if (index >= Groups_.size() || !Groups_[index]) return {};
  const auto& [begin, end] = *Groups_[index];
  return Text_.substr(begin, end - begin);
}

bool RegexMatch::Matched(std::size_t index) const {
  return index < Groups_.size() && Groups_[index].has_value();
}

Regex::Regex(std::string_view pattern, unsigned options) : Impl_(std::make_unique<Impl>()) {
  std::uint32_t flags = PCRE2_UTF | PCRE2_UCP | PCRE2_NO_UTF_CHECK;
  if (options & IgnoreCase) flags |= PCRE2_CASELESS;
  if (options & Multiline) flags |= PCRE2_MULTILINE;
  if (options & DotAll) flags |= PCRE2_DOTALL;
  int error = 0;
  PCRE2_SIZE offset = 0;
  Impl_->Code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), flags,
                              &error, &offset, nullptr);
  if (Impl_->Code == nullptr) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error, message, sizeof message);
    throw std::invalid_argument("invalid pattern at " + std::to_string(offset) + ": " +
                                reinterpret_cast<const char*>(message));
  }
  Impl_->Jit = pcre2_jit_compile(Impl_->Code, PCRE2_JIT_COMPLETE) == 0;
  Impl_->Context = pcre2_match_context_create(nullptr);
  if (Impl_->Context == nullptr) throw std::bad_alloc();
  pcre2_set_match_limit(Impl_->Context, MatchLimit);
  pcre2_set_depth_limit(Impl_->Context, DepthLimit);
}

Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

bool Regex::IsMatch(std::string_view text) const {
  return Match(text).has_value();
}

std::optional<RegexMatch> Regex::Match(std::string_view text, std::size_t start) const {
  if (start > text.size()) return std::nullopt;
  MatchData data(Impl_->Code);
  // The text is not checked for valid UTF-8 here (callers sanitise), which keeps a search linear
  // in what it reads instead of validating the whole text each call.
  const int rc = pcre2_match(Impl_->Code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(),
                             start, PCRE2_NO_UTF_CHECK, data.Data, Impl_->Context);
  if (rc < 0) return std::nullopt;  // no match, or a limit reached
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.Data);
  const std::uint32_t pairs = pcre2_get_ovector_count(data.Data);
  std::uint32_t groups = 0;
  pcre2_pattern_info(Impl_->Code, PCRE2_INFO_CAPTURECOUNT, &groups);
  RegexMatch match;
  match.Text_ = text;
  match.Groups_.resize(groups + 1);
  for (std::uint32_t i = 0; i <= groups && i < pairs; ++i) {
    if (ovector[2 * i] == PCRE2_UNSET) continue;
    match.Groups_[i] = std::pair{static_cast<std::size_t>(ovector[2 * i]),
                                 static_cast<std::size_t>(ovector[2 * i + 1])};
  }
  return match;
}

std::vector<RegexMatch> Regex::Matches(std::string_view text) const {
  std::vector<RegexMatch> all;
  std::size_t at = 0;
  while (at <= text.size()) {
    auto match = Match(text, at);
    if (!match) break;
    const std::size_t end = match->Position() + match->Length();
    // After an empty match, step one code point so the search moves on.
    at = match->Length() == 0
             ? end + (end < text.size() ? SequenceLength(static_cast<unsigned char>(text[end])) : 1)
             : end;
    all.push_back(std::move(*match));
  }
  return all;
}

std::string Regex::Replace(std::string_view text, std::string_view replacement) const {
  std::string out;
  std::size_t copied = 0;
  for (const auto& match : Matches(text)) {
    out.append(text.substr(copied, match.Position() - copied));
    for (std::size_t i = 0; i < replacement.size(); ++i) {
      const char c = replacement[i];
      if (c != '$' || i + 1 >= replacement.size()) {
        out += c;
        continue;
      }
      if (replacement[i + 1] == '$') {
        out += '$';
        ++i;
        continue;
      }
      // "$n" or "${n}"; a reference to a group the pattern lacks stays as written.
      const bool braced = replacement[i + 1] == '{';
      std::size_t j = i + (braced ? 2 : 1);
      std::size_t number = 0;
      const std::size_t digitsFrom = j;
      // Unbraced, the longest run of digits that names a group is taken ("$10" with two groups
      // is group 1 and a "0").
      while (j < replacement.size() && replacement[j] >= '0' && replacement[j] <= '9') {
        const std::size_t next = number * 10 + static_cast<std::size_t>(replacement[j] - '0');
        if (!braced && j > digitsFrom && next >= match.GroupCount()) break;
        if (next > 1'000'000) break;
        number = next;
        ++j;
      }
      const bool closed = !braced || (j < replacement.size() && replacement[j] == '}');
      if (j == digitsFrom || !closed || number >= match.GroupCount()) {
        out += c;
        continue;
      }
      out.append(match.Group(number));
      i = braced ? j : j - 1;
    }
    copied = match.Position() + match.Length();
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace aislewing
