#include "common/Text.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <cstdint>

namespace aislewing {

namespace {

bool IsAscii(unsigned char byte) {
  return byte < 0x80;
}

char AsciiUpper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
}
char AsciiLower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

// Orders code points as their UTF-16 code units order: supplementary code points start with a
// lead surrogate (U+D800-U+DBFF), so they sort before U+E000-U+FFFF.
std::uint32_t Utf16OrderKey(char32_t codePoint) {
  return (codePoint >= 0xE000 && codePoint <= 0xFFFF) ? codePoint + 0x200000 : codePoint;
}

template <typename MapAscii, typename MapCodePoint>
std::string MapCase(std::string_view text, MapAscii mapAscii, MapCodePoint mapCodePoint) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    char c = text[pos];
    if (IsAscii(static_cast<unsigned char>(c))) {
      out.push_back(mapAscii(c));
      ++pos;
    } else {
      Text::AppendUtf8(out, mapCodePoint(Text::DecodeUtf8(text, pos)));
    }
  }
  return out;
}

// The upper-case key of the code point at `pos` for ignoring-case comparison; advances `pos`.
char32_t NextUpper(std::string_view text, std::size_t& pos) {
  char c = text[pos];
  if (IsAscii(static_cast<unsigned char>(c))) {
    ++pos;
    return static_cast<unsigned char>(AsciiUpper(c));
  }
  return Text::ToUpperInvariant(Text::DecodeUtf8(text, pos));
}

}  // namespace

char32_t Text::DecodeUtf8(std::string_view text, std::size_t& pos) {
  const auto lead = static_cast<unsigned char>(text[pos++]);
  if (lead < 0x80) return lead;
  int trailing = 0;
  char32_t codePoint = 0;
  // The allowed range of the first trailing byte excludes overlong forms, surrogates and values
  // above U+10FFFF (the well-formed table of the Unicode standard).
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    trailing = 1;
    codePoint = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    trailing = 2;
    codePoint = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    trailing = 3;
    codePoint = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return ReplacementCharacter;
  }
  for (int i = 0; i < trailing; ++i) {
    if (pos >= text.size()) return ReplacementCharacter;
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte < low || byte > high) return ReplacementCharacter;
    low = 0x80;
    high = 0xBF;
    codePoint = (codePoint << 6) | (byte & 0x3F);
    ++pos;
  }
  return codePoint;
}

void Text::AppendUtf8(std::string& out, char32_t codePoint) {
  if ((codePoint >= 0xD800 && codePoint <= 0xDFFF) || codePoint > 0x10FFFF) {
    codePoint = ReplacementCharacter;
  }
  if (codePoint < 0x80) {
    out.push_back(static_cast<char>(codePoint));
  } else if (codePoint < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (codePoint >> 6)));
    out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
  } else if (codePoint < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (codePoint >> 12)));
    out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (codePoint >> 18)));
    out.push_back(static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
  }
}

bool Text::IsValidUtf8(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (IsAscii(static_cast<unsigned char>(text[pos]))) {
      ++pos;
      continue;
    }
    const std::size_t start = pos;
    // A decoded U+FFFD is only genuine when it took the three bytes EF BF BD (a truncated
    // four-byte sequence also takes three).
    if (DecodeUtf8(text, pos) == ReplacementCharacter &&
        (pos - start != 3 || static_cast<unsigned char>(text[start]) != 0xEF)) {
      return false;
    }
  }
  return true;
}

std::string Text::SanitizeUtf8(std::string_view text) {
  if (IsValidUtf8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (IsAscii(static_cast<unsigned char>(text[pos]))) {
      out.push_back(text[pos++]);
    } else {
      AppendUtf8(out, DecodeUtf8(text, pos));
    }
  }
  return out;
}

std::size_t Text::Utf16Length(std::string_view text) {
  std::size_t units = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (IsAscii(static_cast<unsigned char>(text[pos]))) {
      ++pos;
      ++units;
    } else {
      units += DecodeUtf8(text, pos) >= 0x10000 ? 2 : 1;
    }
  }
  return units;
}

std::string Text::TruncateUtf16(std::string_view text, std::size_t maxUnits) {
  std::size_t units = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    std::size_t width = 1;
    if (IsAscii(static_cast<unsigned char>(text[pos]))) {
      ++next;
    } else if (DecodeUtf8(text, next) >= 0x10000) {
      width = 2;
    }
    if (units + width > maxUnits) break;
    units += width;
    pos = next;
  }
  return SanitizeUtf8(text.substr(0, pos));
}

std::u16string Text::ToUtf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t codePoint = DecodeUtf8(text, pos);
    if (codePoint < 0x10000) {
      out.push_back(static_cast<char16_t>(codePoint));
    } else {
      const char32_t offset = codePoint - 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (offset >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (offset & 0x3FF)));
    }
  }
  return out;
}

std::string Text::ToUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t unit = text[i];
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      AppendUtf8(out, 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) +
                          (static_cast<char32_t>(text[i + 1]) - 0xDC00));
      ++i;
    } else {
      AppendUtf8(out, unit);  // an unpaired surrogate becomes U+FFFD there
    }
  }
  return out;
}

char32_t Text::ToUpperInvariant(char32_t codePoint) {
  if (codePoint < 0x80) return static_cast<unsigned char>(AsciiUpper(static_cast<char>(codePoint)));
  if (codePoint == 0x0131) return codePoint;  // dotless i has no invariant upper case
  return static_cast<char32_t>(u_toupper(static_cast<UChar32>(codePoint)));
}

char32_t Text::ToLowerInvariant(char32_t codePoint) {
  if (codePoint < 0x80) return static_cast<unsigned char>(AsciiLower(static_cast<char>(codePoint)));
  if (codePoint == 0x0130) return codePoint;  // dotted capital I has no invariant lower case
  return static_cast<char32_t>(u_tolower(static_cast<UChar32>(codePoint)));
}

std::string Text::ToUpperInvariant(std::string_view text) {
  return MapCase(text, AsciiUpper, [](char32_t c) { return ToUpperInvariant(c); });
}

std::string Text::ToLowerInvariant(std::string_view text) {
  return MapCase(text, AsciiLower, [](char32_t c) { return ToLowerInvariant(c); });
}

int Text::CompareOrdinal(std::string_view a, std::string_view b) {
  const std::size_t common = std::min(a.size(), b.size());
  std::size_t i = 0;
  while (i < common && a[i] == b[i]) ++i;
  if (i == common) return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
  const auto x = static_cast<unsigned char>(a[i]);
  const auto y = static_cast<unsigned char>(b[i]);
  // Both texts agree up to here, so both bytes start a sequence or both continue one. UTF-8 byte
  // order is code point order; it differs from UTF-16 order only between U+E000-U+FFFF (lead
  // bytes EE, EF) and the supplementary planes (lead bytes F0-F4).
  const bool xHighBmp = x == 0xEE || x == 0xEF;
  const bool yHighBmp = y == 0xEE || y == 0xEF;
  const bool xSupplementary = x >= 0xF0;
  const bool ySupplementary = y >= 0xF0;
  if ((xHighBmp && ySupplementary) || (xSupplementary && yHighBmp)) return x < y ? 1 : -1;
  return x < y ? -1 : 1;
}

int Text::CompareOrdinalIgnoreCase(std::string_view a, std::string_view b) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    const std::uint32_t x = Utf16OrderKey(NextUpper(a, i));
    const std::uint32_t y = Utf16OrderKey(NextUpper(b, j));
    if (x != y) return x < y ? -1 : 1;
  }
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}

bool Text::EqualsOrdinalIgnoreCase(std::string_view a, std::string_view b) {
  // Names and codes are nearly always ASCII: a byte loop settles them; from the first non-ASCII
  // byte on, code points are compared.
  const std::size_t common = std::min(a.size(), b.size());
  std::size_t k = 0;
  for (; k < common; ++k) {
    const char x = a[k];
    const char y = b[k];
    if (!IsAscii(static_cast<unsigned char>(x)) || !IsAscii(static_cast<unsigned char>(y))) break;
    if (x != y && AsciiUpper(x) != AsciiUpper(y)) return false;
  }
  if (k == common) return a.size() == b.size();
  std::size_t i = k;
  std::size_t j = k;
  while (i < a.size() && j < b.size()) {
    if (NextUpper(a, i) != NextUpper(b, j)) return false;
  }
  return i == a.size() && j == b.size();
}

std::size_t Text::HashOrdinalIgnoreCase(std::string_view text) {
  // FNV-1a over the upper-case code points.
  std::uint64_t hash = 14695981039346656037ull;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char c = text[pos];
    if (IsAscii(static_cast<unsigned char>(c))) {
      hash ^= static_cast<unsigned char>(AsciiUpper(c));
      hash *= 1099511628211ull;
      ++pos;
      continue;
    }
    std::uint32_t codePoint = NextUpper(text, pos);
    do {
      hash ^= codePoint & 0xFF;
      hash *= 1099511628211ull;
      codePoint >>= 8;
    } while (codePoint != 0);
  }
  return static_cast<std::size_t>(hash);
}

int Text::HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool Text::IsWhiteSpace(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  switch (c) {
    case 0x0085:
    case 0x00A0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool Text::IsNullOrWhiteSpace(std::string_view text) {
  return TrimStart(text).empty();
}

std::string_view Text::TrimStart(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    // An ASCII byte is a whole code point: no decoding.
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (IsAscii(byte)) {
      if (!IsWhiteSpace(byte)) break;
      ++pos;
      continue;
    }
    std::size_t next = pos;
    if (!IsWhiteSpace(DecodeUtf8(text, next))) break;
    pos = next;
  }
  return text.substr(pos);
}

std::string_view Text::TrimEnd(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    // An ASCII byte is a whole code point: no stepping back or decoding.
    const auto byte = static_cast<unsigned char>(text[end - 1]);
    if (IsAscii(byte)) {
      if (!IsWhiteSpace(byte)) break;
      --end;
      continue;
    }
    // Step back to the start of the last sequence: at most three continuation bytes.
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    std::size_t next = start;
    const char32_t codePoint = DecodeUtf8(text, next);
    // A malformed tail is not white space; so is a sequence that does not end where we are.
    if (next != end || !IsWhiteSpace(codePoint)) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view Text::Trim(std::string_view text) {
  return TrimEnd(TrimStart(text));
}

}  // namespace aislewing
