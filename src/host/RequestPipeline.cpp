#include "host/RequestPipeline.hpp"

#include <algorithm>
#include <string_view>
#include <vector>

#include "api/ConditionalRequest.hpp"
#include "common/Text.hpp"
#include "host/detail/RequestHead.hpp"

namespace aislewing::host {

RequestPipeline::RequestPipeline(const api::RouteTable& routes, AdminNetworkGuard guard,
                                 std::optional<StaticFileServer> client,
                                 std::optional<StaticFileServer> mapData, Logger log,
                                 std::shared_ptr<ClientLogBudget> logBudget,
                                 std::shared_ptr<FailureLogBudget> failureLog)
    : routes_(routes),
      guard_(std::move(guard)),
      client_(std::move(client)),
      mapData_(std::move(mapData)),
      log_(std::move(log)),
      logBudget_(logBudget ? std::move(logBudget) : std::make_shared<ClientLogBudget>()),
      failureLog_(failureLog ? std::move(failureLog) : std::make_shared<FailureLogBudget>()),
      binder_(Logger(std::string(api::RequestBinder::Category)), logBudget_) {}

namespace {

/// The refusal of a request whose Transfer-Encoding the server can't tell the body's end by: the
/// codings of every such field make one list (RFC 9112 §6.1), which must end in chunked, applied
/// once (else 400: nobody can say where the body ends, so whatever follows might be read as a
/// request); a coding before it is one the server does not decode (501). None for a request
/// without the field or with chunked alone.
std::optional<int> TransferCodingRefusal(const HttpHeaders& headers) {
  const auto& fields = headers.Fields();
  if (std::none_of(fields.begin(), fields.end(), [](const auto& field) {
        return Text::EqualsOrdinalIgnoreCase(field.first, "Transfer-Encoding");
      })) {
    return std::nullopt;
  }
  auto codings = detail::ListElements(headers, "Transfer-Encoding");
  const auto isChunked = [](std::string_view coding) {
    return Text::EqualsOrdinalIgnoreCase(coding, "chunked");
  };
  if (codings.empty() || !isChunked(codings.back())) return 400;
  codings.pop_back();
  if (std::any_of(codings.begin(), codings.end(), isChunked)) return 400;
  if (!codings.empty()) return 501;
  return std::nullopt;
}

}  // namespace

RequestPipeline::Admission RequestPipeline::Admit(const api::Request& head) const {
  Admission admission;
  // Framing comes first: with the body's end in doubt, no later decision can leave the
  // connection open.
  if (const auto status = TransferCodingRefusal(head.Headers)) {
    admission.Refusal = api::Result::StatusOnly(*status);
    admission.Close = true;
    return admission;
  }
  // Two Host fields can make the guard and whatever reads the host later see different hosts.
  const auto& fields = head.Headers.Fields();
  if (std::count_if(fields.begin(), fields.end(), [](const auto& field) {
        return Text::EqualsOrdinalIgnoreCase(field.first, "Host");
      }) > 1) {
    admission.Refusal = api::Result::StatusOnly(400);
    admission.Close = true;
    return admission;
  }
  const auto match = routes_.Match(head.Method, head.Path, head.Header("Content-Type"));
  if (match.Admin && !guard_.Allows(head)) {
    admission.Refusal = api::Result::StatusOnly(403);
    return admission;
  }
  if (match.Route) admission.MaxBodyBytes = match.Route->BodyLimit(head);
  // Without a route the answer is the pipeline's own (a file, 404, 405 or 415). A websocket
  // route's handshake wants the request read whole.
  admission.AnswerWithoutBody =
      !match.Route || (!match.Route->WebSocket && !match.Route->AnswerNeedsBody(head));
  return admission;
}

RequestPipeline::Outcome RequestPipeline::Handle(api::Request& request, bool isUpgrade) const {
  using Outcomes = api::RouteMatch::Outcomes;
  const auto match = routes_.Match(request.Method, request.Path, request.Header("Content-Type"));
  Outcome outcome;
  auto answer = [&](api::Result result) {
    api::ApplyConditionalRequest(request, result);
    outcome.Answer = std::move(result);
    return outcome;
  };

  // The guard decides on what the router matched: every request that a route of the admin
  // surface matched by path, whatever its method.
  if (match.Admin && !guard_.Allows(request)) return answer(api::Result::StatusOnly(403));

  // Files answer only what no route claims (not even with another method).
  if (match.Outcome == Outcomes::NoMatch && request.IsGetOrHead()) {
    if (client_) {
      if (auto file = client_->TryServe(request)) {
        // ... and on the file the client's file server found: the bridge window's pages.
        if (AdminNetworkGuard::IsAdminPage(client_->RelativeToRoot(*file)) &&
            !guard_.Allows(request)) {
          return answer(api::Result::StatusOnly(403));
        }
        return answer(std::move(*file));
      }
    }
    if (mapData_) {
      if (auto file = mapData_->TryServe(request)) return answer(std::move(*file));
    }
  }

  switch (match.Outcome) {
    case Outcomes::NoMatch:
      return answer(api::Result::StatusOnly(404));
    case Outcomes::MethodNotAllowed: {
      auto result = api::Result::StatusOnly(405);
      result.Headers.Set("Allow", match.Allow);
      return answer(std::move(result));
    }
    case Outcomes::UnsupportedMediaType:
      return answer(api::Result::StatusOnly(415));
    case Outcomes::Matched:
      break;
  }

  const api::Route& route = *match.Route;
  request.RouteValues = match.Values;
  if (route.WebSocket) {
    if (!isUpgrade) return answer(api::Result::StatusOnly(400));
    outcome.WebSocketRoute = &route;
    return outcome;
  }
  // A body the server refused reaches only the binding of a JSON body, which reports it, and
  // routes that answer it themselves; for any other route the refusal is the answer.
  if (request.BodyRefusedStatus && !route.AcceptsJsonBody() && !route.AnswersRefusedBody) {
    return answer(api::Result::StatusOnly(*request.BodyRefusedStatus));
  }
  try {
    return answer(binder_.Invoke(route, request));
  } catch (const std::exception& error) {
    failureLog_->Log(request.Method + " " + route.Pattern, log_, error,
                     "Request {Method} {Path} from {Address} failed", request.Method, request.Path,
                     api::ClientKeyOf(request));
  } catch (...) {
    failureLog_->Log(request.Method + " " + route.Pattern, "unknown exception", log_,
                     "Request {Method} {Path} from {Address} failed", request.Method, request.Path,
                     api::ClientKeyOf(request));
  }
  return answer(api::Result::StatusOnly(500));
}

}  // namespace aislewing::host
