#pragma once

#include <any>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "api/Request.hpp"

namespace aislewing::api {

/// The request with the values of its route's declared parameters, as a handler receives it.
/// Asking for a parameter the route did not declare, or as another kind, throws
/// std::logic_error (a mistake in the route table).
class BoundRequest {
 public:
  using Value = std::variant<std::monostate, std::string, std::int64_t, std::any>;

  BoundRequest(api::Request& request, std::vector<std::pair<std::string, Value>> values)
      : request_(request), values_(std::move(values)) {}

  const api::Request& Request() const { return request_; }
  /// Moves the request's body out (the request's is empty after): a large upload is handed on,
  /// not held twice.
  std::string TakeBody() { return std::move(request_.Body); }
  std::stop_token Abort() const { return request_.Abort; }

  const std::string& Text(std::string_view name) const;
  std::optional<std::string> OptionalText(std::string_view name) const;
  std::int32_t Int32(std::string_view name) const;
  std::optional<std::int32_t> OptionalInt32(std::string_view name) const;
  std::optional<std::int64_t> OptionalInt64(std::string_view name) const;
  template <typename T>
  const T& Body(std::string_view name) const {
    const auto* any = std::get_if<std::any>(&Find(name));
    const T* value = any ? std::any_cast<T>(any) : nullptr;
    if (value == nullptr) throw std::logic_error("no body parameter of that type");
    return *value;
  }

 private:
  const Value& Find(std::string_view name) const;

  api::Request& request_;
  std::vector<std::pair<std::string, Value>> values_;
};

}  // namespace aislewing::api
