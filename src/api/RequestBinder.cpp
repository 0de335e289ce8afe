/*
 * Turns a matched route and its request into the handler's arguments, or into a refusal.
 * Parameters are handled in declared order: a body problem ends the call at once with its own
 * status, while a text or number problem only sets a flag, so that the remaining parameters are
 * still looked at. The handler runs only when the whole list has been bound. Refusal messages go
 * through the shared log budget, keyed by the client.
 */
#include "api/RequestBinder.hpp"

#include <limits>

#include "common/Json.hpp"

namespace aislewing::api {
namespace {

constexpr std::string_view RouteOrQuery = "route or query string";

void LogNoBody(ClientLogBudget& budget, const std::string& address, const Logger& log,
               const Parameter& parameter) {
  budget.Log(address, log, LogLevel::Debug,
             "Implicit body inferred for parameter \"{ParameterName}\" but no body was provided. "
             "Did you mean to use a Service instead?",
             parameter.Name);
}

void LogNotProvided(ClientLogBudget& budget, const std::string& address, const Logger& log,
                    const Parameter& parameter) {
  budget.Log(
      address, log, LogLevel::Debug,
      "Required parameter \"{ParameterType} {ParameterName}\" was not provided from {Source}.",
      parameter.TypeName, parameter.Name, RouteOrQuery);
}

}  // namespace

Result RequestBinder::Invoke(const Route& route, Request& request) const {
  // Gets one entry per declared parameter; an optional one that was not sent keeps its
  // default-constructed value, so the handler can tell it from a sent one.
  std::vector<std::pair<std::string, BoundRequest::Value>> values;
  bool failed = false;
  // Only a client's address is needed, and only when a refusal is logged at debug level.
  const std::string address = log_.IsEnabled(LogLevel::Debug) ? ClientKeyOf(request) : "";
  for (const auto& parameter : route.Parameters) {
    BoundRequest::Value value;
    if (parameter.Kind == Parameter::Kinds::Body) {
      // The order of the body checks decides the status: a request with neither a body nor a
      // content type gets 400, not 415.
      if (!request.HasBody) {
        LogNoBody(*logBudget_, address, log_, parameter);
        return Result::StatusOnly(400);
      }
      const auto contentType = request.Header("Content-Type");
      if (!contentType || !IsJsonContentType(*contentType)) {
        const std::string shown = contentType ? std::string(*contentType) : "(none)";
        logBudget_->Log(address, log_, LogLevel::Debug,
                        "Expected a supported JSON media type but got \"{ContentType}\".", shown);
        return Result::StatusOnly(415);
      }
      // Must come before ReadBody: a refused body is empty, so parsing it would hide the server's
      // status behind a 400.
      if (request.BodyRefusedStatus) {
        logBudget_->Log(address, log_, LogLevel::Debug,
                        "Reading the request body failed with an IOException.");
        return Result::StatusOnly(*request.BodyRefusedStatus);
      }
      std::any body;
      try {
        body = parameter.ReadBody(request.Body);
      } catch (const JsonError& error) {
        logBudget_->Log(
            address, log_, LogLevel::Debug, error,
            "Failed to read parameter \"{ParameterType} {ParameterName}\" from the request "
            "body as JSON.",
            parameter.TypeName, parameter.Name);
        return Result::StatusOnly(400);
      }
      // ReadBody can succeed and still yield no value; that counts as a missing body, so the
      // handler never receives an empty one.
      if (!body.has_value()) {
        LogNoBody(*logBudget_, address, log_, parameter);
        return Result::StatusOnly(400);
      }
      value = std::move(body);
      values.emplace_back(parameter.Name, std::move(value));
      continue;
    }

    auto text = request.RouteValue(parameter.Name);
    // The route value wins: for "/x/{id}", a request for "/x/5?id=7" binds 5.
    if (!text) text = request.QueryValue(parameter.Name);
    switch (parameter.Kind) {
      case Parameter::Kinds::RequiredText:
        if (!text || text->empty()) {
          LogNotProvided(*logBudget_, address, log_, parameter);
          failed = true;
        } else {
          value = std::move(*text);
        }
        break;
      // Unlike required text, an empty value is accepted here and reaches the handler as "",
      // distinct from absent.
      case Parameter::Kinds::OptionalText:
        if (text) value = std::move(*text);
        break;
      case Parameter::Kinds::RequiredInt32:
        if (!text || text->empty()) {
          LogNotProvided(*logBudget_, address, log_, parameter);
          failed = true;
        } else if (const auto number =
                       ParseInvariantInteger(*text, std::numeric_limits<std::int32_t>::min(),
                                             std::numeric_limits<std::int32_t>::max())) {
          value = *number;
        } else {
          logBudget_->Log(address, log_, LogLevel::Debug,
                          "Failed to bind parameter \"{ParameterType} {ParameterName}\" from "
                          "\"{SourceValue}\".",
                          parameter.TypeName, parameter.Name, *text);
          failed = true;
        }
        break;
      // Empty text counts as absent, so "lead=" leaves the value unset and is no error. The kind
      // chooses the range: 3000000000 binds as an Int64 but fails as an Int32, whose maximum is
      // 2147483647.
      case Parameter::Kinds::OptionalInt32:
      case Parameter::Kinds::OptionalInt64: {
        if (!text || text->empty()) break;
        const bool wide = parameter.Kind == Parameter::Kinds::OptionalInt64;
        const auto number = ParseInvariantInteger(*text,
                                                  wide ? std::numeric_limits<std::int64_t>::min()
                                                       : std::numeric_limits<std::int32_t>::min(),
                                                  wide ? std::numeric_limits<std::int64_t>::max()
                                                       : std::numeric_limits<std::int32_t>::max());
        if (number) {
          value = *number;
        } else {
          failed = true;
        }
        break;
      }
      // Never reached, since the branch above returns or continues for a body; it keeps the switch
      // complete over the kinds.
      case Parameter::Kinds::Body:
        break;
    }
    values.emplace_back(parameter.Name, std::move(value));
  }
  // Answered only after the loop, so a body parameter declared after a bad number can still return
  // its own 415 first.
  if (failed) return Result::StatusOnly(400);
  BoundRequest bound(request, std::move(values));
  return route.Handler(bound);
}

}  // namespace aislewing::api
