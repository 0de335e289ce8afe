// The wikitext reader on a seeded, generated 500 kB article: Parse plus Blocks of every section
// against one PCRE2 JIT pass of each of the cleaning patterns over the same bytes; the guide
// builder's own time on the parsed article; and hostile inputs of 1 MB each.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "BenchSupport.hpp"
#include "destination/GuideBuilder.hpp"
#include "destination/Wikitext.hpp"

namespace aislewing::bench {
namespace {

using destination::GuideArticle;
using destination::GuideBuilder;
using destination::WikiSection;
using destination::Wikitext;

// The generator has a fixed seed, so each run of one build measures the same article. The helper
// lambdas all draw from it, so adding, removing or reordering a draw changes the text after it.
std::string MakeArticle() {
  std::mt19937 random(20261213);
  const std::vector<std::string> words{"the", "old", "town", "café", "Straße", "museum", "river",
                                       "東京", "harbour", "église", "market", "view", "walk",
                                       "Ærø", "night", "😀", "bridge", "square", "garden"};
  // Gives 8 to 19 random words and one of six markup endings, so the cleaning patterns find links,
  // references, comments and bare addresses spread through the text. It holds no newline, which
  // keeps a listing built around it on one line.
  const auto sentence = [&] {
    std::string text = "The";
    const int count = 8 + static_cast<int>(random() % 12);
    for (int i = 0; i < count; ++i) text += " " + words[random() % words.size()];
    switch (random() % 6) {
      case 0: text += " [[Old Town|old town]]"; break;
      case 1: text += " <ref>Guide [http://example.org/ref" + std::to_string(random()) + " source]</ref>"; break;
      case 2: text += " ''" + words[random() % words.size()] + "''"; break;
      case 3: text += " (see https://example.org/x" + std::to_string(random() % 100) + ")"; break;
      case 4: text += " <!-- note " + std::to_string(random()) + " -->"; break;
      default: text += " '''bold''' &amp; more"; break;
    }
    return text + ".";
  };
  const auto paragraph = [&] {
    std::string text;
    const int count = 4 + static_cast<int>(random() % 8);
    for (int i = 0; i < count; ++i) text += sentence() + " ";
    return text + "\n\n";
  };
  // Shared by every call of the lambda below: it numbers the listings from 1 and also enforces the
  // cap in the section loop.
  int listings = 0;
  // The twelfth listing is named "[[Place 12|Place]] 12" and priced "{{eur|12}} to {{usd|12}}".
  // The pipes inside such nested links and templates don't separate parameters, so a reader can't
  // simply split the listing at each one.
  const auto listing = [&](const std::string& type) {
    ++listings;
    const std::string n = std::to_string(listings);
    return "* {{" + type + " | name=[[Place " + n + "|Place]] " + n + " | alt=Alt " + n +
           " | address=" + n + " Main St | lat=" + std::to_string(40 + random() % 10) + "." + n +
           " | long=" + std::to_string(random() % 10) + "." + n + " | price={{eur|" + n +
           "}} to {{usd|" + n + "}} | hours=9-17 | wikidata=Q" + n +
           " | content=" + sentence() + " {{km|" + n + "}} from the {{nowrap|centre}}.}}\n";
  };
  const std::vector<std::string> named{"Understand", "Get in", "See", "Do", "Eat", "Sleep",
                                       "Districts", "Buy", "Drink", "Go next"};
  const std::vector<std::string> types{"see", "do", "eat", "sleep", "buy", "drink"};
  std::string text = paragraph() + paragraph();
  for (int s = 0; s < 40; ++s) {
    const std::string title = s < static_cast<int>(named.size()) ? named[s]
                                                                 : "Section " + std::to_string(s);
    text += "== " + title + " ==\n" + paragraph();
    if (title == "Districts") {
      text += "{{Regionlist|regionmap=Map.png";
      for (int r = 1; r <= 8; ++r) {
        const std::string n = std::to_string(r);
        text += "|region" + n + "name=[[City/District " + n + "]]|region" + n + "description=" +
                sentence();
      }
      text += "}}\n";
    }
    for (int sub = 0; sub < 2; ++sub) {
      text += "=== " + (title == "Get in" && sub == 0 ? std::string("By plane")
                                                       : "Part " + std::to_string(sub)) + " ===\n";
      text += paragraph();
      // Two subsections in 40 sections with 19 listings each would make 1520. The cap of 1500
      // leaves the last section 18 listings in its first part and none in its second.
      for (int l = 0; l < 19 && listings < 1500; ++l) text += listing(types[(s + l) % types.size()]);
      text += "\n{|\n! Col !! Col\n|-\n| a || b\n|}\n" + paragraph();
    }
  }
  while (text.size() < 500'000) text += paragraph();
  // Padding adds whole paragraphs and nothing is cut, so 500 000 bytes is a minimum, not the exact
  // size.
  return text;
}

const std::string& Article() {
  static const std::string article = MakeArticle();
  return article;
}

// Parses afresh in each iteration, then splits the body of every visited section into blocks. The
// count restarts each time and serves only to keep the work from being optimised away.
void ParseAndBlocks(benchmark::State& state) {
  std::size_t blocks = 0;
  for (auto _ : state) {
    const auto root = Wikitext::Parse(Article());
    blocks = 0;
    root.All([&](const WikiSection& section) {
      blocks += Wikitext::Blocks(section.Body).size();
      return true;
    });
    benchmark::DoNotOptimize(blocks);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * Article().size()));
}

// One JIT pass of each cleaning pattern, as Clean uses them, over the whole article.
void PatternPasses(benchmark::State& state) {
// Both macros hold the inside of a character class without its brackets, so they can be spliced
// into plain and negated classes alike.
#define WORD "\\p{L}\\p{Mn}\\p{Nd}\\p{Pc}"
// Tab, the line breaks and U+0085 are control characters, which \p{Z} doesn't cover, so they are
// listed separately.
#define SPACE "\\t\\n\\x0B\\f\\r\\x{85}\\p{Z}"
  struct Pattern {
    const char* Text;
    std::uint32_t Flags;
  };
  // Each pattern scans the original article, not the result of the one before it, so the tag
  // pattern also meets the comments and references that earlier patterns match.
  const Pattern patterns[] = {
      {"<!--.*?-->", PCRE2_DOTALL},
      {"<ref[^>/]*/>|<ref[^>]*>.*?</ref>", PCRE2_CASELESS | PCRE2_DOTALL},
      {"\\[(?:https?:)?//[^" SPACE "\\]]+([" SPACE "]+([^\\]]*))?\\]", 0},
      {"https?://[^" SPACE "]+", 0},
      {"[" WORD ".+-]+@[" WORD "-]+(\\.[" WORD "-]+)+", 0},
      {"<br[" SPACE "]*/?>", PCRE2_CASELESS},
      {"<[^>]+>", 0},
      {"[" SPACE "]+", 0},
      {"[" SPACE "]+([,.;:!?)])", 0},
      {"\\([" SPACE "]*[,;]?[" SPACE "]*\\)", 0},
  };
#undef WORD
#undef SPACE
  std::vector<pcre2_code*> codes;
  for (const auto& pattern : patterns) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    // UTF mode makes the classes see whole characters such as "é" or "東", not their single bytes.
    // Compiling and JIT translation stay outside the timed loop.
    auto* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.Text), PCRE2_ZERO_TERMINATED,
                               PCRE2_UTF | PCRE2_UCP | pattern.Flags, &error, &offset, nullptr);
    pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
    codes.push_back(code);
  }
  const std::string& text = Article();
  // Room for 16 offset pairs. The patterns need at most three, the whole match and two groups;
  // with too few, pcre2_match would return 0 and the loop below would take that for no match.
  pcre2_match_data* data = pcre2_match_data_create(16, nullptr);
  for (auto _ : state) {
    std::size_t matches = 0;
    for (auto* code : codes) {
      std::size_t at = 0;
      // Skipping the UTF check avoids validating the remaining text again for each match. It
      // requires valid UTF-8 and a start offset on a character boundary.
      while (at < text.size() &&
             pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), at,
                         PCRE2_NO_UTF_CHECK, data, nullptr) > 0) {
        const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
        // Continues at the end of the match. An empty match would leave the offset where it was
        // and loop forever, hence the extra step, though each pattern here consumes at least one
        // character.
        at = ovector[1] > ovector[0] ? ovector[1] : ovector[1] + 1;
        ++matches;
      }
    }
    benchmark::DoNotOptimize(matches);
  }
  pcre2_match_data_free(data);
  for (auto* code : codes) pcre2_code_free(code);
  // Counts the article once per iteration, not once per pattern, so the rate compares directly
  // with that of ParseAndBlocks.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// Parsing happens once before the loop, so the time is the sum of the four calls on a finished
// tree.
void Builder(benchmark::State& state) {
  const auto article = std::make_shared<const GuideArticle>(
      GuideArticle{"City", std::nullopt, Wikitext::Parse(Article())});
  for (auto _ : state) {
    benchmark::DoNotOptimize(GuideBuilder::Overview(article->Root));
    benchmark::DoNotOptimize(GuideBuilder::AirportText(nullptr, *article));
    benchmark::DoNotOptimize(GuideBuilder::Listings({article}));
    benchmark::DoNotOptimize(Wikitext::Districts(article->Root));
  }
}

// Appends whole copies until the size is reached, so the result can exceed it by up to one byte
// less than the part. An empty part would never finish.
std::string Repeat(std::string_view part, std::size_t bytes) {
  std::string text;
  text.reserve(bytes + part.size());
  while (text.size() < bytes) text += part;
  return text;
}

constexpr std::size_t Megabyte = 1'000'000;

struct Hostile {
  const char* Name;
  std::string Text;
  bool Parse;
};

// The vector is static and unchanged once built, because the registered benchmarks keep pointers
// to its elements.
const std::vector<Hostile>& HostileInputs() {
  static const std::vector<Hostile> inputs = [] {
    std::vector<Hostile> all;
    // Each line opens like a heading, but the "y" after the last "=" stops it from closing as one.
    // Retrying from each space of the long run would cost quadratic time.
    all.push_back({"hostile/heading_lines", Repeat("=" + std::string(495, ' ') + "x =y\n", Megabyte), true});
    all.push_back({"hostile/long_heading", "=" + std::string(Megabyte, ' ') + "x =y", true});
    all.push_back({"hostile/keys", "{{see|name" + Repeat(std::string(999, ' ') + "|", Megabyte) + "}}", false});
    all.push_back({"hostile/less_than", std::string(Megabyte, '<'), false});
    // None of these 250 000 openers is ever closed. Searching to the end of the text from each one
    // would be quadratic; the reference and link inputs below press the same point.
    all.push_back({"hostile/comments", Repeat("<!--", Megabyte) + "-", false});
    all.push_back({"hostile/references", Repeat("<ref>", Megabyte) + ">", false});
    all.push_back({"hostile/link_opens", Repeat("[[", Megabyte), false});
    std::string nested = Repeat("{{nowrap|", Megabyte * 9 / 11);
    // One closer for each opener: 818 181 bytes hold 90 909 openers of 9 bytes, so 181 818 bytes
    // of "}}" follow. With the "x" that makes exactly 1 000 000 bytes.
    nested += "x" + Repeat("}}", nested.size() / 9 * 2);
    all.push_back({"hostile/nested_templates", std::move(nested), false});
    return all;
  }();
  return inputs;
}

void RunHostile(benchmark::State& state, const Hostile* input) {
  for (auto _ : state) {
    if (input->Parse) {
      benchmark::DoNotOptimize(Wikitext::Parse(input->Text));
    } else {
      benchmark::DoNotOptimize(Wikitext::Blocks(input->Text));
    }
  }
}

}  // namespace
}  // namespace aislewing::bench

int main(int argc, char** argv) {
  using namespace aislewing::bench;
  // Asking for the size also builds the article, before any benchmark is timed.
  std::printf("article: %zu bytes\n", Article().size());
  benchmark::RegisterBenchmark("clean/parse_and_blocks", ParseAndBlocks)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("clean/pattern_passes", PatternPasses)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("builder/article", Builder)->Unit(benchmark::kMillisecond);
  // The loop variable must stay a reference, since its address is used after the loop ends. One
  // iteration each keeps a slow input from being repeated.
  for (const auto& input : HostileInputs()) {
    benchmark::RegisterBenchmark(input.Name, RunHostile, &input)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1);
  }
  benchmark::Initialize(&argc, argv);
  ResultReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double seconds = reporter.Seconds("clean/parse_and_blocks");
  // A time of zero prints as 0 MB/s instead of dividing by it.
  std::printf("Parse + Blocks: %.1f MB/s; ratio to one pass of each pattern: %.2f (goal <= 3)\n",
              seconds == 0 ? 0 : static_cast<double>(Article().size()) / seconds / 1e6,
              reporter.Ratio("clean/parse_and_blocks", "clean/pattern_passes"));
  std::printf("Builder on the parsed article: %.2f ms (goal < 20 ms)\n",
              reporter.Seconds("builder/article") * 1e3);
  for (const auto& input : HostileInputs()) {
    std::printf("%s (%zu bytes): %.3f s (goal < 1 s)\n", input.Name, input.Text.size(),
                reporter.Seconds(input.Name));
  }
  benchmark::Shutdown();
  // The goals are only printed; missing one doesn't change the exit status.
  return 0;
}
