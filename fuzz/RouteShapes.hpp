#pragma once

// The shapes of the bridge's routes that the request pipeline tells apart, for the targets that
// drive it: websockets, plain and parameter routes, a JSON body, a route with a larger body limit
// for everyone and the install route with its loopback-only limit; in the admin groups and out of
// them. Every handler answers 200, so any other answer is the pipeline's own.
#include <cstdlib>
#include <memory>

#include "api/PackageRoutes.hpp"
#include "api/ReportRoutes.hpp"
#include "api/RouteTable.hpp"
#include "hub/SettingsBody.hpp"

namespace aislewing::fuzz {

inline constexpr std::string_view InstallPath = "/api/admin/packages/install";

inline const api::RouteTable& RouteShapes() {
  static const auto routes = [] {
    auto table = std::make_unique<api::RouteTable>();
    const auto ok = [](const api::BoundRequest&) { return api::Result::StatusOnly(200); };
    const auto socket = [](std::shared_ptr<hub::WebSocket>, const api::Request&) {};
    table->MapWebSocket("/ws", socket);
    table->MapAdminGroup("/ws").MapWebSocket("/admin", socket);
    table->MapGet("/api/health", {}, ok);
    table->MapPost("/api/benchmarks/map", {}, ok).MaxBodyBytes = api::ReportRoutes::MaxReportBytes;
    table->MapGet("/api/pois/{id}", {api::Parameter::RequiredText("id")}, ok);
    auto admin = table->MapAdminGroup("/api/admin");
    admin.MapGet("/settings", {}, ok);
    admin.MapPost("/settings", {api::Parameter::Body<hub::SettingsBody>("req", "SettingsBody")},
                  ok);
    admin.MapPost("/clients/{deviceId}/assign", {api::Parameter::RequiredText("deviceId")}, ok);
    admin.MapGet("/tracks/{index:int}", {api::Parameter::RequiredInt32("index")}, ok);
    // The installer reads a body only from this machine.
    auto& install = admin.MapPost("/packages/install", {}, [](const api::BoundRequest& bound) {
      const auto& request = bound.Request();
      if (!api::IsLoopbackRequest(request) && !request.Body.empty()) std::abort();
      return api::Result::StatusOnly(200);
    });
    install.MaxBodyBytes = api::PackageRoutes::MaxInstallBodyBytes;
    install.BodyLimitCheck = api::IsLoopbackRequest;
    install.AnswersRefusedBody = true;
    return table;
  }();
  return *routes;
}

}  // namespace aislewing::fuzz
