#pragma once

#include <string_view>

#include "api/Request.hpp"
#include "api/Result.hpp"
#include "api/RouteTable.hpp"
#include "common/Log.hpp"

namespace aislewing::api {

/// The one binding layer between a matched route and its handler: takes each declared parameter
/// from the route values, the query string or the JSON body, refuses the request before the
/// handler runs when one cannot be had (400, or 415 for a body without a JSON content type, or
/// the server's refusal status), and reports each refusal at debug level with its fixed text.
///
/// Threading: stateless after construction; Invoke may run on any number of threads at once.
class RequestBinder {
 public:
  static constexpr std::string_view Category = "Aislewing.Api.RequestBinder";

  explicit RequestBinder(Logger log = Logger(std::string(Category))) : log_(std::move(log)) {}

  /// Binds the request and calls the route's handler, which may take the request's body (see
  /// BoundRequest::TakeBody). Failures of the handler propagate to the caller, which answers them
  /// as unhandled (500).
  Result Invoke(const Route& route, Request& request) const;

 private:
  Logger log_;
};

}  // namespace aislewing::api
