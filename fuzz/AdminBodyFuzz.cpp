// The JSON bodies of the admin routes as the request binder reads them: the first byte picks the
// route's body record and the request's content type, the rest is the body. The binder answers
// 415 exactly for a content type that is not JSON and 400 for a body it cannot read; no other
// failure leaves it. A body that reaches the handler as a record writes and reads back as the
// same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "api/BoundRequest.hpp"
#include "api/RequestBinder.hpp"
#include "api/RouteTable.hpp"
#include "common/JsonBind.hpp"
#include "fuzz/FuzzSupport.hpp"
#include "hub/AirlineChoiceRequest.hpp"
#include "hub/AssignRequest.hpp"
#include "hub/JumpRequest.hpp"
#include "hub/MockPaRequest.hpp"
#include "hub/PhaseRequest.hpp"
#include "hub/PlaybackRequest.hpp"
#include "hub/SettingsBody.hpp"
#include "hub/SignTestReport.hpp"
#include "hub/SourceRequest.hpp"
#include "ife/PackageRemoveRequest.hpp"
#include "registry/ResolutionOverrides.hpp"

namespace {

using namespace aislewing;

/// One admin route's body parameter, declared as the route declares it, with a handler that
/// checks the record it is given.
template <typename T>
api::Route BodyRoute(std::string typeName) {
  api::Route route;
  route.Method = api::RouteMethod::Post;
  route.Parameters = {api::Parameter::Body<T>("req", std::move(typeName))};
  route.Handler = [](const api::BoundRequest& bound) {
    const T& value = bound.Body<T>("req");
    if (FromJson<T>(ToJson(value)) != value) std::abort();
    return api::Result::StatusOnly(200);
  };
  return route;
}

const std::vector<api::Route>& Routes() {
  static const std::vector<api::Route> routes = {
      BodyRoute<hub::SettingsBody>("SettingsBody"),
      BodyRoute<registry::ResolutionOverrides>("ResolutionOverrides"),
      BodyRoute<hub::AssignRequest>("AssignRequest"),
      BodyRoute<hub::AirlineChoiceRequest>("AirlineChoiceRequest"),
      BodyRoute<hub::PhaseRequest>("PhaseRequest"),
      BodyRoute<hub::SourceRequest>("SourceRequest"),
      BodyRoute<hub::PlaybackRequest>("PlaybackRequest"),
      BodyRoute<hub::JumpRequest>("JumpRequest"),
      BodyRoute<hub::MockPaRequest>("MockPaRequest"),
      BodyRoute<hub::SignTestReport>("SignTestReport"),
      BodyRoute<ife::PackageRemoveRequest>("PackageRemoveRequest"),
  };
  return routes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned choice = data[0];
  const auto& route = Routes()[(choice & 15) % Routes().size()];
  static constexpr std::string_view ContentTypes[] = {"application/json",
                                                      "application/json; charset=utf-8",
                                                      "application/merge-patch+json", "text/plain"};
  const std::string_view contentType = ContentTypes[(choice >> 4) & 3];
  const bool json = contentType != "text/plain";

  api::Request request;
  request.Method = "POST";
  request.Path = "/api/admin/settings";
  request.Remote = api::IpAddress::V4(127, 0, 0, 1);
  if ((choice & 64) == 0) request.Headers.Add("Content-Type", std::string(contentType));
  request.Body = std::string(fuzz::Text(data + 1, size - 1));
  request.HasBody = !request.Body.empty();

  static const api::RequestBinder binder;
  const auto result = binder.Invoke(route, request);
  const bool typed = json && (choice & 64) == 0;
  if (request.HasBody && !typed) {
    if (result.Status != 415) std::abort();
  } else if (result.Status != 200 && result.Status != 400) {
    std::abort();
  }
  return 0;
}
