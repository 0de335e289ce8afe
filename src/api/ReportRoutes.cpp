/*
 * Registers the routes that take in measurements and those that steer two experiments. What exists
 * is decided once, while mapping: each optional service is tested here, and its routes are left
 * out when it is absent, so a service set later adds nothing. Reading routes go on the open table,
 * while those that change an experiment's state go on the admin group.
 */
#include "api/ReportRoutes.hpp"

#include <string>
#include <string_view>

namespace aislewing::api {

namespace {

// Adds one POST route that passes the raw request to AppendReport. The handler shares ownership of
// `services` but keeps `folder`, `fileName` and `label` as views, so callers must pass text that
// outlives the route, such as the string literals used below.
void MapReport(RouteTable& routes, const std::shared_ptr<const CoreServices>& services,
               std::string_view path, std::string_view folder, std::string_view fileName,
               std::string_view label) {
  if (!services->AppendReport) return;
  auto& route =
      routes.MapPost(path, {}, [services, folder, fileName, label](const BoundRequest& bound) {
        return services->AppendReport(bound.Request(), folder, fileName, label);
      });
  // Set after mapping through the returned reference. With no BodyLimitCheck on the route,
  // Route::BodyLimit gives these 32768 bytes to every caller.
  route.MaxBodyBytes = ReportRoutes::MaxReportBytes;
}

}  // namespace

void ReportRoutes::Map(RouteTable& routes, RouteTable::Group& admin,
                       std::shared_ptr<const CoreServices> services) {
  MapReport(routes, services, "/api/benchmarks/map", "benchmarks", "map-results.jsonl",
            "Map performance check");

  // The handlers below copy this bare pointer, so the state must live as long as the routes do.
  if (auto* media = services->MediaSpike) {
    MapReport(routes, services, "/api/spikes/media", "spikes", "media-results.jsonl",
              "Media spike");
    routes.MapGet("/api/spikes/media/trigger", {},
                  [media](const BoundRequest&) { return Result::Ok(media->Current()); });
    admin.MapPost("/spikes/media/trigger", {},
                  [media](const BoundRequest&) { return Result::Ok(media->Trigger()); });
  }

  if (auto* sync = services->SyncSpike) {
    MapReport(routes, services, "/api/spikes/sync", "spikes", "sync-results.jsonl", "Sync spike");
    routes.MapGet("/api/spikes/sync/timeline", {},
                  [sync](const BoundRequest&) { return Result::Ok(sync->Timeline()); });
    // Absent values fall back to "", 0 and a lead of 3000 ms. A value that is present but no
    // number, such as lead=abc, gets no default: the binder answers 400 before Start is called.
    admin.MapPost("/spikes/sync/start",
                  {Parameter::OptionalText("v"), Parameter::OptionalInt64("at"),
                   Parameter::OptionalInt32("lead")},
                  [sync](const BoundRequest& bound) {
                    return Result::Ok(sync->Start(
                        bound.OptionalText("v").value_or(""), bound.OptionalInt64("at").value_or(0),
                        bound.OptionalInt32("lead").value_or(StartLeadMs)));
                  });
    admin.MapPost("/spikes/sync/pause", {},
                  [sync](const BoundRequest&) { return Result::Ok(sync->Pause()); });
    admin.MapPost(
        "/spikes/sync/resume", {Parameter::OptionalInt32("lead")},
        [sync](const BoundRequest& bound) {
          return Result::Ok(sync->Resume(bound.OptionalInt32("lead").value_or(ResumeLeadMs)));
        });
    admin.MapPost("/spikes/sync/stop", {},
                  [sync](const BoundRequest&) { return Result::Ok(sync->Stop()); });
    admin.MapPost("/spikes/sync/latency",
                  {Parameter::OptionalInt32("rtt"), Parameter::OptionalInt32("jitter")},
                  [sync](const BoundRequest& bound) {
                    return Result::Ok(sync->SetLatency(bound.OptionalInt32("rtt").value_or(0),
                                                       bound.OptionalInt32("jitter").value_or(0)));
                  });
  }
}

}  // namespace aislewing::api
