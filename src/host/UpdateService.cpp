#include "host/UpdateService.hpp"

#include <boost/url/parse.hpp>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "common/AtomicFile.hpp"
#include "common/JsonBind.hpp"
#include "common/Text.hpp"
#include "host/UpdateMarker.hpp"

namespace aislewing::host {
namespace {

std::optional<std::string> NonEmpty(const std::optional<std::string>& value) {
  if (!value || value->empty()) return std::nullopt;
  return value;
}

struct FileTooLarge : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Reads a small file of the updates folder whole; none when it is missing. Throws when it cannot
// be read or is above the cap.
std::optional<std::string> ReadCapped(const std::filesystem::path& path, std::size_t cap) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (!std::filesystem::exists(path)) return std::nullopt;
    throw std::runtime_error("Can't read " + path.string());
  }
  std::string text;
  text.resize(cap + 1);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > cap) throw FileTooLarge(path.string() + " is too large");
  if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
  return text;
}

}  // namespace

UpdateService::UpdateService(Options options, const HttpClient& checkClient,
                             IUpdateConditions& conditions, Clock& clock, Logger log)
    : log_(std::move(log)),
      channel_(NonEmpty(options.Channel)),
      currentVersion_(UpdatePayload::ParseVersion(options.BridgeVersion).value_or(UpdateVersion{})),
      updatesDir_(options.DataDir / "updates"),
      verifier_(options.TrustedKeys),
      checkClient_(checkClient),
      conditions_(conditions),
      clock_(clock) {
  if (const auto url = NonEmpty(options.Url)) {
    const auto parsed = boost::urls::parse_absolute_uri(*url);
    if (!parsed || !parsed->has_authority() || parsed->encoded_host().empty()) {
      throw std::invalid_argument("Updates:Url is not an absolute address: " + *url);
    }
    updateUrl_ = *url;
  } else if (channel_) {
    updateUrl_ = "https://" + std::string(UpdateHost) + "/aislewing/updates/" + *channel_ + ".json";
  }
}

UpdateService::~UpdateService() {
  Stop();
}

void UpdateService::Start(std::optional<std::int32_t> updateResult, std::function<void()> quit,
                          std::stop_token stopping) {
  if (!Enabled()) {
    log_.Info("App updates are off: no update channel");
    return;
  }
  {
    std::lock_guard lock(mutex_);
    quit_ = std::move(quit);
  }
  std::filesystem::create_directories(updatesDir_);
  CheckInstallResult(updateResult);
  LoadSavedUpdate();
  loop_ = std::jthread([this](std::stop_token stop) { Loop(stop); });
  stoppingLink_ = std::make_unique<std::stop_callback<std::function<void()>>>(
      stopping, [source = loop_.get_stop_source()]() mutable { source.request_stop(); });
}

void UpdateService::Stop() {
  stoppingLink_.reset();
  if (loop_.joinable()) {
    loop_.request_stop();
    loop_.join();
  }
}

void UpdateService::LoadSavedUpdate() {
  const auto path = updatesDir_ / "update.txt";
  const auto token = ReadCapped(path, MaxUpdateFileBytes);
  if (!token) return;
  const auto payload = verifier_.Verify(*token, *channel_);
  if (payload && *payload->Parsed() > currentVersion_) {
    std::lock_guard lock(mutex_);
    offer_ = payload;
    ready_ = false;
    log_.Info("Aislewing {Version} is out{Ready}", *payload->Version, "");
    return;
  }
  TryDelete(path);
}

void UpdateService::Loop(std::stop_token stop) {
  try {
    auto next = clock_.Monotonic();
    while (!stop.stop_requested()) {
      {
        std::lock_guard lock(mutex_);
        if (installing_) return;
      }
      const auto now = clock_.Monotonic();
      if (now >= next) {
        const auto problem = Check(stop);
        if (stop.stop_requested()) return;
        next = now + (problem ? Clock::Duration(RetryInterval) : Clock::Duration(CheckInterval));
      }
      if (!clock_.SleepFor(LoopInterval, stop)) return;
    }
  } catch (const std::exception& error) {
    log_.Error(error, "App updates stopped");
  }
}

void UpdateService::CheckInstallResult(std::optional<std::int32_t> exitCode) {
  const auto path = updatesDir_ / "installing.json";
  std::optional<UpdateMarker> record;
  try {
    if (const auto text = ReadCapped(path, MaxUpdateFileBytes)) {
      record = FromJson<std::optional<UpdateMarker>>(*text);
    }
  } catch (const JsonError&) {
    record.reset();
  } catch (const FileTooLarge&) {
    record.reset();
  }
  TryDelete(path);
  if (!record) return;
  const auto target = UpdatePayload::ParseVersion(record->To);
  if (target && *target <= currentVersion_) {
    log_.Info("Updated from {From} to {To}", record->From.value_or(""), record->To.value_or(""));
    {
      std::lock_guard lock(mutex_);
      updated_ = hub::UpdateDone{record->From.value_or(""), record->To.value_or(""), record->Notes};
      ClearOffer();
    }
    TryDelete(updatesDir_ / "update.txt");
    return;
  }
  const std::string text = InstallResultText(exitCode);
  log_.Warn("Update to {To} not installed (installer exit code {Code}): {Reason}",
            record->To.value_or(""), exitCode ? std::to_string(*exitCode) : std::string("none"),
            text);
  std::lock_guard lock(mutex_);
  notInstalled_ = text;
  installFailed_ = true;
}

std::string UpdateService::InstallResultText(std::optional<std::int32_t> exitCode) {
  if (!exitCode) return "The installer didn't finish.";
  switch (*exitCode) {
    case 1602:
      return "The Windows prompt was declined, or the install was cancelled.";
    case 1618:
      return "Another installation was running.";
    case 1260:
    case 1625:
      return "Windows' settings don't allow this installation.";
    default:
      return "The installer stopped with error " + std::to_string(*exitCode) +
             ". Details: " + (std::filesystem::path("updates") / "install.log").string() +
             " in the data folder.";
  }
}

std::optional<std::string> UpdateService::Check(std::stop_token stop) {
  if (!Enabled()) return std::string("App updates are off in this build.");
  auto request = HttpRequest::Get(*updateUrl_);
  request.Headers.Add("Cache-Control", "no-cache");
  request.MaxResponseBytes = MaxUpdateFileBytes;
  const auto result = checkClient_.Send(std::move(request), stop);
  if (!result.Ok()) {
    const auto& error = result.Error();
    if (error.Kind == HttpErrorKind::Cancelled) return std::nullopt;
    if (error.Kind == HttpErrorKind::TooLarge) return SetProblem("The update file is too large.");
    log_.Info("Update check failed: {Message}", error.Message);
    return SetProblem("Can't reach the update server. Aislewing tries again later.");
  }
  const auto& response = result.Response();
  std::optional<UpdatePayload> payload;
  std::string token;
  if (response.Status != 404) {
    if (!response.IsSuccess()) {
      log_.Info("Update check failed: {Message}",
                "The server answered " + std::to_string(response.Status));
      return SetProblem("Can't reach the update server. Aislewing tries again later.");
    }
    token = ExtractUpdate(response.Body);
    payload = verifier_.Verify(token, *channel_);
    if (!payload) {
      log_.Warn("The update file from {Url} didn't verify: ignored", *updateUrl_);
      return SetProblem("The update file didn't verify, so Aislewing ignores it.");
    }
  }
  {
    std::lock_guard lock(mutex_);
    checked_ = clock_.UtcNow();
    problem_.reset();
    if (installing_) return std::nullopt;
    if (payload && *payload->Parsed() > currentVersion_) {
      if (!(offer_ && offer_->Version == payload->Version && offer_->Sha256 == payload->Sha256)) {
        log_.Info("Aislewing {Version} is out on {Channel} ({Size:N0} bytes)", *payload->Version,
                  *channel_, payload->Size);
        ClearOffer();
        offer_ = payload;
        WriteFileAtomically(updatesDir_ / "update.txt", Text::Trim(token));
      }
    } else if (offer_) {
      log_.Info("No newer version on {Channel} any more", *channel_);
      ClearOffer();
    }
  }
  Changed.Raise();
  return std::nullopt;
}

std::string UpdateService::SetProblem(std::string text) {
  {
    std::lock_guard lock(mutex_);
    problem_ = text;
  }
  Changed.Raise();
  return text;
}

void UpdateService::ClearOffer() {
  std::lock_guard lock(mutex_);
  offer_.reset();
  ready_ = false;
}

void UpdateService::Dismiss() {
  {
    std::lock_guard lock(mutex_);
    updated_.reset();
  }
  Changed.Raise();
}

hub::UpdateBody UpdateService::Body() const {
  std::lock_guard lock(mutex_);
  hub::UpdateBody body;
  if (!Enabled()) {
    body.State = "off";
  } else if (installing_) {
    body.State = "installing";
  } else if (!offer_) {
    body.State = "current";
  } else if (ready_) {
    body.State = "ready";
  } else if (downloadedBytes_) {
    body.State = "downloading";
  } else {
    body.State = "available";
  }
  body.Version = currentVersion_.ToString();
  if (offer_) {
    body.Next = offer_->Version;
    body.Notes = offer_->Notes;
    body.Size = offer_->Size;
    body.Interrupts = InterruptReasons(conditions_);
  }
  body.Downloaded = downloadedBytes_;
  body.Waiting =
      offer_ && !ready_ && !installing_ && !installRequested_ && !MayDownload(conditions_);
  body.Checked = checked_;
  body.Problem = problem_;
  body.NotInstalled = notInstalled_;
  body.Updated = updated_;
  return body;
}

std::optional<std::string> UpdateService::InstallLabel() const {
  std::lock_guard lock(mutex_);
  if (!offer_ || installing_) return std::nullopt;
  return "Install update " + offer_->Version.value_or("");
}

std::optional<std::string> UpdateService::InterruptReasons() const {
  std::lock_guard lock(mutex_);
  return InterruptReasons(conditions_);
}

bool UpdateService::MayDownload(const IUpdateConditions& conditions) {
  if (!conditions.SimConnected()) return true;
  const auto loaded = conditions.FlightLoaded();
  if (loaded.has_value() && !*loaded) return true;
  return !conditions.PlanLoaded();
}

std::optional<bool> UpdateService::MayInstallAtStart(const IUpdateConditions& conditions) {
  if (conditions.SimConnected()) {
    const auto loaded = conditions.FlightLoaded();
    if (!loaded) return std::nullopt;
    return !*loaded;
  }
  if (!conditions.SimRunning()) return true;
  return std::nullopt;
}

std::optional<std::string> UpdateService::InterruptReasons(const IUpdateConditions& conditions) {
  const int seats = conditions.SeatCount();
  const bool plan = conditions.PlanLoaded();
  std::optional<std::string> seatsPart;
  if (seats == 1) {
    seatsPart = "1 seat is connected";
  } else if (seats > 1) {
    seatsPart = std::to_string(seats) + " seats are connected";
  }
  if (seatsPart) return *seatsPart + (plan ? " and a flight plan is loaded." : ".");
  if (plan) return std::string("A flight plan is loaded.");
  return std::nullopt;
}

void UpdateService::TryDelete(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

}  // namespace aislewing::host
