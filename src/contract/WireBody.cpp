#include "contract/WireBody.hpp"

#include <ostream>

namespace aislewing::contract {

std::ostream& operator<<(std::ostream& os, const WireBody& body) {
  // Logs only: a typed body is named by its kind rather than written out.
  if (body.write_ != nullptr) return os << "JsonElement";
  return os << body.value_;
}

}  // namespace aislewing::contract
