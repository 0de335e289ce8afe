#include "api/PoiRoutes.hpp"

#include <chrono>
#include <memory>
#include <utility>

#include "api/BoundRequest.hpp"
#include "api/Parameter.hpp"
#include "api/Result.hpp"
#include "pois/PacedHttp.hpp"

namespace aislewing::api {

namespace {

/// Longest wait for a place's photo to be settled.
constexpr std::chrono::milliseconds PhotoWait = std::chrono::seconds(3);

using Step = WaitingWork::Step;

/// One seat's POI detail on its way: its description is fetched while its photo is settled, and
/// the run waits for either without holding a thread.
struct DetailRun {
  pois::PoiService& Pois;
  /// The outside requests made for this answer take this client's turns.
  std::string Client;
  pois::PoiService::DetailAsk Ask;
  PhotoCreditSeam::Ask Photo;

  /// The description's next step, then the photo's wait, then the answer.
  static Step Describe(const std::shared_ptr<DetailRun>& run, std::stop_token abort) {
    const auto turns = pois::PacedHttp::ClientScope(run->Client);
    if (const auto wait = run->Pois.AdvanceDetail(run->Ask, std::move(abort))) {
      return Step::After(wait->Settled, wait->Deadline,
                         [run](std::stop_token next) { return Describe(run, std::move(next)); });
    }
    if (run->Photo.Settled) {
      return Step::After(*run->Photo.Settled, run->Photo.Deadline,
                         [run](std::stop_token) { return Answer(*run); });
    }
    return Answer(*run);
  }

  static Step Answer(DetailRun& run) {
    auto detail = run.Ask.Detail();
    if (!detail) return Step::Done(Result::StatusOnly(404));
    if (run.Photo.Collect) detail->Photo = run.Photo.Collect();
    return Step::Done(Result::Json(*detail));
  }
};

}  // namespace

void MapPoiRoutes(RouteTable& routes, pois::PoiService& pois, PhotoCreditSeam photos,
                  WaitingWork& waiting) {
  routes.MapGet("/api/pois/corridor", {Parameter::OptionalText("lang")},
                [&pois](const BoundRequest& bound) {
                  const auto language = bound.OptionalText("lang").value_or("en");
                  return Result::Json(*pois.CorridorFor(language));
                });
  routes.MapGet(
      "/api/pois/{id}", {Parameter::RequiredText("id"), Parameter::OptionalText("lang")},
      [&pois, &waiting, photos = std::move(photos)](const BoundRequest& bound) {
        std::string id = bound.Text("id");
        // A place outside the corridor answers at once, without the photo's wait.
        if (!pois.Find(id)) return Result::StatusOnly(404);
        const std::string language = bound.OptionalText("lang").value_or("en");
        std::string client = ClientKeyOf(bound.Request());
        // A seat asking again for the same detail waits for the answer already coming.
        return waiting.RunShared(
            bound.Request(), {"POI detail", "POI detail " + id + " (" + language + ")"},
            [&pois, photos, id, language, client = std::move(client)](std::stop_token abort) {
              auto ask = pois.AskDetail(id, language);
              if (!ask) return Step::Done(Result::StatusOnly(404));
              auto photo = photos.Credit ? photos.Credit(id, PhotoWait) : PhotoCreditSeam::Ask{};
              auto run = std::make_shared<DetailRun>(
                  DetailRun{pois, client, std::move(*ask), std::move(photo)});
              return DetailRun::Describe(run, std::move(abort));
            });
      });
}

}  // namespace aislewing::api
