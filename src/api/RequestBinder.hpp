#pragma once

#include <memory>
#include <string_view>

#include "api/Request.hpp"
#include "api/Result.hpp"
#include "api/RouteTable.hpp"
#include "common/ClientLogBudget.hpp"
#include "common/Log.hpp"

namespace aislewing::api {

/// The one binding layer between a matched route and its handler: takes each declared parameter
/// from the route values, the query string or the JSON body, refuses the request before the
/// handler runs when one cannot be had (400, or 415 for a body without a JSON content type, or
/// the server's refusal status), and reports each refusal at debug level with its fixed text,
/// within the log budget of the client's address.
///
/// Threading: Invoke may run on any number of threads at once; the log budget is shared.
class RequestBinder {
 public:
  static constexpr std::string_view Category = "Aislewing.Api.RequestBinder";

  /// None for `logBudget`: a budget of the binder's own.
  explicit RequestBinder(Logger log = Logger(std::string(Category)),
                         std::shared_ptr<ClientLogBudget> logBudget = nullptr)
      : log_(std::move(log)),
        logBudget_(logBudget ? std::move(logBudget) : std::make_shared<ClientLogBudget>()) {}

  /// Binds the request and calls the route's handler, which may take the request's body (see
  /// BoundRequest::TakeBody). Failures of the handler propagate to the caller, which answers them
  /// as unhandled (500).
  Result Invoke(const Route& route, Request& request) const;

 private:
  Logger log_;
  std::shared_ptr<ClientLogBudget> logBudget_;
};

}  // namespace aislewing::api
