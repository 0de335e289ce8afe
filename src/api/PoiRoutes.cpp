#include "api/PoiRoutes.hpp"

#include <chrono>

#include "api/BoundRequest.hpp"
#include "api/Parameter.hpp"
#include "api/Result.hpp"
#include "pois/PacedHttp.hpp"

namespace aislewing::api {

namespace {

/// Longest wait for a place's photo to be settled.
constexpr std::chrono::milliseconds PhotoWait = std::chrono::seconds(3);

}  // namespace

void MapPoiRoutes(RouteTable& routes, pois::PoiService& pois, PhotoCreditSeam photos,
                  WaitingWork& waiting) {
  routes.MapGet("/api/pois/corridor", {Parameter::OptionalText("lang")},
                [&pois](const BoundRequest& bound) {
                  const auto language = bound.OptionalText("lang").value_or("en");
                  return Result::Json(*pois.CorridorFor(language));
                });
  routes.MapGet("/api/pois/{id}", {Parameter::RequiredText("id"), Parameter::OptionalText("lang")},
                [&pois, &waiting, photos = std::move(photos)](const BoundRequest& bound) {
                  std::string id = bound.Text("id");
                  // A place outside the corridor answers at once, without the photo's wait.
                  if (!pois.Find(id)) return Result::StatusOnly(404);
                  const std::string language = bound.OptionalText("lang").value_or("en");
                  const std::string client = ClientKeyOf(bound.Request());
                  // A seat asking again for the same detail waits for the answer already coming.
                  return waiting.RunShared(
                      bound.Request(), "POI detail " + id + " (" + language + ")",
                      [&pois, photos, id, language, client](std::stop_token abort) {
                        // The outside requests made for this answer take the client's turns.
                        const auto turns = pois::PacedHttp::ClientScope(client);
                        const auto credit = photos.Credit ? photos.Credit(id, PhotoWait, abort)
                                                          : PhotoCreditSeam::Collect();
                        auto detail = pois.Detail(id, language, abort);
                        if (!detail) return Result::StatusOnly(404);
                        if (credit) detail->Photo = credit();
                        return Result::Json(*detail);
                      });
                });
}

}  // namespace aislewing::api
