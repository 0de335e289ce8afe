// Travel-wiki articles: the input is an article's wikitext, read as the guide reads it. Every
// block is non-empty and every text that comes out is valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "common/Text.hpp"
#include "destination/GuideBuilder.hpp"
#include "destination/Wikitext.hpp"
#include "fuzz/FuzzSupport.hpp"

namespace {

using aislewing::fuzz::Check;

// Takes a view, so titles, bodies and optional texts pass through the same check without a copy.
void CheckText(std::string_view text) {
  Check(aislewing::Text::IsValidUtf8(text));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace aislewing;
  using namespace aislewing::destination;
  // Held by shared pointer because Listings takes a list of shared articles. The checks below all
  // read this one parsed tree.
  const auto article = std::make_shared<const GuideArticle>(
      GuideArticle{"City", std::nullopt, Wikitext::Parse(fuzz::Text(data, size))});
  article->Root.All([](const WikiSection& section) {
    CheckText(section.Title);
    CheckText(section.Body);
    // Blocks are split from the section's body as it came out of the parse, so a cut inside a
    // multi-byte character shows up here even when the whole body passed.
    for (const auto& block : Wikitext::Blocks(section.Body)) {
      Check(!block.Text.empty());
      CheckText(block.Text);
    }
    return true;
  });
  // A listing without a name or a type must have been dropped by the builder, not handed on with
  // an empty field.
  for (const auto& found : GuideBuilder::Listings({article})) {
    Check(!found.Listing.Name.empty() && !found.Listing.Type.empty());
    CheckText(found.Listing.Name);
    // These three fields are optional: the first star reads the pointer, the second the value, and
    // an absent field is skipped.
    for (const auto* member : {&found.Listing.Alt, &found.Listing.Content, &found.Listing.Image}) {
      if (*member) CheckText(**member);
    }
  }
  for (const auto& title : Wikitext::Districts(article->Root)) CheckText(title);
  for (const auto& paragraph : GuideBuilder::Overview(article->Root)) CheckText(paragraph);
  // Having no airport text is a valid outcome. When there is one, its blocks keep the same rule as
  // the article's own.
  if (const auto airport = GuideBuilder::AirportText(article.get(), *article)) {
    for (const auto& section : airport->Sections) {
      for (const auto& block : section.Blocks) {
        Check(!block.Text.empty());
        CheckText(block.Text);
      }
    }
  }
  return 0;
}
