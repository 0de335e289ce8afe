#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/Regex.hpp"
#include "destination/GuideBlock.hpp"
#include "destination/WikiListing.hpp"
#include "destination/WikiSection.hpp"
#include "destination/WikiTemplate.hpp"

namespace aislewing::destination {

/// Reads travel-wiki source text: heading sections, template calls, listings, text blocks, and
/// the cleaning of any fragment into plain display text. Pure functions; every index is a byte
/// offset into UTF-8 text, every length compared with a limit counts UTF-16 code units.
///
/// Wikitext is editable by anyone, so nothing here may take long or fail on hostile text: the
/// heading and parameter-name tests are linear scanners, every other pattern runs under the
/// pattern wrapper's match limit (a search that hits it counts as no further match), and nesting
/// of "{{" and "[[" is followed at most `MaxDepth` levels deep (deeper spans read as empty).
///
/// Threading: stateless; the patterns and tables are built once and shared read-only.
struct Wikitext {
  Wikitext() = delete;

  /// The deepest nesting of "{{" or "[[" spans that is expanded.
  static constexpr int MaxDepth = 32;
  /// The region number of a key that names no region.
  static constexpr std::int32_t NoRegion = 2147483647;

  /// One outermost doubled-bracket span: [Start, End) in bytes.
  struct Span {
    std::size_t Start = 0;
    std::size_t End = 0;
  };
  /// One outermost template call and its span.
  struct TemplateAt {
    WikiTemplate Template;
    std::size_t Start = 0;
    std::size_t End = 0;
  };

  static const std::vector<std::string_view>& ListingTypes();
  static bool IsListingType(std::string_view name);
  /// Currency template names and their symbols, in table order.
  static const std::vector<std::pair<std::string_view, std::string_view>>& Currencies();
  /// Unit template names and their unit texts, in table order.
  static const std::vector<std::pair<std::string_view, std::string_view>>& Units();

  // The patterns, compiled once (Unicode classes written out as the travel wiki's own reader
  // understands them).
  static const Regex& Heading();
  static const Regex& Comments();
  static const Regex& References();
  static const Regex& ExternalLink();
  static const Regex& BareUrl();
  static const Regex& Email();
  static const Regex& LineBreak();
  static const Regex& Tags();
  static const Regex& Spaces();
  static const Regex& SpaceBeforePunctuation();
  static const Regex& EmptyBrackets();
  static const Regex& Key();
  static const Regex& Item();
  static const Regex& RegionName();
  static const Regex& LinkTarget();
  static const Regex& Currency();
  static const Regex& Icao();

  /// The article's root section. Malformed UTF-8 is read as U+FFFD.
  static WikiSection Parse(std::string_view text);
  static bool SameTitle(std::string_view a, std::string_view b);

  /// Visits the outermost spans from `open open` to its matching `close close`, in order, while
  /// `visit(Span)` returns true.
  template <typename Visit>
  static void Spans(std::string_view text, char open, char close, Visit&& visit) {
    std::size_t i = 0;
    std::size_t depth = 0;
    std::size_t start = 0;
    while (i + 1 < text.size()) {
      if (text[i] == open && text[i + 1] == open) {
        if (depth == 0) start = i;
        ++depth;
        i += 2;
      } else if (text[i] == close && text[i + 1] == close && depth > 0) {
        --depth;
        if (depth == 0 && !visit(Span{start, i + 2})) return;
        i += 2;
      } else {
        ++i;
      }
    }
  }
  /// Visits the outermost template calls, in order, while `visit(TemplateAt)` returns true.
  template <typename Visit>
  static void Templates(std::string_view text, Visit&& visit) {
    Spans(text, '{', '}', [&](Span span) {
      return visit(TemplateAt{ParseTemplate(text.substr(span.Start + 2, span.End - span.Start - 4)),
                              span.Start, span.End});
    });
  }

  static std::vector<std::string_view> SplitParts(std::string_view text);
  static WikiTemplate ParseTemplate(std::string_view inner);
  /// Byte index of the first "=" outside brackets, or -1.
  static std::ptrdiff_t TopLevelEquals(std::string_view text);
  static std::optional<WikiListing> Listing(const WikiTemplate& tpl, std::string_view defaultType);
  static std::vector<std::string> Districts(const WikiSection& root);
  static std::int32_t RegionNumber(std::string_view key);
  static std::vector<GuideBlock> Blocks(std::string_view body);
  /// Plain display text of a wikitext fragment; always valid UTF-8.
  static std::string Clean(std::string_view text);
  static std::string ExpandTemplates(std::string_view text);
  static std::string ExpandLinks(std::string_view text);
  static std::string TemplateText(const WikiTemplate& tpl);
  static std::string LinkText(std::string_view inner);
  /// Cuts trimmed text to about `soft` UTF-16 code units, at most `hard`, at a sentence end when
  /// there is one, else at a space with "…" added.
  static std::string Cut(std::string_view text, std::size_t soft, std::size_t hard);

  /// The result of the heading pattern on one line: the runs of "=" and the heading text.
  struct HeadingLine {
    std::size_t Open = 0;
    std::size_t Close = 0;
    std::string_view Text;
  };
  /// The heading pattern's first match on a line without line feeds, found in linear time.
  static std::optional<HeadingLine> MatchHeading(std::string_view line);
  /// Whether a matched heading line opens a section: equal runs of "=", or unequal ones around
  /// some text (then the shorter run gives the level).
  static bool IsHeading(const HeadingLine& heading);
  /// Whether the parameter-name pattern matches, tested in linear time.
  static bool IsKey(std::string_view text);

 private:
  static std::string CleanAt(std::string_view text, int depth);
  static std::string ExpandTemplatesAt(std::string_view text, int depth);
  static std::string ExpandLinksAt(std::string_view text, int depth);
  static std::string TemplateTextAt(const WikiTemplate& tpl, int depth);
  static std::string LinkTextAt(std::string_view inner, int depth);
  static std::optional<WikiListing> ListingAt(const WikiTemplate& tpl, std::string_view defaultType,
                                              int depth);
};

}  // namespace aislewing::destination
