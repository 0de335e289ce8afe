#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace aislewing {

/// Text helpers over UTF-8 `std::string`s that behave as the bridge's clients expect from UTF-16
/// strings: lengths and cuts in UTF-16 code units, invariant simple case mapping, ordinal
/// comparison in UTF-16 code-unit order, .NET white space. Every function is pure and thread-safe.
///
/// Malformed UTF-8 is read as U+FFFD for each maximal subpart of an ill-formed sequence (the
/// practice of ICU and the WHATWG encoding standard), so every function gives the same answer for a
/// text and for its SanitizeUtf8 form.
struct Text {
  Text() = delete;

  static constexpr char32_t ReplacementCharacter = U'\uFFFD';

  /// Decodes the code point at `pos` and advances `pos` past it; a malformed sequence gives
  /// U+FFFD and advances by its maximal subpart (at least one byte). `pos` must be < text.size().
  static char32_t DecodeUtf8(std::string_view text, std::size_t& pos);
  /// Appends the UTF-8 form of `codePoint`; surrogates and values above U+10FFFF append U+FFFD.
  static void AppendUtf8(std::string& out, char32_t codePoint);

  /// True when the text is well-formed UTF-8.
  static bool IsValidUtf8(std::string_view text);
  /// The text with every maximal subpart of an ill-formed sequence replaced by U+FFFD.
  static std::string SanitizeUtf8(std::string_view text);

  /// Number of UTF-16 code units of the text.
  static std::size_t Utf16Length(std::string_view text);
  /// The longest prefix of the text of at most `maxUnits` UTF-16 code units that ends on a code
  /// point boundary (a surrogate pair is never split). Malformed input is sanitised first.
  static std::string TruncateUtf16(std::string_view text, std::size_t maxUnits);

  /// UTF-8 to UTF-16 (malformed sequences become U+FFFD).
  static std::u16string ToUtf16(std::string_view text);
  /// UTF-16 to UTF-8 (unpaired surrogates become U+FFFD).
  static std::string ToUtf8(std::u16string_view text);

  /// Invariant simple case mapping of one code point (ICU u_toupper / u_tolower, except that
  /// U+0131 stays itself when upper-cased and U+0130 stays itself when lower-cased, as the
  /// invariant culture does).
  static char32_t ToUpperInvariant(char32_t codePoint);
  static char32_t ToLowerInvariant(char32_t codePoint);
  /// Invariant simple case mapping of each code point of the text.
  static std::string ToUpperInvariant(std::string_view text);
  static std::string ToLowerInvariant(std::string_view text);

  /// Ordinal comparison: the order of the texts' UTF-16 code units; < 0, 0 or > 0.
  static int CompareOrdinal(std::string_view a, std::string_view b);
  /// Ordinal comparison of the simple upper-case mappings of the texts' code points.
  static int CompareOrdinalIgnoreCase(std::string_view a, std::string_view b);
  static bool EqualsOrdinalIgnoreCase(std::string_view a, std::string_view b);
  /// A hash equal for texts that are equal ignoring case.
  static std::size_t HashOrdinalIgnoreCase(std::string_view text);

  /// Whether the code point is white space as char.IsWhiteSpace defines it (Unicode Zs, Zl, Zp,
  /// U+0009-U+000D, U+0085).
  static bool IsWhiteSpace(char32_t codePoint);
  static bool IsNullOrWhiteSpace(std::string_view text);
  /// The text without white space at its ends; views into `text`.
  static std::string_view Trim(std::string_view text);
  static std::string_view TrimStart(std::string_view text);
  static std::string_view TrimEnd(std::string_view text);
  /// The value of a hexadecimal digit (either case), -1 for any other character.
  static int HexValue(char c);

  /// Functors for containers keyed case-insensitively (ordinal ignoring case); transparent, so
  /// lookups by `std::string_view` need no copy.
  struct IgnoreCaseHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return HashOrdinalIgnoreCase(text); }
  };
  struct IgnoreCaseEqual {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const {
      return EqualsOrdinalIgnoreCase(a, b);
    }
  };
  struct IgnoreCaseLess {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const {
      return CompareOrdinalIgnoreCase(a, b) < 0;
    }
  };
  /// Ordinal order for ordered containers and sorting.
  struct OrdinalLess {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const {
      return CompareOrdinal(a, b) < 0;
    }
  };
};

}  // namespace aislewing
