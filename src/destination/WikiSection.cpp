/*
 * Searches an article's heading tree by title and prints single sections. Both searches return a
 * pointer into the tree, valid only while it is unchanged, or null.
 */
#include "destination/WikiSection.hpp"

#include "destination/Wikitext.hpp"

namespace aislewing::destination {

const WikiSection* WikiSection::Find(std::string_view title) const {
  const WikiSection* found = nullptr;
  for (const auto& child : Children) {
    child.All([&](const WikiSection& section) {
      if (Wikitext::SameTitle(section.Title, title)) found = &section;
      // False ends the walk at the first match, so a later section cannot replace it.
      return found == nullptr;
    });
    if (found != nullptr) break;
  }
  return found;
}

const WikiSection* WikiSection::Child(std::string_view title) const {
  for (const auto& child : Children) {
    if (Wikitext::SameTitle(child.Title, title)) return &child;
  }
  return nullptr;
}

std::ostream& operator<<(std::ostream& os, const WikiSection& value) {
  return os << "WikiSection { Level = " << value.Level << ", Title = " << value.Title
            << ", Body = " << value.Body << ", Children = List }";
}

}  // namespace aislewing::destination
