#pragma once

#include <optional>
#include <string>
#include <utility>

#include "api/Result.hpp"
#include "ife/ApiResult.hpp"

namespace aislewing::api {

/// The answers of the command endpoints: an ApiResult as JSON, 200 when it is ok and 400 with the
/// same body otherwise, or the status a route names.
struct Commands {
  Commands() = delete;

  static Result Answer(const ife::ApiResult& result) {
    return Result::Json(result, result.Ok ? 200 : 400);
  }
  static Result Done(std::optional<std::string> message = std::nullopt) {
    return Answer(ife::ApiResult{true, std::move(message)});
  }
  static Result Refused(std::string message, int status = 400) {
    return Result::Json(ife::ApiResult{false, std::move(message)}, status);
  }
};

}  // namespace aislewing::api
