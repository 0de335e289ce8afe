/*
 * Decodes, normalises and splits request paths. Normalize decodes first and resolves dot segments
 * on the result, and Segments then cuts such a path, or a route pattern, into views of the
 * caller's text. PercentDecode also serves query strings, where "+" means a space.
 */
#include "api/RequestPath.hpp"

#include "common/Text.hpp"

namespace aislewing::api {
std::string RequestPath::PercentDecode(std::string_view text, bool plusIsSpace) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Both digits must lie inside the text, so a cut-off "%4" is copied as it stands. Decoded
    // output is not scanned again: "%2541" gives "%41", not "A".
    if (c == '%' && i + 2 < text.size()) {
      const int high = Text::HexValue(text[i + 1]);
      const int low = Text::HexValue(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.push_back(plusIsSpace && c == '+' ? ' ' : c);
  }
  return out;
}

std::optional<std::string> RequestPath::Normalize(std::string_view rawPath) {
  if (rawPath.empty() || rawPath.front() != '/') return std::nullopt;
  const std::string decoded = Text::SanitizeUtf8(PercentDecode(rawPath, false));
  if (decoded.find('\0') != std::string::npos) return std::nullopt;

  // Dot segments are resolved after decoding, so "%2e%2e" climbs no higher than "..".
  std::vector<std::string_view> kept;
  std::string_view rest(decoded);
  rest.remove_prefix(1);
  bool trailingSlash = false;
  while (true) {
    const auto slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    const bool last = slash == std::string_view::npos;
    if (segment == ".") {
      trailingSlash = last;
    } else if (segment == "..") {
      // At the root there is nothing to drop, so "/../a" becomes "/a".
      if (!kept.empty()) kept.pop_back();
      // Only the final segment settles this flag: "/a/b/.." gives "/a/", whereas "/a/../b" gives
      // "/b".
      trailingSlash = last;
    } else if (last) {
      if (segment.empty()) {
        trailingSlash = true;
      } else {
        kept.push_back(segment);
        trailingSlash = false;
      }
    } else {
      kept.push_back(segment);
    }
    if (last) break;
    rest.remove_prefix(slash + 1);
  }
  std::string path;
  for (const auto segment : kept) {
    path.push_back('/');
    path.append(segment);
  }
  if (path.empty() || trailingSlash) path.push_back('/');
  return path;
}

// "/" gives no segments and "/a/" gives just "a". The views are valid only as long as the text
// behind `path`.
std::vector<std::string_view> RequestPath::Segments(std::string_view path) {
  std::vector<std::string_view> segments;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return segments;
  while (true) {
    const auto slash = path.find('/');
    segments.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return segments;
}

}  // namespace aislewing::api
