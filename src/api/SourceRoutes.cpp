/*
 * Carries out the bridge window's commands on the simulator source. The source switch runs through
 * the waiting work, while the other handlers act within the request. Playback and mock commands
 * look up the current source afresh for each request and refuse when it is not of the kind they
 * need. Failures expected from a command's input or state become refusals with a message; other
 * exceptions leave the handler.
 */
#include "api/SourceRoutes.hpp"

#include <algorithm>
#include <filesystem>
#include <ios>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "api/Commands.hpp"
#include "common/Gzip.hpp"
#include "common/Json.hpp"
#include "common/Text.hpp"
#include "contract/TraceInfoJson.hpp"
#include "hub/JumpRequest.hpp"
#include "hub/MockPaRequest.hpp"
#include "hub/PlaybackRequest.hpp"
#include "hub/SourceRequest.hpp"
#include "sim/IPlaybackControl.hpp"
#include "sim/MockScenario.hpp"
#include "sim/MockSimSource.hpp"
#include "sim/MockStep.hpp"
#include "sim/TraceFiles.hpp"

namespace aislewing::api {

namespace {

// Null both when no source runs and when the current one is of another type. The returned pointer
// shares ownership, so the mock stays alive until the handler ends even if a switch replaces it
// meanwhile.
std::shared_ptr<sim::MockSimSource> RunningMock(const CoreServices& services) {
  return std::dynamic_pointer_cast<sim::MockSimSource>(services.SimHub.Current());
}

Result NoMock() {
  return Commands::Refused(std::string(SourceRoutes::NoMockMessage));
}

/// Runs the switch the request names; none when the kind is not one of the four.
bool SwitchSource(const CoreServices& services, const hub::SourceRequest& request) {
  auto& simHub = services.SimHub;
  if (request.Kind == "mock") {
    // A SimBrief plan is flown as it is; any other plan, or none, flies the configured route.
    std::shared_ptr<const sim::MockScenario> scenario;
    if (auto plan = services.Flight.Plan(); plan && plan->Source == "simbrief") {
      scenario = sim::MockScenario::FromPlan(
          std::make_shared<const sim::FlightPlan>(std::move(*plan)), services.Time);
    }
    simHub.UseMock(std::move(scenario));
  } else if (request.Kind == "replay") {
    // File is dereferenced unchecked: the /source handler has already refused a replay whose file
    // is missing or empty. Any new caller has to do the same.
    simHub.UseReplay(*request.File);
  } else if (request.Kind == "none") {
    simHub.Switch(nullptr);
  } else if (request.Kind == "msfs") {
    if (services.UseMsfs) {
      services.UseMsfs();
    } else {
      simHub.UseMsfs(nullptr, nullptr);
    }
  } else {
    return false;
  }
  return true;
}

// The switch's answer: the new source's name, or the refusal of a switch the source or its
// trace could not make.
Result Switch(const CoreServices& services, const hub::SourceRequest& request) {
  // The failures that count as refusals are named one by one instead of catching std::exception.
  // Anything else, such as std::bad_alloc, passes through and is not reported as a mistake in the
  // request.
  try {
    if (!SwitchSource(services, request)) {
      return Commands::Refused(std::string(SourceRoutes::KindMessage));
    }
  } catch (const std::invalid_argument& error) {
    return Commands::Refused(error.what());
  } catch (const std::out_of_range& error) {
    return Commands::Refused(error.what());
  } catch (const std::filesystem::filesystem_error& error) {
    return Commands::Refused(error.what());
  } catch (const std::ios_base::failure& error) {
    return Commands::Refused(error.what());
  } catch (const InvalidDataError& error) {
    return Commands::Refused(error.what());
  } catch (const JsonError& error) {
    // A trace line that is not JSON is bad data of the trace like any other.
    return Commands::Refused(error.what());
  }
  // Asked of the hub after the switch, so the answer names the source that is current at that
  // moment. With no source there is no name to give, and the command still counts as done.
  const auto current = services.SimHub.Current();
  return Commands::Done(current ? std::optional<std::string>(current->Name()) : std::nullopt);
}

// The limit applies to the text before the mark is added. A text of 16384 units passes unchanged;
// one of 16385 is cut and gains the 7-unit mark, so a logged member can reach 16391 units.
std::string Capped(std::string_view text) {
  if (Text::Utf16Length(text) <= SourceRoutes::MaxSignTestText) return std::string(text);
  return Text::TruncateUtf16(text, SourceRoutes::MaxSignTestText) + "\u2026 (cut)";
}

}  // namespace

void SourceRoutes::LogSignTest(ClientLogBudget& budget, std::string_view address, const Logger& log,
                               const hub::SignTestReport& report) {
  // Each member is capped on its own, so a long table takes no room from the suggestion. The
  // optional members get a placeholder wording when absent.
  budget.Log(
      address, log, LogLevel::Information,
      "Sign test for {Aircraft} ({Profile}):\r\n{Table}\r\nSuggested profile:\r\n{Suggestion}",
      Capped(report.Aircraft.value_or("unknown aircraft")),
      Capped(report.Profile.value_or("no profile")), Capped(report.Table),
      Capped(report.Suggestion.value_or("none")));
}

void SourceRoutes::Map(RouteTable::Group& admin, std::shared_ptr<const CoreServices> services,
                       WaitingWork& waiting) {
  // Chosen once at mapping and held by the sign-test handler, so all its requests draw on one
  // budget. Creating the fallback inside the handler would give every report a fresh one.
  const auto logBudget =
      services->LogBudget ? services->LogBudget : std::make_shared<ClientLogBudget>(services->Time);
  admin.MapGet("/traces", {}, [services](const BoundRequest&) {
    return Result::Ok(sim::TraceFiles::List(services->SimHub.TraceDir()));
  });

  admin.MapPost("/source", {Parameter::Body<hub::SourceRequest>("req", "SourceRequest")},
                [services, &waiting](const BoundRequest& bound) {
                  const auto& request = bound.Body<hub::SourceRequest>("req");
                  // Only a replay needs a file; the other kinds ignore it. An unknown kind gets
                  // the same message, but later, from Switch.
                  if (request.Kind == "replay" && (!request.File || request.File->empty())) {
                    return Commands::Refused(std::string(KindMessage));
                  }
                  // A switch disposes of the old source and waits for any switch in progress: off
                  // the handler threads.
                  return waiting.Run(
                      bound.Request(), "Source switch",
                      [services, request](std::stop_token) { return Switch(*services, request); });
                });

  admin.MapPost("/playback", {Parameter::Body<hub::PlaybackRequest>("req", "PlaybackRequest")},
                [services](const BoundRequest& bound) {
                  const auto& request = bound.Body<hub::PlaybackRequest>("req");
                  // Held for the whole handler, since the control below is a plain pointer into
                  // this object. The cast also yields null for a null source, so a missing source
                  // and one without playback controls share one refusal.
                  const auto source = services->SimHub.Current();
                  auto* control = dynamic_cast<sim::IPlaybackControl*>(source.get());
                  if (control == nullptr) return Commands::Refused(std::string(NoPlaybackMessage));
                  // The rate is checked before anything changes, so a refused request leaves the
                  // pause state as it was. The source's own refusal gives the message.
                  if (request.Rate) {
                    const auto rates = control->Rates();
                    // An unlisted rate is tried here only to obtain the source's message. If the
                    // source accepts it after all, the handler carries on and sets it again below.
                    if (std::find(rates.begin(), rates.end(), *request.Rate) == rates.end()) {
                      try {
                        control->SetRate(*request.Rate);
                      } catch (const std::out_of_range& error) {
                        return Commands::Refused(error.what());
                      }
                    }
                  }
                  // Both members are optional, and an absent one leaves its state alone. A request
                  // with neither changes nothing and is still answered as done.
                  if (request.Paused) control->SetPaused(*request.Paused);
                  if (request.Rate) control->SetRate(*request.Rate);
                  return Commands::Done();
                });

  admin.MapPost("/mock/jump", {Parameter::Body<hub::JumpRequest>("req", "JumpRequest")},
                [services](const BoundRequest& bound) {
                  const auto mock = RunningMock(*services);
                  if (!mock) return NoMock();
                  const auto& request = bound.Body<hub::JumpRequest>("req");
                  const std::string sent = request.Step.value_or("");
                  // A missing step and an unrecognised one end in the same refusal; for the
                  // missing one nothing follows "Unknown step ".
                  const auto step = request.Step ? sim::ParseMockStep(sent) : std::nullopt;
                  if (!step) return Commands::Refused(std::string(UnknownStep) + sent);
                  mock->Jump(*step);
                  // Answers with the parsed step's own name instead of echoing the text that was
                  // sent.
                  return Commands::Done(std::string(sim::ToString(*step)));
                });

  admin.MapPost("/mock/pa", {Parameter::Body<hub::MockPaRequest>("req", "MockPaRequest")},
                [services](const BoundRequest& bound) {
                  const auto mock = RunningMock(*services);
                  if (!mock) return NoMock();
                  mock->SetPa(bound.Body<hub::MockPaRequest>("req").Active);
                  return Commands::Done();
                });

  admin.MapPost("/mock/restart", {}, [services](const BoundRequest&) {
    const auto mock = RunningMock(*services);
    if (!mock) return NoMock();
    mock->Restart();
    return Commands::Done();
  });

  admin.MapPost("/debug/sign-test", {Parameter::Body<hub::SignTestReport>("req", "SignTestReport")},
                [services, logBudget](const BoundRequest& bound) {
                  LogSignTest(*logBudget, ClientKeyOf(bound.Request()), services->Log,
                              bound.Body<hub::SignTestReport>("req"));
                  return Commands::Done();
                });

  admin.MapPost("/recording/start", {}, [services](const BoundRequest&) {
    std::string name;
    // The order of the catches matters: std::system_error derives from std::runtime_error, so with
    // the general one first a failed write would be answered as a refusal.
    try {
      name = services->SimHub.StartRecording();
    } catch (const std::system_error&) {
      throw;  // a trace folder that cannot be written is not the caller's to fix
    } catch (const std::runtime_error& error) {
      return Commands::Refused(error.what());  // "No sim source to record"
    }
    // StartRecording's name is joined to the trace folder, so the window receives the path and not
    // just the name.
    return Commands::Done((services->SimHub.TraceDir() / name).string());
  });

  admin.MapPost("/recording/stop", {}, [services](const BoundRequest&) {
    // No result is looked at, so the answer does not tell whether a recording was running.
    services->SimHub.StopRecording();
    return Commands::Done();
  });
}

}  // namespace aislewing::api
