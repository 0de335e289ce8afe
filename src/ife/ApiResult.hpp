#pragma once

#include <optional>
#include <string>

#include "common/WireRecord.hpp"

namespace aislewing::ife {

/// The answer of every command route: 200 when Ok, else 400 (or the status the route names)
/// with the same body. It lives with the content services because the package installer fills it;
/// the routes and the report appender use it from here.
struct ApiResult {
  /// The command was carried out.
  bool Ok = false;
  /// The reason of a refusal, or a detail of success (the step a mock jump went to); mostly none
  /// on success.
  std::optional<std::string> Message;
};
AISLEWING_WIRE_RECORD(ApiResult, Ok, Message)

}  // namespace aislewing::ife
