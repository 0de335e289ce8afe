#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/CoreRoutes.hpp"
#include "api/RequestBinder.hpp"
#include "api/SettledAnswer.hpp"
#include "api/WaitingWork.hpp"
#include "common/JsonReader.hpp"
#include "hub/MediaSpikeTriggerState.hpp"
#include "hub/StateFixture.hpp"
#include "hub/SyncSpikeState.hpp"
#include "ife/BootService.hpp"

namespace aislewing::api::test {

/// What a report route handed to the report appender.
struct AppendedReport {
  std::string Body;
  std::string Folder;
  std::string FileName;
  std::string Label;
  friend bool operator==(const AppendedReport&, const AppendedReport&) = default;
};

/// The core services of the state fixture (simulator hub, flight service, settings, client hub
/// over a manual clock) behind the core routes, which a test calls the way the server does:
/// match, bind, handle. The routes are mapped at the first request, after the test has chosen
/// its options.
class CoreRoutesFixture : public hub::test::StateFixture {
 protected:
  /// A command's answer: status and body, read as an ApiResult on demand.
  struct Answer {
    int Status = 0;
    std::string Body;

    bool Ok() const { return Json().AsObject().Find("ok")->AsBool(); }
    std::optional<std::string> Message() const {
      const auto json = Json();
      const auto* message = json.AsObject().Find("message");
      if (message == nullptr || message->IsNull()) return std::nullopt;
      return message->AsString();
    }
    JsonValue Json() const { return JsonReader::Parse(Body); }
  };

  RouteTable& Routes() {
    if (!mapped_) {
      CoreServices services{simHub,
                            flight,
                            settings,
                            *hub,
                            boot,
                            clock,
                            programLog.MakeLogger("Program"),
                            [this](const Request& request, std::string_view folder,
                                   std::string_view fileName, std::string_view label) {
                              appended.push_back({request.Body, std::string(folder),
                                                  std::string(fileName), std::string(label)});
                              return Result::StatusOnly(299);
                            },
                            useMsfs,
                            [] {
                              return hub::JoinInfo{{"http://bridge.local:5170/"}, "bridge", 5170};
                            },
                            true,
                            spikes ? &media : nullptr,
                            spikes ? &sync : nullptr,
                            nullptr};
      MapCoreRoutes(routes_, services, waiting);
      mapped_ = true;
    }
    return routes_;
  }

  Result Send(std::string method, std::string path, std::optional<std::string> body,
              std::optional<std::string> contentType) {
    Request request;
    request.Method = std::move(method);
    request.Target = path;
    if (const auto query = path.find('?'); query != std::string::npos) {
      request.Query = path.substr(query + 1);
      path.resize(query);
    }
    request.Path = path;
    if (body) {
      request.Body = *body;
      request.HasBody = true;
    }
    if (contentType) request.Headers.Set("Content-Type", *contentType);
    request.Remote = IpAddress::Parse("192.168.1.20");
    request.Abort = clientAbort;
    const auto match = Routes().Match(request.Method, request.Path, request.Header("Content-Type"));
    if (match.Outcome == RouteMatch::Outcomes::UnsupportedMediaType) return Result::StatusOnly(415);
    if (match.Outcome != RouteMatch::Outcomes::Matched) return Result::StatusOnly(404);
    request.RouteValues = match.Values;
    return SettledAnswer(binder_.Invoke(*match.Route, request));
  }

  Result Get(std::string path) { return Send("GET", std::move(path), std::nullopt, std::nullopt); }
  /// A POST with a JSON body (none: no body at all).
  Answer Post(std::string path, std::optional<std::string> body = std::nullopt,
              std::optional<std::string> contentType = "application/json") {
    if (!body) contentType.reset();
    const auto result = Send("POST", std::move(path), std::move(body), std::move(contentType));
    return Answer{result.Status, result.Body};
  }

  aislewing::test::CapturedLog programLog;
  ife::BootService boot{settings};
  hub::MediaSpikeTriggerState media{clock};
  hub::SyncSpikeState sync{clock};
  bool spikes = true;
  std::function<void()> useMsfs;
  std::vector<AppendedReport> appended;
  /// The requests' signal that their client has gone.
  std::stop_token clientAbort;
  /// Runs the commands that answer later; stopped before the services go.
  WaitingWork waiting{clock, log.MakeLogger("Aislewing.Api.WaitingWork")};

 private:
  RouteTable routes_;
  RequestBinder binder_{log.MakeLogger("Binding")};
  bool mapped_ = false;
};

}  // namespace aislewing::api::test
