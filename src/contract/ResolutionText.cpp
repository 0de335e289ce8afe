/*
 * Writes a resolution report as JSON text through ToJson, changing only the escaping in the
 * default options.
 */
#include "contract/ResolutionText.hpp"

#include "common/JsonBind.hpp"

namespace aislewing::contract {

std::string ResolutionText(const registry::Resolution& resolution) {
  JsonWriteOptions options;
  options.Escaping = JsonEscaping::Strict;
  return ToJson(resolution, options);
}

}  // namespace aislewing::contract
