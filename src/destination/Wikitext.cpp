/*
 * Turns travel-wiki markup into a section tree, listings, district titles and plain-text blocks.
 * Parse strips comments and dropped blocks from the whole text, then cuts it at heading lines;
 * Blocks takes a section's body, replaces its templates by text and sorts the lines into
 * paragraphs and list items. Both rely on CleanAt for the final wording. CleanAt expands templates
 * and links, whose contents come back to it or to the link expansion one depth higher; at MaxDepth
 * the nested markup is dropped. The internal steps decode characters and so expect UTF-8 that the
 * public entry points have already checked.
 */
#include "destination/Wikitext.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>
#include <unordered_map>

#include "common/HtmlEntities.hpp"
#include "common/Text.hpp"
#include "pois/SharedPatterns.hpp"
#include "pois/WikimediaPoiSource.hpp"

namespace aislewing::destination {

namespace {

// The travel wiki's own reader takes \w as letters, non-spacing marks, decimal digits and
// connector punctuation, and \s as the white space of Text::IsWhiteSpace; PCRE2's own classes
// differ (other digits, only "_", no marks, U+180E), so the patterns spell the classes out.
#define AISLEWING_WORD "\\p{L}\\p{Mn}\\p{Nd}\\p{Pc}"
// Like the class above, this is only the inside of a bracket expression: each pattern adds the
// brackets and may put further characters beside it.
#define AISLEWING_SPACE "\\t\\n\\x0B\\f\\r\\x{85}\\p{Z}"

// IsKey uses this where the Key pattern uses AISLEWING_WORD, so the categories in the mask and in
// the macro must stay the same.
bool IsWord(char32_t c) {
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) &
          (U_GC_L_MASK | U_GC_MN_MASK | U_GC_ND_MASK | U_GC_PC_MASK)) != 0;
}

bool IsAsciiLetter(char32_t c) {
  return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z');
}

bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// "\s+" replaced by one space: a plain run of one class, so a scan gives the pattern's result.
std::string CollapseSpaces(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool inRun = false;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t begin = pos;
    const unsigned char lead = static_cast<unsigned char>(text[pos]);
    char32_t c = lead;
    if (lead < 0x80) {
      ++pos;
    } else {
      c = Text::DecodeUtf8(text, pos);
    }
    if (Text::IsWhiteSpace(c)) {
      // The space is written when a run begins, so leading and trailing runs leave one space too:
      // "  a \n b " becomes " a b ". Callers that want none trim the result.
      if (!inRun) out += ' ';
      inRun = true;
    } else {
      out.append(text.substr(begin, pos - begin));
      inRun = false;
    }
  }
  return out;
}

// "<!--.*?-->" with dot matching line feeds, removed: once no "-->" follows an opening, no later
// opening can close either, so one forward scan gives every match.
std::string RemoveComments(std::string_view text) {
  std::size_t open = text.find("<!--");
  if (open == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  while (open != std::string_view::npos) {
    // The search starts after the four characters of the opening, so "<!-->" does not close
    // itself.
    const std::size_t close = text.find("-->", open + 4);
    if (close == std::string_view::npos) break;
    out.append(text.substr(copied, open - copied));
    copied = close + 3;
    open = text.find("<!--", copied);
  }
  out.append(text.substr(copied));
  return out;
}

// Blocks whose content is markup for pictures, maps or code, never prose: each is dropped whole,
// from its opening tag to its closing one. An opening tag without a closing one stays (the tag
// rule removes the tag itself later).
constexpr std::string_view DroppedBlocks[] = {
    "gallery", "imagemap",     "mapframe",        "maplink", "graph", "timeline",
    "score",   "templatedata", "syntaxhighlight", "source",  "math",  "chem"};

// Where `name` starts a tag at `at` ("<name" then white space, "/" or ">"), compared ignoring
// ASCII case.
bool TagAt(std::string_view text, std::size_t at, std::string_view prefix, std::string_view name) {
  // One more character has to follow the name, because it is read below; a text that ends right
  // after "<math" holds no tag.
  if (at + prefix.size() + name.size() >= text.size()) return false;
  if (text.compare(at, prefix.size(), prefix) != 0) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = text[at + prefix.size() + i];
    // Setting bit 0x20 lowers an ASCII capital, and no other character turns into a letter by it.
    // The name must therefore be given in lower case.
    if (static_cast<char>(c | 0x20) != name[i]) return false;
  }
  const char next = text[at + prefix.size() + name.size()];
  // The character after the name keeps longer names apart: "<sources>" is not "source".
  return next == '>' || next == '/' || next == ' ' || next == '\t' || next == '\n' || next == '\r';
}

// Walks from one "<" to the next and drops a block when its opening tag carries one of the names.
// Blocks of the same name are not nested: the first closing tag ends the block. "<gallery
// mode=x>a.jpg</gallery> text" leaves " text".
std::string RemoveBlocks(std::string_view text) {
  std::string out;
  std::size_t copied = 0;
  // Once a block has no closing tag after some opening, no later opening has one either: each
  // name is searched to the end at most once, which keeps hostile texts linear.
  bool unclosed[std::size(DroppedBlocks)] = {};
  std::size_t nextGreater = std::string_view::npos;  // the first ">" at or after the last opening
  std::size_t at = text.find('<');
  while (at != std::string_view::npos) {
    std::size_t end = std::string_view::npos;
    for (std::size_t k = 0; k < std::size(DroppedBlocks); ++k) {
      const std::string_view name = DroppedBlocks[k];
      if (unclosed[k] || !TagAt(text, at, "<", name)) continue;
      // A ">" found for an earlier opening is used again while it still lies ahead, so the stretch
      // up to it is not searched twice.
      if (nextGreater == std::string_view::npos || nextGreater < at) {
        nextGreater = text.find('>', at);
      }
      const std::size_t tagEnd = nextGreater;
      if (tagEnd == std::string_view::npos) {
        unclosed[k] = true;
        break;
      }
      // A self-closing tag such as "<maplink/>" has no content, so only the tag is dropped and no
      // closing tag is looked for.
      if (text[tagEnd - 1] == '/') {
        end = tagEnd + 1;
        break;
      }
      for (std::size_t close = text.find("</", tagEnd); close != std::string_view::npos;
           close = text.find("</", close + 2)) {
        if (!TagAt(text, close, "</", name)) continue;
        const std::size_t closeEnd = text.find('>', close);
        if (closeEnd != std::string_view::npos) end = closeEnd + 1;
        break;
      }
      if (end == std::string_view::npos) unclosed[k] = true;
      break;
    }
    if (end == std::string_view::npos) {
      // Nothing is dropped here: the "<" stays in the text and the search moves on by one
      // character.
      at = text.find('<', at + 1);
      continue;
    }
    out.append(text.substr(copied, at - copied));
    copied = end;
    at = text.find('<', end);
  }
  // A dropped block ends past position 0, so 0 means that nothing was dropped.
  if (copied == 0) return std::string(text);
  out.append(text.substr(copied));
  return out;
}

// A bare address ends before a closing bracket that closes one opened before the address:
// "(see https://x.org/map)" keeps its ")". Brackets opened inside the address may close inside
// it ("https://x.org/a_(b)").
std::string RemoveBareUrls(const std::string& text, const Regex& pattern) {
  std::string out;
  std::size_t copied = 0;
  std::size_t scanned = 0;
  int round = 0;   // "(" open before the scanned point
  int square = 0;  // "[" open before it
  const auto scan = [&](std::size_t to) {
    for (; scanned < to; ++scanned) {
      const char c = text[scanned];
      if (c == '(') ++round;
      if (c == ')' && round > 0) --round;
      if (c == '[') ++square;
      if (c == ']' && square > 0) --square;
    }
  };
  while (auto match = pattern.Match(text, copied)) {
    scan(match->Position());
    const std::string_view url = match->Group(0);
    std::size_t length = url.size();
    int innerRound = 0;
    int innerSquare = 0;
    for (std::size_t i = 0; i < url.size(); ++i) {
      const char c = url[i];
      if (c == '(') ++innerRound;
      if (c == '[') ++innerSquare;
      const bool closesOuter = (c == ')' && innerRound == 0 && round > 0) ||
                               (c == ']' && innerSquare == 0 && square > 0);
      if (closesOuter) {
        length = i;
        break;
      }
      if (c == ')' && innerRound > 0) --innerRound;
      if (c == ']' && innerSquare > 0) --innerSquare;
    }
    out.append(text, copied, match->Position() - copied);
    copied = match->Position() + length;
    // Brackets inside the removed address are not counted. A bracket the address stopped at still
    // lies ahead, and the next scan counts it as closing its partner.
    scanned = copied;
  }
  if (copied == 0) return text;
  out.append(text, copied);
  return out;
}

// A number as formatnum shows it in English: digits grouped by three with commas. Anything that
// is not a plain decimal number stays as written.
std::string FormatNum(std::string_view value) {
  std::size_t digits = 0;
  while (digits < value.size() && value[digits] >= '0' && value[digits] <= '9') ++digits;
  const std::string_view rest = value.substr(digits);
  // "12." and ".5" are not plain, nor is a number with a sign or with commas already in it.
  const bool plain =
      digits > 0 &&
      (rest.empty() || (rest[0] == '.' && rest.size() > 1 &&
                        rest.find_first_not_of("0123456789", 1) == std::string_view::npos));
  if (!plain) return std::string(value);
  std::string out;
  for (std::size_t i = 0; i < digits; ++i) {
    // A comma goes in wherever a multiple of three digits is left. "1234567.5" has 7 digits, so
    // commas stand before positions 1 and 4: "1,234,567.5".
    if (i > 0 && (digits - i) % 3 == 0) out += ',';
    out += value[i];
  }
  out.append(rest);
  return out;
}

// Units of converted values written as readers know them.
std::string ConvertUnit(std::string_view unit) {
  // Codes are compared with their case, and a unit that is not in the table is returned as it
  // came.
  static const std::pair<std::string_view, std::string_view> table[] = {
      {"C", "°C"},       {"F", "°F"},  {"km2", "km²"},   {"m2", "m²"},
      {"sqmi", "sq mi"}, {"ha", "ha"}, {"mi2", "sq mi"}, {"ft2", "sq ft"}};
  for (const auto& [code, shown] : table) {
    if (unit == code) return std::string(shown);
  }
  return std::string(unit);
}

// Collects the pieces between the marks in a new string, so many marks do not shift the rest of
// the text again and again. The mark must not be empty, or the search would not advance.
std::string RemoveAll(std::string text, std::string_view mark) {
  std::size_t at = text.find(mark);
  if (at == std::string::npos) return text;
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  while (at != std::string::npos) {
    out.append(text, copied, at - copied);
    copied = at + mark.size();
    at = text.find(mark, copied);
  }
  out.append(text, copied);
  return out;
}

std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
  std::size_t at = text.find(from);
  while (at != std::string::npos) {
    text.replace(at, from.size(), to);
    // The search goes on behind the inserted text, so a replacement that contains the searched
    // text is not replaced again.
    at = text.find(from, at + to.size());
  }
  return text;
}

// A coordinate as the invariant culture reads a floating-point number: optional white space and
// sign, digits with one decimal point, an optional exponent; no group separators.
std::optional<double> ReadCoordinate(std::string_view text, double limit) {
  std::string_view s = Text::Trim(text);
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    // The sign is taken off here because std::from_chars accepts no "+". A second sign then fails
    // the digit scan.
    s.remove_prefix(1);
  }
  // The form is checked by hand before the conversion, since std::from_chars would also accept
  // words such as "inf" and "nan".
  std::size_t i = 0;
  std::size_t digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  }
  // Digits may stand on either side of the point, but a lone "." has none.
  if (digits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    std::size_t j = i + 1;
    if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
    const std::size_t from = j;
    while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j;
    // An exponent mark needs digits of its own, so "1e" and "1e+" are refused.
    if (j == from) return std::nullopt;
    i = j;
  }
  if (i != s.size()) return std::nullopt;
  double value = 0;
  const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value);
  // Overflow reads as an infinity there, which is beyond every limit anyway.
  if (error != std::errc() || end != s.data() + s.size()) return std::nullopt;
  if (negative) value = -value;
  // A zero counts as no coordinate, like a value beyond the limit. With limit 90, "-33.9" gives
  // -33.9, while "91" and "0" give none.
  if (!std::isfinite(value) || std::fabs(value) > limit || value == 0) return std::nullopt;
  return value;
}

// A field whose cleaned text is empty, for instance one that held only a comment, becomes absent.
// The optional texts set through here are therefore never empty strings.
std::optional<std::string> CleanOrNull(const std::optional<std::string>& value,
                                       std::string (*clean)(std::string_view, int), int depth) {
  if (!value) return std::nullopt;
  std::string text = clean(*value, depth);
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace

const std::vector<std::string_view>& Wikitext::ListingTypes() {
  static const std::vector<std::string_view> types{"see",   "do",    "buy", "eat",
                                                   "drink", "sleep", "go",  "listing"};
  return types;
}

// The comparison is exact, so the name has to be in lower case already. ParseTemplate lowers
// template names, and ListingAt lowers the "type" parameter before asking.
bool Wikitext::IsListingType(std::string_view name) {
  const auto& types = ListingTypes();
  return std::find(types.begin(), types.end(), name) != types.end();
}

const std::vector<std::pair<std::string_view, std::string_view>>& Wikitext::Currencies() {
  static const std::vector<std::pair<std::string_view, std::string_view>> table{
      {"eur", "€"}, {"usd", "US$"}, {"gbp", "£"}, {"jpy", "¥"}};
  return table;
}

// The codes are in lower case because they are matched against template names, which ParseTemplate
// has lowered: "{{C|25}}" arrives as "c".
const std::vector<std::pair<std::string_view, std::string_view>>& Wikitext::Units() {
  static const std::vector<std::pair<std::string_view, std::string_view>> table{
      {"km", "km"}, {"mi", "mi"}, {"m", "m"}, {"ft", "ft"}, {"c", "°C"}, {"f", "°F"}, {"kg", "kg"}};
  return table;
}

// MatchHeading works out this pattern's three groups (opening signs, text, closing signs) without
// running it, so a change to one has to be made in the other.
const Regex& Wikitext::Heading() {
  static const Regex pattern("^(={1,6})[" AISLEWING_SPACE "]*(.+?)[" AISLEWING_SPACE
                             "]*(={1,6})[" AISLEWING_SPACE "]*$");
  return pattern;
}
const Regex& Wikitext::Comments() {
  static const Regex pattern("<!--.*?-->", Regex::DotAll);
  return pattern;
}
// The self-closing form has to come first. The second form also fits "<ref name=a/>" and would
// then run on to the next "</ref>", taking the prose between them along.
const Regex& Wikitext::References() {
  static const Regex pattern("<ref[^>/]*/>|<ref[^>]*>.*?</ref>", Regex::IgnoreCase | Regex::DotAll);
  return pattern;
}
const Regex& Wikitext::ExternalLink() {
  static const Regex pattern("\\[(?:https?:)?//[^" AISLEWING_SPACE "\\]]+([" AISLEWING_SPACE
                             "]+([^\\]]*))?\\]");
  return pattern;
}
const Regex& Wikitext::BareUrl() {
  static const Regex pattern("https?://[^" AISLEWING_SPACE "]+");
  return pattern;
}
const Regex& Wikitext::Email() {
  static const Regex pattern("[" AISLEWING_WORD ".+-]+@[" AISLEWING_WORD "-]+(\\.[" AISLEWING_WORD
                             "-]+)+");
  return pattern;
}
const Regex& Wikitext::LineBreak() {
  static const Regex pattern("<br[" AISLEWING_SPACE "]*/?>", Regex::IgnoreCase);
  return pattern;
}
const Regex& Wikitext::Tags() {
  static const Regex pattern("<[^>]+>");
  return pattern;
}
const Regex& Wikitext::Spaces() {
  return pois::SharedPatterns::Spaces();
}
const Regex& Wikitext::SpaceBeforePunctuation() {
  static const Regex pattern("[" AISLEWING_SPACE "]+([,.;:!?)])");
  return pattern;
}
// Matches round brackets that hold at most one comma or semicolon besides white space, such as
// "()" or "( , )".
const Regex& Wikitext::EmptyBrackets() {
  static const Regex pattern("\\([" AISLEWING_SPACE "]*[,;]?[" AISLEWING_SPACE "]*\\)");
  return pattern;
}
const Regex& Wikitext::Key() {
  static const Regex pattern("^[" AISLEWING_SPACE "]*[A-Za-z][" AISLEWING_WORD
                             " -]*[" AISLEWING_SPACE "]*$");
  return pattern;
}
const Regex& Wikitext::Item() {
  return pois::SharedPatterns::Item();
}
const Regex& Wikitext::RegionName() {
  static const Regex pattern("^region(\\p{Nd}+)name$", Regex::IgnoreCase);
  return pattern;
}
// Group 1 stops at the first "|" or "]", so "[[Paris/North|the north]]" gives the article
// "Paris/North" and not the text shown for it.
const Regex& Wikitext::LinkTarget() {
  static const Regex pattern("\\[\\[[" AISLEWING_SPACE "]*([^|\\]]+)");
  return pattern;
}
const Regex& Wikitext::Currency() {
  static const Regex pattern("^[a-z]{3}$");
  return pattern;
}
const Regex& Wikitext::Icao() {
  return pois::SharedPatterns::Icao();
}

#undef AISLEWING_WORD
#undef AISLEWING_SPACE

std::optional<Wikitext::HeadingLine> Wikitext::MatchHeading(std::string_view line) {
  // A heading has to begin with "=", so ordinary lines leave here before anything is decoded.
  if (line.empty() || line[0] != '=') return std::nullopt;
  std::vector<char32_t> cps;
  std::vector<std::size_t> offsets;
  cps.reserve(line.size());
  offsets.reserve(line.size() + 1);
  for (std::size_t pos = 0; pos < line.size();) {
    // Keeps the byte position of each character, with one more for the end, so that positions
    // found by character can be cut out of the line by bytes.
    offsets.push_back(pos);
    cps.push_back(Text::DecodeUtf8(line, pos));
  }
  offsets.push_back(line.size());
  const std::size_t n = cps.size();
  std::size_t lead = 0;
  while (lead < n && cps[lead] == U'=') ++lead;
  // The text must end with a run of "=" and white space; group 3 lies in that run.
  std::size_t e = n;
  while (e > 0 && Text::IsWhiteSpace(cps[e - 1])) --e;
  std::size_t b = e;
  while (b > 0 && cps[b - 1] == U'=') --b;
  // Without a closing sign there is no heading, and fewer than two characters cannot hold an
  // opening sign and a text.
  if (b == e || e < 2) return std::nullopt;
  std::size_t w = b;
  while (w > 0 && Text::IsWhiteSpace(cps[w - 1])) --w;
  // Where group 2 may end: anywhere in the white space before the closing run when that run
  // has at most 6 signs, else inside it, at most 6 signs from its end.
  const std::size_t lo = e - b <= 6 ? w : e - 6;
  // Tries the longest opening first, as the pattern's greedy group does. For "====" e is 4, so 4
  // and 3 signs leave no room for a text and a closing sign; 2 signs give Open 2, text "=" and
  // Close 1, which IsHeading then refuses.
  for (std::size_t open = std::min<std::size_t>(lead, 6); open >= 1; --open) {
    if (open + 2 > e) continue;
    std::size_t spaces = 0;
    // White space can follow only when the opening takes the whole leading run; after a shorter
    // opening the next character is another "=".
    if (open == lead) {
      while (open + spaces < n && Text::IsWhiteSpace(cps[open + spaces])) ++spaces;
    }
    // Leaves at least one character for the text and one for the closing sign, even if the text is
    // then white space.
    spaces = std::min(spaces, e - 2 - open);
    const std::size_t p = open + spaces;
    // The text is as short as the pattern allows, but never empty. For "== See ==" e is 9, b is 7
    // and w is 6, so p is 3 and q is 6: the text is "See" with two signs on each side.
    const std::size_t q = std::max(p + 1, lo);
    return HeadingLine{open, e - std::max(q, b), line.substr(offsets[p], offsets[q] - offsets[p])};
  }
  return std::nullopt;
}

bool Wikitext::IsHeading(const HeadingLine& heading) {
  // Equal runs make a heading; so does a line whose runs differ ("==See===") as long as some
  // text stands between them.
  if (heading.Open == heading.Close) return true;
  return Text::Trim(heading.Text).find_first_not_of('=') != std::string_view::npos;
}

bool Wikitext::IsKey(std::string_view text) {
  std::size_t pos = 0;
  std::size_t first = std::string_view::npos;
  while (pos < text.size()) {
    const std::size_t begin = pos;
    const char32_t c = Text::DecodeUtf8(text, pos);
    if (!Text::IsWhiteSpace(c)) {
      if (!IsAsciiLetter(c)) return false;
      first = begin;
      break;
    }
  }
  if (first == std::string_view::npos) return false;
  // Past the letter: word characters, spaces and "-", then only white space.
  bool trailing = false;
  while (pos < text.size()) {
    const char32_t c = Text::DecodeUtf8(text, pos);
    const bool inClass = c == U' ' || c == U'-' || IsWord(c);
    if (Text::IsWhiteSpace(c)) {
      // A plain space may stand within a key, but other white space can only end it: a word after
      // a tab or line feed makes the answer false.
      if (c != U' ') trailing = true;
      continue;
    }
    if (trailing || !inClass) return false;
  }
  return true;
}

// Letter case, outer white space and the width of inner gaps do not count, so " Get  in" equals
// "get in". The collapsed strings live until the comparison has finished, which keeps the trimmed
// views of them valid.
bool Wikitext::SameTitle(std::string_view a, std::string_view b) {
  return Text::EqualsOrdinalIgnoreCase(Text::Trim(CollapseSpaces(a)),
                                       Text::Trim(CollapseSpaces(b)));
}

WikiSection Wikitext::Parse(std::string_view text) {
  std::string source = Text::IsValidUtf8(text) ? std::string(text) : Text::SanitizeUtf8(text);
  // Line ends are unified first because the loop below cuts at "\n" alone. Comments go before the
  // blocks, so that a tag inside a comment cannot open a block.
  source = RemoveComments(ReplaceAll(std::move(source), "\r\n", "\n"));
  if (source.find('<') != std::string::npos) source = RemoveBlocks(source);
  WikiSection root;
  // Holds the chain of open sections from the root to the current one. The root is never popped,
  // so even a level 1 heading becomes its child. Headings of levels 2, 3, 3 and 2 give the root
  // two children, the first with two children of its own.
  std::vector<WikiSection*> stack{&root};
  WikiSection* current = &root;
  std::string buffer;
  std::string_view rest = source;
  while (true) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    const auto heading = MatchHeading(line);
    if (heading && IsHeading(*heading)) {
      // The lines gathered so far belong to the section before this heading; at the first heading
      // that is the root, which so receives the article's introduction.
      current->Body = std::move(buffer);
      buffer.clear();
      WikiSection section;
      // With unequal runs the shorter one decides: "==See===" is a level 2 heading.
      section.Level = static_cast<std::int32_t>(std::min(heading->Open, heading->Close));
      section.Title = Clean(heading->Text);
      while (stack.size() > 1 && stack.back()->Level >= section.Level) stack.pop_back();
      // Only the top of the stack grows, and its earlier children are no longer on the stack,
      // so the pointers kept there stay valid.
      stack.back()->Children.push_back(std::move(section));
      current = &stack.back()->Children.back();
      stack.push_back(current);
    } else {
      buffer.append(line);
      buffer += '\n';
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  current->Body = std::move(buffer);
  return root;
}

// Cuts at each "|" that lies outside inner templates and links: "a|[[b|c]]|d" gives "a", "[[b|c]]"
// and "d". There is always at least one part, even for an empty text, and ParseTemplate and
// LinkTextAt read the first without a test.
std::vector<std::string_view> Wikitext::SplitParts(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t braces = 0;
  std::size_t brackets = 0;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    const bool pair = i + 1 < text.size() && text[i + 1] == c;
    if (pair && c == '{') {
      // A pair is consumed as a whole, so "{{{" followed by another character opens one level and
      // leaves a single brace.
      ++braces;
      i += 2;
    } else if (pair && c == '}' && braces > 0) {
      // Reached only while a template is open. A stray "}}" counts as plain text, so the unsigned
      // count cannot wrap and later bars still separate parts.
      --braces;
      i += 2;
    } else if (pair && c == '[') {
      ++brackets;
      i += 2;
    } else if (pair && c == ']' && brackets > 0) {
      --brackets;
      i += 2;
    } else {
      if (c == '|' && braces == 0 && brackets == 0) {
        parts.push_back(text.substr(start, i - start));
        start = i + 1;
      }
      ++i;
    }
  }
  parts.push_back(text.substr(start));
  return parts;
}

// Finds the "=" between a key and its value while skipping those inside brackets of either kind:
// "see=[[a=b]]" gives 3 and "[[a=b]]" gives -1. At 0 the key would be empty, and ParseTemplate
// then takes the part as positional.
std::ptrdiff_t Wikitext::TopLevelEquals(std::string_view text) {
  std::ptrdiff_t depth = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}') {
      --depth;
    } else if (c == '=' && depth == 0) {
      return static_cast<std::ptrdiff_t>(i);
    }
  }
  return -1;
}

// Expects the text between the outer braces. "See|name=Old Mill|x" gives the name "see", the named
// value "Old Mill" under "name" and the positional value "x".
WikiTemplate Wikitext::ParseTemplate(std::string_view inner) {
  const auto parts = SplitParts(inner);
  WikiTemplate result;
  result.Name = Text::ToLowerInvariant(Text::Trim(parts[0]));
  // Many parameters (hostile or not) must not make key lookups quadratic.
  std::unordered_map<std::string_view, std::size_t, Text::IgnoreCaseHash, Text::IgnoreCaseEqual>
      index;
  for (std::size_t i = 1; i < parts.size(); ++i) {
    const std::string_view part = parts[i];
    const std::ptrdiff_t k = TopLevelEquals(part);
    if (k > 0 && IsKey(part.substr(0, static_cast<std::size_t>(k)))) {
      const std::string_view key = Text::Trim(part.substr(0, static_cast<std::size_t>(k)));
      std::string value(Text::Trim(part.substr(static_cast<std::size_t>(k) + 1)));
      // The index keys are views into the template's source text and not into Named, whose strings
      // may move as it grows. A repeated key finds its first place and overwrites the value there,
      // which keeps the order.
      const auto [at, added] = index.try_emplace(key, result.Named.size());
      if (added) {
        result.Named.emplace_back(std::string(key), std::move(value));
      } else {
        result.Named[at->second].second = std::move(value);
      }
    } else {
      result.Positional.emplace_back(Text::Trim(part));
    }
  }
  return result;
}

std::optional<WikiListing> Wikitext::Listing(const WikiTemplate& tpl,
                                             std::string_view defaultType) {
  return ListingAt(tpl, defaultType, 1);
}

std::optional<WikiListing> Wikitext::ListingAt(const WikiTemplate& tpl,
                                               std::string_view defaultType, int depth) {
  if (!IsListingType(tpl.Name)) return std::nullopt;
  WikiListing listing;
  listing.Type = tpl.Name;
  if (tpl.Name == "listing") {
    const auto type = tpl.Get("type");
    const std::string lower = type ? Text::ToLowerInvariant(*type) : std::string();
    // A missing or unknown type falls back to the caller's default, which is taken as given.
    listing.Type = type && IsListingType(lower) ? lower : std::string(defaultType);
  }
  const auto name = tpl.Get("name");
  listing.Name = name ? CleanAt(*name, depth) : std::string();
  // Tested after cleaning, because a name made of markup alone can come out empty; such a template
  // is no listing.
  if (listing.Name.empty()) return std::nullopt;
  const auto text = [&](std::string_view key) {
    return CleanOrNull(tpl.Get(key), &CleanAt, depth);
  };
  listing.Alt = text("alt");
  listing.Address = text("address");
  listing.Directions = text("directions");
  listing.Hours = text("hours");
  listing.Price = text("price");
  listing.CheckIn = text("checkin");
  listing.CheckOut = text("checkout");
  listing.Content = text("content");
  listing.Wikipedia = text("wikipedia");
  if (auto image = tpl.Get("image")) {
    std::string_view value = *image;
    const std::size_t colon = value.find(':');
    if (colon != std::string_view::npos && colon != 0) {
      const std::string prefix = Text::ToLowerInvariant(Text::Trim(value.substr(0, colon)));
      // Only these two prefixes are cut off; any other stays part of the name. Together with the
      // replacement below, "File:Old_Mill.jpg" becomes "Old Mill.jpg".
      if (prefix == "file" || prefix == "image") value = Text::Trim(value.substr(colon + 1));
    }
    std::string file(value);
    std::replace(file.begin(), file.end(), '_', ' ');
    if (!file.empty()) listing.Image = std::move(file);
  }
  // The identifier is not cleaned but has to match the item pattern as written; otherwise the
  // member stays absent.
  if (auto wikidata = tpl.Get("wikidata"); wikidata && Item().IsMatch(*wikidata)) {
    listing.Wikidata = std::move(wikidata);
  }
  if (const auto lat = tpl.Get("lat")) listing.Lat = ReadCoordinate(*lat, 90);
  auto lon = tpl.Get("long");
  // "lon" is looked at only when "long" is missing or blank. Latitude and longitude are read
  // separately, so a listing can end up with just one of them.
  if (!lon) lon = tpl.Get("lon");
  if (lon) listing.Lon = ReadCoordinate(*lon, 180);
  return listing;
}

// "Region12name" gives 12; a key of another form gives NoRegion, which Districts skips.
std::int32_t Wikitext::RegionNumber(std::string_view key) {
  const auto match = RegionName().Match(key);
  if (!match) return NoRegion;
  // Digits of other scripts, and numbers beyond 32 bits, name no region.
  const std::string_view digits = match->Group(1);
  std::int32_t number = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (error != std::errc() || end != digits.data() + digits.size()) return NoRegion;
  return number;
}

// Collects the article titles linked from "regionlist" templates in the "Districts" section and
// everything below it. Titles are compared exactly, and a repeated one keeps its first place.
std::vector<std::string> Wikitext::Districts(const WikiSection& root) {
  std::vector<std::string> titles;
  const WikiSection* districts = root.Find("Districts");
  if (districts == nullptr) return titles;
  districts->All([&](const WikiSection& section) {
    Templates(section.Body, [&](const TemplateAt& found) {
      if (found.Template.Name != "regionlist") return true;
      // The pointers lead into the template being visited, so this list is used up before the
      // visitor returns.
      std::vector<std::pair<std::int32_t, const std::string*>> regions;
      for (const auto& [key, value] : found.Template.Named) {
        const std::int32_t number = RegionNumber(key);
        if (number != NoRegion) regions.emplace_back(number, &value);
      }
      // Sorting by number puts region 2 before region 10 however the template lists them. The
      // stable sort keeps the written order for keys with the same number, such as "region1name"
      // and "region01name".
      std::stable_sort(regions.begin(), regions.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      for (const auto& region : regions) {
        const auto match = LinkTarget().Match(*region.second);
        if (!match) continue;
        std::string title(Text::Trim(match->Group(1)));
        if (title.empty() || std::find(titles.begin(), titles.end(), title) != titles.end()) {
          continue;
        }
        titles.push_back(std::move(title));
      }
      return true;
    });
    return true;
  });
  return titles;
}

std::vector<GuideBlock> Wikitext::Blocks(std::string_view body) {
  // Valid text is not copied: checked stays empty and source views the caller's text directly.
  const std::string checked = Text::IsValidUtf8(body) ? std::string() : Text::SanitizeUtf8(body);
  const std::string_view source = checked.empty() ? body : std::string_view(checked);
  std::string text;
  text.reserve(source.size());
  std::size_t copied = 0;
  // Templates are replaced before the text is cut into lines. A listing's cleaned fields hold no
  // line feeds, so a listing written over many lines still ends up within one block.
  Templates(source, [&](const TemplateAt& found) {
    text.append(source.substr(copied, found.Start - copied));
    copied = found.End;
    const auto listing = ListingAt(found.Template, "listing", 1);
    if (!listing) {
      text += TemplateTextAt(found.Template, 1);
      return true;
    }
    // The name "Old Mill", alt "museum", content "Flour and stones." and price "€5" give "Old Mill
    // (museum): Flour and stones. Price: €5."
    text += listing->Name;
    if (listing->Alt) text += " (" + *listing->Alt + ")";
    if (listing->Content || listing->Price) {
      text += ": ";
      if (listing->Content) text += *listing->Content;
      if (listing->Content && listing->Price) text += ' ';
      if (listing->Price) text += "Price: " + *listing->Price + ".";
    }
    return true;
  });
  text.append(source.substr(copied));

  std::vector<GuideBlock> blocks;
  std::string paragraph;
  // Ends the paragraph gathered so far. If cleaning leaves nothing, as with a line that holds only
  // a picture link, no block is made.
  const auto flush = [&] {
    std::string cleaned = CleanAt(paragraph, 0);
    if (!cleaned.empty()) blocks.push_back(GuideBlock{"p", std::move(cleaned)});
    paragraph.clear();
  };
  int tables = 0;
  std::string_view rest = text;
  while (true) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = Text::TrimEnd(rest.substr(0, end));
    // Counted before the test below, so the opening line of a table is left out like its rows.
    // Nested tables raise the count further, and text is taken up again once it is back at 0.
    if (line.starts_with("{|")) ++tables;
    if (tables <= 0) {
      if (line.empty() || line.starts_with("----")) {
        flush();
      } else if (line[0] == '#' || line[0] == '*' || line[0] == ':' || line[0] == ';') {
        flush();
        // Strips the whole run of marks, so "* a" and "** a" both become a plain "li" block
        // without a nesting level.
        const std::size_t from = line.find_first_not_of("*#:;");
        std::string item = CleanAt(from == std::string_view::npos ? "" : line.substr(from), 0);
        if (!item.empty()) blocks.push_back(GuideBlock{"li", std::move(item)});
      } else {
        // A single line break does not end a paragraph in wikitext, so consecutive lines are
        // joined by a space.
        paragraph.append(line);
        paragraph += ' ';
      }
    } else if (line.starts_with("|}")) {
      --tables;
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  // The last paragraph may have no empty line or list item after it that would have ended it.
  flush();
  return blocks;
}

std::string Wikitext::Clean(std::string_view text) {
  if (Text::IsValidUtf8(text)) return CleanAt(text, 0);
  return CleanAt(Text::SanitizeUtf8(text), 0);
}

std::string Wikitext::CleanAt(std::string_view text, int depth) {
  if (text.empty()) return {};
  // Nested templates hand each level most of the text again, so the first steps read views and
  // copy only what they change.
  const bool comments = Contains(text, "<!--");
  std::string s = comments ? RemoveComments(text) : std::string();
  const std::string_view source = comments ? std::string_view(s) : text;
  if (source.find('<') != std::string_view::npos) {
    // Footnotes are removed before templates are expanded, so a template inside a footnote adds
    // nothing to the text.
    s = References().Replace(RemoveBlocks(source), "");
    s = ExpandTemplatesAt(s, depth);
  } else {
    s = ExpandTemplatesAt(source, depth);
  }
  // Each step runs only where its pattern could match at all; that changes no result.
  if (Contains(s, "[[")) s = ExpandLinksAt(s, depth);
  if (Contains(s, "//")) {
    s = ExternalLink().Replace(s, "$2");
    s = RemoveBareUrls(s, BareUrl());
  }
  if (s.find('@') != std::string::npos) s = Email().Replace(s, "");
  // The three-quote mark has to go first, since removing pairs alone would leave one quote on each
  // side of a bold word.
  s = RemoveAll(RemoveAll(std::move(s), "'''"), "''");
  if (s.find('<') != std::string::npos) {
    // Line breaks become spaces before the other tags vanish, so "a<br>b" reads "a b" and not
    // "ab".
    s = LineBreak().Replace(s, " ");
    s = Tags().Replace(s, "");
  }
  // Entities are decoded after the tag step, so "&lt;b&gt;" stays visible as "<b>", and before the
  // collapse, which also takes in the space that "&nbsp;" turns into.
  if (s.find('&') != std::string::npos) s = HtmlEntities::Decode(s);
  s = CollapseSpaces(s);
  s = SpaceBeforePunctuation().Replace(s, "$1");
  if (s.find('(') != std::string::npos) {
    std::string emptied = EmptyBrackets().Replace(s, "");
    // An address removed from between brackets leaves "( ), for": the comma moves up too.
    if (emptied.size() != s.size()) emptied = SpaceBeforePunctuation().Replace(emptied, "$1");
    s = std::move(emptied);
  }
  // Emptied brackets leave the spaces from both sides next to each other: "a () b" has become "a
  // b".
  s = CollapseSpaces(s);
  return std::string(Text::Trim(s));
}

std::string Wikitext::ExpandTemplates(std::string_view text) {
  return ExpandTemplatesAt(text, 0);
}

std::string Wikitext::ExpandTemplatesAt(std::string_view text, int depth) {
  if (!Contains(text, "{{")) return std::string(text);
  std::string out;
  std::size_t copied = 0;
  Spans(text, '{', '}', [&](Span span) {
    out.append(text.substr(copied, span.Start - copied));
    copied = span.End;
    // At MaxDepth nothing is added while copied has already moved on, so the template disappears.
    // This bounds the recursion.
    if (depth < MaxDepth) {
      // The span includes both pairs of braces, hence 2 and 4: the 8 characters of "{{km|5}}" give
      // "km|5".
      out += TemplateTextAt(ParseTemplate(text.substr(span.Start + 2, span.End - span.Start - 4)),
                            depth + 1);
    }
    return true;
  });
  out.append(text.substr(copied));
  return out;
}

std::string Wikitext::TemplateText(const WikiTemplate& tpl) {
  return TemplateTextAt(tpl, 1);
}

// Gives the words a reader sees in place of a template; a name that no rule below knows gives an
// empty text. The first rule that fits decides, so their order matters.
std::string Wikitext::TemplateTextAt(const WikiTemplate& tpl, int depth) {
  const std::string& name = tpl.Name;
  if (IsListingType(name)) {
    const auto value = tpl.Get("name");
    // Within running text a listing shrinks to its name; Blocks writes the longer form for the
    // listings it meets itself.
    return value ? CleanAt(*value, depth) : std::string();
  }
  const auto first = [&] {
    return tpl.Positional.empty() ? std::string() : CleanAt(tpl.Positional[0], depth);
  };
  for (const auto& [code, symbol] : Currencies()) {
    if (name == code) return std::string(symbol) + first();
  }
  // Other three-letter names with exactly one value are taken as currency codes, so "{{chf|20}}"
  // gives "CHF 20".
  if (tpl.Positional.size() == 1 && Currency().IsMatch(name)) {
    return std::string(Text::Trim(Text::ToUpperInvariant(name) + " " + first()));
  }
  for (const auto& [code, unit] : Units()) {
    if (name != code) continue;
    const std::string value = first();
    // A unit without a value would be a stray word, so nothing is shown.
    if (value.empty()) return {};
    // Degree signs stand close to the number: "{{c|25}}" gives "25 °C" and then "25°C", while
    // "{{km|5}}" stays "5 km".
    return ReplaceAll(value + " " + std::string(unit), " °", "°");
  }
  if (name == "iata" || name == "nowrap" || name == "nobr") return first();
  if (name.starts_with("formatnum:")) {
    // The number follows the colon and so is part of the template's name; 10 is the length of
    // "formatnum:".
    return FormatNum(Text::Trim(CleanAt(tpl.Name.substr(10), depth)));
  }
  if (name == "convert" || name == "cvt") {
    // The first value with its unit; a range ("5|to|10|km") names its unit after the second.
    static constexpr std::string_view joins[] = {"-", "–", "to", "and", "or", "by", "x", "+/-"};
    const auto& p = tpl.Positional;
    if (p.empty()) return {};
    std::size_t unit = 1;
    // "5|to|10|km" has a joining word at index 1, so the unit is at index 3 and the text is "5
    // km". "30|C|F" keeps index 1 and gives "30°C".
    if (p.size() > 3 &&
        std::find(std::begin(joins), std::end(joins), Text::Trim(p[1])) != std::end(joins)) {
      unit = 3;
    }
    const std::string value = first();
    if (value.empty() || unit >= p.size()) return value;
    return ReplaceAll(value + " " + ConvertUnit(Text::Trim(p[unit])), " °", "°");
  }
  if (name == "lang" || name.starts_with("lang-")) {
    return tpl.Positional.size() >= 2 ? CleanAt(tpl.Positional[1], depth) : std::string();
  }
  if (name == "marker") {
    const auto value = tpl.Get("name");
    return value ? CleanAt(*value, depth) : std::string();
  }
  return {};
}

std::string Wikitext::ExpandLinks(std::string_view text) {
  return ExpandLinksAt(text, 0);
}

std::string Wikitext::ExpandLinksAt(std::string_view text, int depth) {
  if (!Contains(text, "[[")) return std::string(text);
  std::string out;
  std::size_t copied = 0;
  Spans(text, '[', ']', [&](Span span) {
    out.append(text.substr(copied, span.Start - copied));
    copied = span.End;
    // The same limit as for templates: a link nested too deeply is dropped together with its text.
    if (depth < MaxDepth) {
      out += LinkTextAt(text.substr(span.Start + 2, span.End - span.Start - 4), depth + 1);
    }
    return true;
  });
  out.append(text.substr(copied));
  return out;
}

std::string Wikitext::LinkText(std::string_view inner) {
  return LinkTextAt(inner, 1);
}

std::string Wikitext::LinkTextAt(std::string_view inner, int depth) {
  const auto parts = SplitParts(inner);
  std::string_view target = Text::Trim(parts[0]);
  while (!target.empty() && target[0] == ':') target.remove_prefix(1);
  const std::size_t colon = target.find(':');
  if (colon != std::string_view::npos && colon != 0) {
    const std::string prefix = Text::ToLowerInvariant(Text::Trim(target.substr(0, colon)));
    if (prefix == "file" || prefix == "image" || prefix == "category" || prefix == "media") {
      // Pictures, media files and categories have no place in running text, captions included.
      return {};
    }
    // A link without its own text shows its target without the prefix: "fr:Paris" gives "Paris".
    if (parts.size() == 1) target = target.substr(colon + 1);
  }
  std::string_view shown = parts.size() > 1 ? parts.back() : target;
  if (parts.size() == 1) {
    const std::size_t hash = shown.find('#');
    // With no text of its own, a link to a section shows the section's name: "Paris#See" gives
    // "See".
    if (hash != std::string_view::npos) shown = shown.substr(hash + 1);
  }
  // The shown text, such as a caption, may hold links itself; the depth was already raised by the
  // caller.
  return ExpandLinksAt(shown, depth);
}

// Shortens a text, preferably at the end of a sentence. Both limits count UTF-16 units, and a text
// no longer than soft comes back whole, only trimmed.
std::string Wikitext::Cut(std::string_view text, std::size_t soft, std::size_t hard) {
  const std::string_view t = Text::Trim(text);
  const std::size_t length = Text::Utf16Length(t);
  if (soft >= length) return std::string(t);
  std::optional<std::size_t> cut;
  std::size_t units = 0;
  for (std::size_t pos = 0; pos < t.size() && units < hard;) {
    const std::size_t begin = pos;
    const char32_t c = Text::DecodeUtf8(t, pos);
    if (pois::WikimediaPoiSource::IsSentenceEnd(t, begin)) {
      cut = pos;
      // Each sentence end replaces the one before until one reaches soft. With soft 100, hard 200
      // and sentences ending after 60, 120 and 150 units, 60 is noted first and 120 is the cut.
      if (units + 1 >= soft) break;
    }
    units += c > 0xFFFF ? 2 : 1;
  }
  if (cut) return std::string(t.substr(0, *cut));
  if (hard >= length) return std::string(t);
  std::optional<std::size_t> space;
  units = 0;
  // The character after exactly hard units is looked at too, because a space there means that the
  // last word fits whole: "Paris city" with hard 5 gives "Paris…". The ellipsis comes on top of
  // the limit.
  for (std::size_t pos = 0; pos < t.size() && units <= hard;) {
    const std::size_t begin = pos;
    const char32_t c = Text::DecodeUtf8(t, pos);
    if (c == U' ') space = begin;
    units += c > 0xFFFF ? 2 : 1;
  }
  const std::string head =
      space && *space > 0 ? std::string(t.substr(0, *space)) : Text::TruncateUtf16(t, hard);
  return head + "…";
}

}  // namespace aislewing::destination
