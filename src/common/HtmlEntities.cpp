#include "common/HtmlEntities.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "common/detail/HtmlEntityTable.hpp"

namespace aislewing {
namespace {

constexpr char32_t Replacement = 0xFFFD;
// Names are at most this long (without the "&"); longer runs cannot be a reference.
constexpr std::size_t LongestName = 32;

// What HTML reads numbers 0x80-0x9F as: the Windows-1252 characters at those places; the five
// places that code page leaves empty keep their own number.
constexpr char32_t Windows1252[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

char32_t NumericValue(std::uint32_t number) {
  if (number == 0 || number > 0x10FFFF || (number >= 0xD800 && number <= 0xDFFF)) {
    return Replacement;
  }
  if (number >= 0x80 && number <= 0x9F) return Windows1252[number - 0x80];
  return number;
}

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// A numeric reference at `text` (which starts with "&#"): its length and value, or none when
// no digit follows.
std::optional<std::pair<std::size_t, char32_t>> ReadNumeric(std::string_view text) {
  std::size_t i = 2;
  const bool hex = i < text.size() && (text[i] == 'x' || text[i] == 'X');
  if (hex) ++i;
  const std::size_t firstDigit = i;
  std::uint32_t number = 0;
  while (i < text.size() && (hex ? IsHexDigit(text[i]) : (text[i] >= '0' && text[i] <= '9'))) {
    // Past U+10FFFF the exact value no longer matters: hold it there instead of overflowing.
    number = std::min<std::uint32_t>(number * (hex ? 16 : 10) + DigitValue(text[i]), 0x110000);
    ++i;
  }
  if (i == firstDigit) return std::nullopt;
  if (i < text.size() && text[i] == ';') ++i;
  return std::pair{i, NumericValue(number)};
}

const detail::HtmlEntity* FindName(std::string_view name) {
  const auto* first = detail::kHtmlEntities;
  const auto* last = first + detail::kHtmlEntityCount;
  const auto* found = std::lower_bound(
      first, last, name,
      [](const detail::HtmlEntity& entity, std::string_view key) { return entity.Name < key; });
  return found != last && found->Name == name ? found : nullptr;
}

bool EndsName(char c) {
  return c == '\t' || c == '\n' || c == '\f' || c == ' ' || c == '<' || c == '&' || c == '#' ||
         c == ';';
}

// A named reference at `text` (which starts with "&"): its length and text, or none.
std::optional<std::pair<std::size_t, std::string_view>> ReadNamed(std::string_view text) {
  std::size_t end = 1;
  while (end < text.size() && end <= LongestName && !EndsName(text[end])) ++end;
  if (end == 1) return std::nullopt;
  const std::size_t withSemicolon = end < text.size() && text[end] == ';' ? end + 1 : end;
  if (const auto* entity = FindName(text.substr(1, withSemicolon - 1))) {
    return std::pair{withSemicolon, entity->Value};
  }
  // A legacy name written without its ";" and run into the following letters.
  for (std::size_t length = withSemicolon - 1; length > 2; --length) {
    if (const auto* entity = FindName(text.substr(1, length - 1))) {
      return std::pair{length, entity->Value};
    }
  }
  return std::nullopt;
}

}  // namespace

std::string HtmlEntities::Decode(std::string_view text) {
  std::size_t amp = text.find('&');
  if (amp == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t done = 0;
  while (amp != std::string_view::npos) {
    out.append(text.substr(done, amp - done));
    const std::string_view rest = text.substr(amp);
    std::size_t used = 1;
    if (rest.size() > 1 && rest[1] == '#') {
      if (auto numeric = ReadNumeric(rest)) {
        used = numeric->first;
        AppendUtf8(out, numeric->second);
      } else {
        out += '&';
      }
    } else if (auto named = ReadNamed(rest)) {
      used = named->first;
      out.append(named->second);
    } else {
      out += '&';
    }
    done = amp + used;
    amp = text.find('&', done);
  }
  out.append(text.substr(done));
  return out;
}

}  // namespace aislewing
