/*
 * Formats a catalog issue as text, such as "warning: [package] file: message", leaving out an
 * absent package or file.
 */
#include "registry/CatalogIssue.hpp"

#include <ostream>

namespace aislewing::registry {

std::string CatalogIssue::ToString() const {
  std::string text = Severity + ": ";
  if (Package) text += "[" + *Package + "] ";
  if (File) text += *File + ": ";
  return text + Message;
}

std::ostream& operator<<(std::ostream& os, const CatalogIssue& value) {
  return os << value.ToString();
}

}  // namespace aislewing::registry
