/*
 * Checks how wikitext is turned into section trees, templates, listings, plain text, blocks,
 * district names and shortened texts. Most tests walk a table of inputs and expected results and
 * stream the input into the failure message, so that a failing row can be told from its
 * neighbours. There is no fixture and no shared state, so the tests can run in any order. The
 * expected strings are exact down to spaces and line ends, which makes a change in trimming show
 * up here first. The last test feeds long, repetitive texts and looks at the result, not at the
 * time taken.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "common/Text.hpp"
#include "destination/Wikitext.hpp"

namespace aislewing::destination {
namespace {

// "level:title{body}" for each section, children in brackets.
std::string Outline(const WikiSection& section) {
  // Siblings follow one another without a separator, and a section without children gets no
  // brackets, so "1:{}" is a root with neither title, body nor children.
  std::string out = std::to_string(section.Level) + ":" + section.Title + "{" + section.Body + "}";
  if (!section.Children.empty()) {
    out += "[";
    for (const auto& child : section.Children) out += Outline(child);
    out += "]";
  }
  return out;
}

// The root has level 1 and an empty title, and holds the text before the first heading. Even "=
// Intro =", also level 1, becomes its child. A level 3 heading may hang directly under the root,
// with no level 2 put in between. Body lines end in "\n" even where the input's last line does
// not, and a heading inside a comment opens nothing.
TEST(Wikitext, ParseBuildsTheSectionTree) {
  const struct {
    std::string Text;
    std::string Outline;
  } cases[] = {
      {"Just text\nmore", "1:{Just text\nmore\n}"},
      {"==See===\nx", "1:{}[2:See{x\n}]"},
      {"lead\n= Intro =\nbody", "1:{lead\n}[1:Intro{body\n}]"},
      {"lead\n=== A ===\nbody", "1:{lead\n}[3:A{body\n}]"},
      {"== Get in ==\na\n=== By plane ===\nb\n== See ==\nc",
       "1:{}[2:Get in{a\n}[3:By plane{b\n}]2:See{c\n}]"},
      {"a\r\nb<!-- gone\n== Hidden ==\n-->\n== End ==", "1:{a\nb\n}[2:End{}]"},
      {"== ''Eat'' &amp; drink ==\n", "1:{}[2:Eat & drink{\n}]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Outline(Wikitext::Parse(c.Text)), c.Outline) << c.Text;
  }
}

// Two sections share a title apart from case: a level 3 one under "Get in" and a later level 2
// one. Find descends into "Get in" first and so gives "first", while Child looks at the root's own
// children and gives "second".
TEST(Wikitext, SectionsAreFoundByTitleDepthFirst) {
  const auto root = Wikitext::Parse(
      "== Get in ==\n=== Districts ===\nfirst\n== districts ==\nsecond\n== See ==\n");
  // Fatal on failure, because the next line dereferences the result of the same search.
  ASSERT_NE(root.Find("DISTRICTS"), nullptr);
  EXPECT_EQ(root.Find("  Districts ")->Body, "first\n");
  EXPECT_EQ(root.Child("Districts")->Body, "second\n");
  EXPECT_EQ(root.Child("Nowhere"), nullptr);
  int visited = 0;
  // The callback's result decides whether the walk goes on: the first call returns 1 < 2, the
  // second 2 < 2, which ends it. The tree has four sections below the root, so a walk that ignored
  // the result would count past 2.
  root.All([&](const WikiSection&) { return ++visited < 2; });
  EXPECT_EQ(visited, 2);
  EXPECT_TRUE(Wikitext::SameTitle(" Get \t in ", "get in"));
  EXPECT_FALSE(Wikitext::SameTitle("Getin", "Get in"));
}

// Random short lines over the characters that matter: the scanners must give the patterns' first
// match exactly.
TEST(Wikitext, ScannersAgreeWithTheirPatterns) {
  // The fixed seed gives the same lines on each run, so a failure can be repeated.
  std::mt19937 random(24);
  // "=" fills three of the ten places, so that runs of it, and with them headings, turn up often
  // enough.
  const std::vector<std::string> headingAlphabet{"=",  "=",  "=",      " ",      "x",
                                                 "\t", "\r", "\u2028", "\u180E", "é"};
  // Holds digits, spaces and a combining mark from outside ASCII, where a scanner and a pattern
  // can easily disagree about the class of a character.
  const std::vector<std::string> keyAlphabet{
      "a", "Z", "1", "²", "_", "-", " ", "\t", "é", "\u0301", ".", "\u00A0", "\u0663", "\u180E"};
  // Draws 0 to 12 entries, so the empty string is tried too. The length counts entries and not
  // bytes, since several entries take more than one byte.
  const auto draw = [&](const std::vector<std::string>& alphabet) {
    std::string text;
    const int length = static_cast<int>(random() % 13);
    for (int i = 0; i < length; ++i) text += alphabet[random() % alphabet.size()];
    return text;
  };
  for (int round = 0; round < 20000; ++round) {
    const std::string line = draw(headingAlphabet);
    const auto expected = Wikitext::Heading().Match(line);
    const auto actual = Wikitext::MatchHeading(line);
    // Fatal, because the block below reads actual whenever the pattern has matched.
    ASSERT_EQ(actual.has_value(), expected.has_value()) << line;
    if (expected) {
      EXPECT_EQ(actual->Open, expected->Group(1).size()) << line;
      EXPECT_EQ(actual->Text, expected->Group(2)) << line;
      EXPECT_EQ(actual->Close, expected->Group(3).size()) << line;
    }
    const std::string key = draw(keyAlphabet);
    EXPECT_EQ(Wikitext::IsKey(key), Wikitext::Key().IsMatch(key)) << key;
  }
}

TEST(Wikitext, TemplatesSplitAtTopLevelBarsOnly) {
  // The bars inside the link and inside {{eur|5}} do not split. " NAME " is trimmed and
  // lowercased, so it replaces the value of the earlier "name" but keeps its first place. "1=x"
  // and "²x=y" do not count as named and stay whole among the positional values.
  const auto tpl = Wikitext::ParseTemplate(
      " See |name=[[Old Town|Old town]] hall|1=x|plain| NAME = again|"
      "alt={{eur|5}}|²x=y");
  EXPECT_EQ(tpl.Name, "see");
  ASSERT_EQ(tpl.Named.size(), 2u);
  EXPECT_EQ(tpl.Named[0], (std::pair<std::string, std::string>{"name", "again"}));
  EXPECT_EQ(tpl.Named[1].second, "{{eur|5}}");
  EXPECT_EQ(tpl.Positional, (std::vector<std::string>{"1=x", "plain", "²x=y"}));

  std::vector<std::string> found;
  // Offsets count from the start of the text: "{{x|{{y}}}}" covers 2 to 12 and "{{z}}" starts at
  // 19. The nested y is not reported by itself, and the stray "}}" and the unclosed "{{open" are
  // passed over.
  Wikitext::Templates("a {{x|{{y}}}} b }} {{z}} {{open", [&](const Wikitext::TemplateAt& at) {
    found.push_back(at.Template.Name + "@" + std::to_string(at.Start));
    return true;
  });
  EXPECT_EQ(found, (std::vector<std::string>{"x@2", "z@19"}));
  // The "=" at 3 lies inside the brackets, so the one at 6 is found. An unmatched "}" ahead of the
  // sign gives -1.
  EXPECT_EQ(Wikitext::TopLevelEquals("a[b=c]=d"), 6);
  EXPECT_EQ(Wikitext::TopLevelEquals("}=x"), -1);
}

TEST(Wikitext, ListingsReadTheirParameters) {
  const auto listing = [](std::string_view inner) {
    return Wikitext::Listing(Wikitext::ParseTemplate(inner), "see");
  };
  // A latitude of 0 is expected to read as absent, and "long" wins over "lon". The image loses its
  // "File:" prefix and its underscores.
  const auto hall = listing(
      "see|name=[[Old Town|Old town]] hall|alt=x|lat=0|long=-73.98|lon=5|"
      "image=File:A_b.jpg|wikidata=Q42|content=Gothic.|price={{eur|5}}");
  ASSERT_TRUE(hall);
  EXPECT_EQ(hall->Type, "see");
  EXPECT_EQ(hall->Name, "Old town hall");
  EXPECT_EQ(hall->Alt, "x");
  EXPECT_EQ(hall->Lat, std::nullopt);
  EXPECT_EQ(hall->Lon, -73.98);
  EXPECT_EQ(hall->Image, "A b.jpg");
  EXPECT_EQ(hall->Wikidata, "Q42");
  EXPECT_EQ(hall->Price, "€5");
  EXPECT_EQ(hall->Hours, std::nullopt);

  // A listing needs a name that is still there after cleaning: one made only of a comment counts
  // as none.
  const struct {
    std::string Inner;
    std::optional<std::string> Type;
  } types[] = {
      {"listing|type=Eat|name=Café", "eat"},      {"listing|type=museum|name=X", "see"},
      {"listing|type=listing|name=X", "listing"}, {"see|alt=x", std::nullopt},
      {"see|name=<!-- -->", std::nullopt},        {"marker|name=X", std::nullopt},
  };
  for (const auto& c : types) {
    const auto found = listing(c.Inner);
    EXPECT_EQ(found ? std::optional(found->Type) : std::nullopt, c.Type) << c.Inner;
  }

  // The bound -90 belongs to the range, 91 does not. Spaces around the number and an exponent are
  // accepted, a decimal comma is not, and 1e999 is too large for a double.
  const struct {
    std::string Value;
    std::optional<double> Lat;
  } coordinates[] = {{"91", std::nullopt},  {"-90", -90.0},        {" 1.5e1 ", 15.0},
                     {"1,5", std::nullopt}, {"NaN", std::nullopt}, {"1e999", std::nullopt},
                     {"+.5", 0.5},          {"x", std::nullopt}};
  for (const auto& c : coordinates) {
    // The fixed name=X makes the listing exist, which the unchecked access to Lat relies on.
    EXPECT_EQ(listing("see|name=X|lat=" + c.Value)->Lat, c.Lat) << c.Value;
  }
  EXPECT_EQ(listing("see|name=X|wikidata=q42")->Wikidata, std::nullopt);
  EXPECT_EQ(listing("see|name=X|image=File: ")->Image, std::nullopt);
  EXPECT_EQ(listing("see|name=X|image=:x_y")->Image, ":x y");
}

// Entities are decoded once, so "&amp;lt;" ends as "&lt;" and not as "<". Code 0, a surrogate and
// a number above 0x10FFFF become U+FFFD. Once an address is removed, the space before the full
// stop goes too.
TEST(Wikitext, CleanMakesPlainText) {
  const struct {
    std::string In;
    std::string Out;
  } cases[] = {
      {"", ""},
      {"see [http://example.org the site] or [https://x.org]", "see the site or"},
      {"Open daily (, ) from 9", "Open daily from 9"},
      {"a ''b'' '''c'''", "a b c"},
      {"x &amp; y", "x & y"},
      {"&#0;|&#xD800;|&#x110000;|&#150;|&amp;lt;|&lt;b&gt;",
       "\uFFFD|\uFFFD|\uFFFD|\u2013|&lt;|<b>"},
      {"[[File:A.jpg|thumb|a [[b]]]]x [[Image:B.png]][[Category:C]][[media:d.ogg|d]]", "x"},
      {"[[w:Louvre]] and [[Louvre|the museum]], [[Paris#Eat]]", "Louvre and the museum, Eat"},
      {"[[:fr:Louvre]]", "Louvre"},
      {"a<ref name=x/>b<REF>note</ref> c<br/>d<span>e</span>", "ab c de"},
      {"mail a.e\u0301@x.org or see https://a.b/c .", "mail or see."},
      {"{{eur|15}} {{chf|20}} {{km|5}} {{c|20}} {{usd}} {{mi}}", "€15 CHF 20 5 km 20°C US$"},
      {"{{lang-fr|x|Bonjour}} {{nowrap|a b}} {{marker|name=M}} {{unknown|z}}", "Bonjour a b M"},
      {"{{see|name=Hall|content=x}} end", "Hall end"},
      {"a\u180Eb\u2028c", "a\u180Eb c"},
      {"unclosed {{ and [[ only", "unclosed {{ and [[ only"},
      {"<!-- only markup -->", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Wikitext::Clean(c.In), c.Out) << c.In;
  }
  EXPECT_EQ(Wikitext::ExpandLinks("no links"), "no links");
  EXPECT_EQ(Wikitext::ExpandTemplates("no templates"), "no templates");
  // Only the validity of the result is checked here, not what the bad bytes turn into.
  EXPECT_TRUE(Text::IsValidUtf8(Wikitext::Clean("bad \xFF\xC0 bytes")));
}

TEST(Wikitext, CleanDropsPictureBlocksAndKeepsNumbersAndBrackets) {
  const struct {
    std::string In;
    std::string Out;
  } cases[] = {
      {"Museums.<gallery mode=packed>\nFile:Amsterdam - Rijksmuseum - panoramio.jpg|Rijksmuseum\n"
       "File:Dam Square, Amsterdam.jpg|Dam</gallery> Canals.",
       "Museums. Canals."},
      {"a <imagemap>Image:Map.png|200px\nrect 0 0 10 10 [[Zuid]]</imagemap>b", "a b"},
      {"a <GALLERY>x</Gallery> b <mapframe latitude=1 /> c", "a b c"},
      {"an unclosed <gallery> stays text", "an unclosed stays text"},
      {"a harbour city of {{formatnum:123456}} people", "a harbour city of 123,456 people"},
      {"{{formatnum: 1234.5}} and {{formatnum:12}} and {{formatnum:n/a}}",
       "1,234.5 and 12 and n/a"},
      {"a climb of {{convert|300|m|ft}} over {{convert|5|to|10|km|mi}}",
       "a climb of 300 m over 5 km"},
      {"{{convert|20|C|F}}, {{cvt|2.5|km2}} and {{convert}}", "20°C, 2.5 km² and"},
      {"Ask at the tourist office (https://example.org/map), for a map.",
       "Ask at the tourist office, for a map."},
      {"see (map at https://example.org/a_(b)) here", "see (map at) here"},
      {"[see https://example.org/x] and https://a.b/c]d", "[see ] and"},
      {"a https://a.b/c), b", "a b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Wikitext::Clean(c.In), c.Out) << c.In;
  }
}

TEST(Wikitext, AHeadingWithUnequalRunsOpensASection) {
  // The shorter run of "=" sets the level: "===Eat==" is level 2 and so a sibling of "See", not
  // its child. A line of "=" alone stays body text, and the gallery goes before headings are
  // sought.
  const WikiSection root = Wikitext::Parse(
      "Intro\n==See===\nThe tower.\n===Eat==\nFood.\n"
      "==x==\n====\nnot a heading\n<gallery>\n==In "
      "gallery==\n</gallery>\nend");
  ASSERT_EQ(root.Children.size(), 3u);
  EXPECT_EQ(root.Body, "Intro\n");
  EXPECT_EQ(root.Children[0].Title, "See");
  EXPECT_EQ(root.Children[0].Level, 2);
  EXPECT_EQ(root.Children[0].Body, "The tower.\n");
  EXPECT_EQ(root.Children[1].Title, "Eat");
  EXPECT_EQ(root.Children[1].Level, 2);
  EXPECT_EQ(root.Children[2].Title, "x");
  EXPECT_EQ(root.Children[2].Body, "====\nnot a heading\n\nend\n");
}

// A blank line, a rule or a list item ends a paragraph, but a removed table does not, so "a" and
// "b" around the nested tables join. An item left empty after cleaning gives no block.
TEST(Wikitext, BlocksSplitParagraphsListsAndTables) {
  const struct {
    std::string Body;
    std::vector<GuideBlock> Blocks;
  } cases[] = {
      {"one\ntwo\n* item\nthree\n\nfour\n----\nfive",
       {{"p", "one two"}, {"li", "item"}, {"p", "three"}, {"p", "four"}, {"p", "five"}}},
      {"a\n{|\n| x\n{|\n| y\n|}\n| z\n|}\nb", {{"p", "a b"}}},
      {"#:; [[File:x.jpg]]\n*; ok", {{"li", "ok"}}},
      {"{{see|name=Old Town Hall|content=Gothic, 14th century.|price={{eur|5}}}}",
       {{"p", "Old Town Hall: Gothic, 14th century. Price: €5."}}},
      {"{{eat|name=A|alt=B}} {{do|name=C|price=3}} {{sleep|name=D}}",
       {{"p", "A (B) C: Price: 3. D"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Wikitext::Blocks(c.Body), c.Blocks) << c.Body;
  }
}

TEST(Wikitext, DistrictsFollowRegionNumbers) {
  // Regions are sorted by number, not by place in the text. "Region01Name" is number 1 as well and
  // follows "A". The link's target counts, not its label. The list in the subsection comes after,
  // and its second "B" is dropped.
  const auto root = Wikitext::Parse(
      "== Districts ==\n{{Regionlist|region2name=[[B]]|region1name=[[ A |a]]|"
      "Region01Name=[[Dup]]|region3name=no link|region99999999999name=[[Big]]|"
      "region\u0663name=[[Arabic]]|regionmap=x.png}}\n=== More ===\n"
      "{{regionlist|region1name=[[C]]|region2name=[[B]]}}\n");
  EXPECT_EQ(Wikitext::Districts(root), (std::vector<std::string>{"A", "Dup", "B", "C"}));
  EXPECT_TRUE(Wikitext::Districts(Wikitext::Parse("{{regionlist|region1name=[[A]]}}")).empty());
  // 2147483648 is one more than a signed 32-bit integer holds, so it gives NoRegion.
  EXPECT_EQ(Wikitext::RegionNumber("Region2Name"), 2);
  EXPECT_EQ(Wikitext::RegionNumber("region2147483648name"), Wikitext::NoRegion);
}

TEST(Wikitext, CutCountsUtf16Units) {
  // The first sentence ends after 50 units and the second after 119, past the limit of 100, so the
  // cut goes back to the first.
  const std::string first(49, 'a');
  const std::string text = first + ". B" + std::string(66, 'b') + ". C" + std::string(180, 'c');
  EXPECT_EQ(Wikitext::Cut(text, 80, 100), first + ".");
  EXPECT_EQ(Wikitext::Cut("  short  ", 80, 100), "short");

  std::string words;
  while (words.size() < 300) words += "word ";
  // Nineteen times "word " is 95 units, and another "word" makes 99. The ellipsis is the
  // hundredth, so it counts towards the limit.
  EXPECT_EQ(Wikitext::Cut(words, 80, 100), words.substr(0, 99) + "…");
  // A pair of UTF-16 units at the hard limit is kept whole or not at all.
  const std::string emoji = std::string(99, 'x') + "\U0001F600" + std::string(50, 'y');
  EXPECT_EQ(Wikitext::Cut(emoji, 80, 100), std::string(99, 'x') + "…");
  const std::string umlauts = std::string(78, 'x') + "ü. " + std::string(50, 'Y');
  // The sentence ends after exactly 80 UTF-16 units but 81 bytes, as "ü" takes two bytes in UTF-8.
  EXPECT_EQ(Wikitext::Cut(umlauts, 80, 100), std::string(78, 'x') + "ü.");
}

// Hostile texts give a defined result; their speed is measured by the benchmark.
TEST(Wikitext, HostileTextsGiveDefinedResults) {
  const auto repeat = [](std::string_view part, std::size_t times) {
    std::string text;
    for (std::size_t i = 0; i < times; ++i) text += part;
    return text;
  };
  // The "y" at the end keeps the line from being a heading, which shows only after the 2000 spaces
  // have been passed.
  const std::string longHeading = "=" + std::string(2000, ' ') + "x =y";
  EXPECT_TRUE(Wikitext::Parse(repeat(longHeading + "\n", 50)).Children.empty());
  const std::string longKey = "{{see|name" + repeat(std::string(999, ' ') + "|", 100) + "}}";
  EXPECT_TRUE(Wikitext::Blocks(longKey).empty());
  // Comparing inside EXPECT_TRUE keeps a failure from printing both huge texts, as EXPECT_EQ
  // would.
  EXPECT_TRUE(Wikitext::Clean(repeat("<", 200000)) == repeat("<", 200000));
  EXPECT_TRUE(Wikitext::Clean(repeat("<!--", 50000) + "x") == repeat("<!--", 50000) + "x");
  EXPECT_EQ(Wikitext::Clean(repeat("<ref>", 50000) + "x"), "x");
  EXPECT_EQ(Wikitext::Clean(repeat("<ref>a", 50000) + "</ref>"), "");
  EXPECT_TRUE(Wikitext::Clean(repeat("[[", 100000)) == repeat("[[", 100000));
  EXPECT_EQ(Wikitext::Clean(repeat("[[", 100000) + repeat("]]", 100000)), "");
  // Nesting is followed to a limited depth: 31 levels still give the inner "x", 10000 give
  // nothing.
  EXPECT_EQ(Wikitext::Clean(repeat("{{nowrap|", 10000) + "x" + repeat("}}", 10000)), "");
  EXPECT_EQ(Wikitext::Clean(repeat("{{nowrap|", 31) + "x" + repeat("}}", 31)), "x");
  EXPECT_EQ(Wikitext::Clean(repeat("<gallery>a ", 50000)), repeat("a ", 49999) + "a");
  EXPECT_EQ(Wikitext::Clean(repeat("<gallery x", 50000) + ">y"), "y");
  EXPECT_EQ(Wikitext::Clean(repeat("(https://a.b/) ", 50000)), "");
}

}  // namespace
}  // namespace aislewing::destination
