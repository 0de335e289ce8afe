#include "api/PhotoRoutes.hpp"

#include <chrono>
#include <utility>

#include "api/BoundRequest.hpp"
#include "api/Parameter.hpp"
#include "api/PhotoAnswer.hpp"

namespace aislewing::api {
namespace {

constexpr std::string_view NoWaitSize = "small";

// The answer once the ask is settled, has run out or its client has gone.
Result PhotoAfterAsk(pois::PhotoService& photos, const pois::PhotoService::Ask& ask) {
  const auto path = photos.FileOf(ask);
  if (!path) return PhotoAnswer::Missing();
  auto answer = PhotoAnswer::FromFile(*path, "public, max-age=86400");
  if (!answer) {
    // Gone or unreadable: forget it so that it is fetched again.
    photos.Forget(*path);
    return PhotoAnswer::Missing();
  }
  return std::move(*answer);
}

}  // namespace

void MapPhotoRoutes(RouteTable& routes, pois::PhotoService& photos, WaitingWork& waiting) {
  routes.MapGet("/api/photos/{id}",
                {Parameter::RequiredText("id"), Parameter::OptionalText("size")},
                [&photos, &waiting](const BoundRequest& bound) {
                  const auto size = bound.OptionalText("size");
                  const Clock::Duration wait = size && *size == NoWaitSize
                                                   ? Clock::Duration::zero()
                                                   : Clock::Duration(pois::PhotoService::SeatWait);
                  const std::string id = bound.Text("id");
                  auto ask = photos.AskFor(id, wait);
                  // Settled already, unknown, or a request that does not wait: answered at once.
                  if (!ask.Waiter || wait == Clock::Duration::zero())
                    return PhotoAfterAsk(photos, ask);
                  // The photo loops serve every seat's ask; a seat that leaves gives up only its
                  // own wait, and asking again from the same address joins the wait it already has.
                  const std::stop_token settled = ask.Waiter->get_token();
                  const Clock::Duration deadline = ask.Deadline;
                  return waiting.WhenSettled(
                      bound.Request(), {"photo", "photo " + id}, settled, deadline,
                      [&photos, ask = std::move(ask)] { return PhotoAfterAsk(photos, ask); });
                });
}

}  // namespace aislewing::api
