/*
 * Keeps the app up to date: it fetches a signed update file, downloads the installer named there
 * and records it for running after the bridge has quit. Start settles the previous installation,
 * reloads the saved offer and starts the loop, which checks and downloads. InstallNow takes the
 * same path through Download and BeginInstall from another thread, and a gate lets one download
 * run at a time. The offer, its progress and the install flags are shared under mutex_, and
 * Changed tells listeners about new state. Stop ends both threads.
 */
#include "host/UpdateService.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "common/AtomicFile.hpp"
#include "common/Cancellation.hpp"
#include "common/JsonBind.hpp"
#include "common/NumberFormat.hpp"
#include "common/Sha256.hpp"
#include "common/Text.hpp"
#include "host/UpdateMarker.hpp"

namespace aislewing::host {
namespace {

std::optional<std::string> NonEmpty(const std::optional<std::string>& value) {
  if (!value || value->empty()) return std::nullopt;
  return value;
}

// A type of its own, so that callers can treat an oversized file as invalid while other read
// errors still propagate.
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
  // Asks for one byte more than the cap: with a cap of 100, receiving 101 bytes proves the file
  // too large without reading the rest.
  text.resize(cap + 1);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > cap) throw FileTooLarge(path.string() + " is too large");
  if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
  return text;
}

// Lower-case hexadecimal SHA-256 of what is left to read from `fd`; none on a read error. The
// one place the installer's hash is computed.
std::optional<std::string> Sha256Hex(int fd) {
  Sha256 hash;
  std::vector<char> buffer(1 << 20);
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    hash.Update(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
  }
  return hash.FinishHex();
}

// "1 minute", "4 hours", "1 hour 4 minutes": a back-off of whole minutes as the user reads it.
std::string RetryWording(Clock::Duration wait) {
  // Cut to whole minutes. 125 minutes give 125 / 60 = 2 and 125 % 60 = 5, so "2 hours 5 minutes";
  // 120 give "2 hours" alone.
  const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(wait).count();
  const auto unit = [](std::int64_t count, const char* name) {
    return std::to_string(count) + " " + name + (count == 1 ? "" : "s");
  };
  if (minutes < 60) return unit(minutes, "minute");
  std::string text = unit(minutes / 60, "hour");
  // Appended piece by piece: a space put before the temporary makes GCC 12 warn (-Wrestrict) of an
  // overlap that cannot happen.
  if (minutes % 60 != 0) {
    text += ' ';
    text += unit(minutes % 60, "minute");
  }
  return text;
}

std::string ErrnoText() {
  return std::error_code(errno, std::generic_category()).message();
}

// Receives the installer download into the ".part" file. A 206 answer appends to what is on
// disk, any other success starts the file again; the caller reads why it stopped.
class PartFileSink final : public IHttpBodySink {
 public:
  /// Told the bytes on disk after each piece; false pauses the download.
  using Progress = std::function<bool(std::int64_t have)>;

  PartFileSink(std::filesystem::path part, std::int64_t have, std::int64_t size, Progress progress)
      : part_(std::move(part)), have_(have), size_(size), progress_(std::move(progress)) {}
  ~PartFileSink() override { Close(); }
  PartFileSink(const PartFileSink&) = delete;
  PartFileSink& operator=(const PartFileSink&) = delete;

  bool OnHead(const HttpResponse& head) override {
    // Told apart from other refusals because DownloadOffer answers it by deleting the part file
    // and starting again.
    if (head.Status == 416) {
      rangeRefused_ = true;
      error_ = "The server answered 416 (Range Not Satisfiable)";
      return false;
    }
    if (!head.IsSuccess()) {
      error_ = "The server answered " + std::to_string(head.Status);
      return false;
    }
    // A server may ignore the Range header and send the whole file with 200. Appending that to
    // 1000 bytes already on disk would spoil the file, so counting and writing restart at 0.
    if (head.Status != 206) have_ = 0;
    // Opened for reading too, because HashPrefix reads the old bytes through the same descriptor.
    // O_NOFOLLOW makes the open fail when the part path is a symbolic link.
    const int flags = O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (have_ == 0 ? O_TRUNC : O_APPEND);
    fd_ = ::open(part_.c_str(), flags, 0600);
    if (fd_ < 0) {
      error_ = "Can't write " + part_.string() + ": " + ErrnoText();
      return false;
    }
    // If the old bytes can't be read back the download still goes on; Digest then gives none, and
    // the finished file is hashed from disk.
    hashed_ = HashPrefix();
    return true;
  }

  bool OnChunk(std::string_view bytes) override {
    if (hashed_) hash_.Update(bytes);
    while (!bytes.empty()) {
      const ssize_t put = ::write(fd_, bytes.data(), bytes.size());
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) {
        error_ = "Can't write " + part_.string() + ": " + ErrnoText();
        return false;
      }
      have_ += put;
      bytes.remove_prefix(static_cast<std::size_t>(put));
    }
    // Checked after writing, so the oversized part file stays on disk; the next DownloadOffer
    // finds it longer than the signed size and deletes it.
    if (have_ > size_) {
      error_ = "The download is larger than the update file says.";
      return false;
    }
    if (!progress_(have_)) {
      paused_ = true;
      return false;
    }
    return true;
  }

  /// Closes the file; a failing close (a full disk) becomes the error unless one is known.
  void Close() {
    if (fd_ < 0) return;
    if (::close(fd_) != 0 && !error_) error_ = "Can't write " + part_.string() + ": " + ErrnoText();
    fd_ = -1;
  }

  std::int64_t Have() const { return have_; }
  /// The SHA-256 of the part file as written, when every byte of it passed through this sink or
  /// was read back at the start; none otherwise (the file is then hashed from disk).
  std::optional<std::string> Digest() {
    if (!hashed_ || error_) return std::nullopt;
    hashed_ = false;
    return hash_.FinishHex();
  }
  bool Paused() const { return paused_; }
  bool RangeRefused() const { return rangeRefused_; }
  /// A status, data or file error that ended the download.
  const std::optional<std::string>& Error() const { return error_; }

 private:
  std::filesystem::path part_;
  std::int64_t have_;
  std::int64_t size_;
  Progress progress_;
  /// Hashes the bytes already on disk that this answer continues; false on a read error.
  bool HashPrefix() {
    std::vector<char> buffer(have_ > 0 ? std::size_t{1} << 20 : 0);
    for (std::int64_t at = 0; at < have_;) {
      const auto want = static_cast<std::size_t>(
          std::min<std::int64_t>(have_ - at, static_cast<std::int64_t>(buffer.size())));
      const ssize_t got = ::pread(fd_, buffer.data(), want, at);
      if (got < 0 && errno == EINTR) continue;
      // A file that ends before have_ counts as a failure too, since the hash would miss bytes.
      if (got <= 0) return false;
      hash_.Update(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
      at += got;
    }
    return true;
  }

  int fd_ = -1;
  Sha256 hash_;
  bool hashed_ = false;
  bool paused_ = false;
  bool rangeRefused_ = false;
  std::optional<std::string> error_;
};

}  // namespace

// A BridgeVersion that doesn't parse counts as 0.0.0, so an offer of 0.0.1 is already newer.
// Downloads use a client of their own, and DownloadOffer sets the stall limit on each request.
UpdateService::UpdateService(Options options, const HttpClient& checkClient,
                             IUpdateConditions& conditions, Clock& clock, Logger log)
    : log_(std::move(log)),
      channel_(NonEmpty(options.Channel)),
      currentVersion_(UpdatePayload::ParseVersion(options.BridgeVersion).value_or(UpdateVersion{})),
      updatesDir_(options.DataDir / "updates"),
      verifier_(options.TrustedKeys),
      checkClient_(checkClient),
      downloadClient_(options.DownloadTransport ? options.DownloadTransport
                                                : std::make_shared<CurlHttpTransport>(),
                      HttpClientOptions{std::chrono::milliseconds(0),
                                        HttpClient::UserAgentFor(options.BridgeVersion)}),
      stallLimit_(options.StallLimit),
      conditions_(conditions),
      clock_(clock) {
  // A given address takes precedence over the one built from the channel. A malformed one throws
  // here, at construction, instead of failing at each check.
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

// The order matters. CheckInstallResult runs before LoadSavedUpdate because a finished update
// deletes the saved file, and before the loop because installFailed_ keeps the loop from
// installing at start again. LoadSavedUpdate must be done before the loop first reads ready_.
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
  PendingInstall::RemoveLeftoverCopies(updatesDir_);
  LoadSavedUpdate();
  loop_ = std::jthread([this](std::stop_token stop) { Loop(stop); });
  // The callback holds copies of both stop sources instead of `this`, and runs at once if
  // `stopping` is already requested. It is registered after loop_ is started, as it needs that
  // thread's stop source.
  stoppingLink_ = std::make_unique<std::stop_callback<std::function<void()>>>(
      stopping, [loop = loop_.get_stop_source(), own = stopping_]() mutable {
        loop.request_stop();
        own.request_stop();
      });
}

// Can be called repeatedly. It joins loop_ and installNow_, so it must not run on either of them.
// BeginInstall calls quit on those threads, so quit has to ask for the shutdown and return,
// without calling Stop itself.
void UpdateService::Stop() {
  // Ends a download begun by InstallNow, which takes its token from stopping_; loop_ has a stop
  // source of its own.
  stopping_.request_stop();
  stoppingLink_.reset();
  if (loop_.joinable()) {
    loop_.request_stop();
    loop_.join();
  }
  std::lock_guard lock(installNowMutex_);
  if (installNow_.joinable()) installNow_.join();
}

// Brings back the offer of an earlier run, so a downloaded installer can be used before the first
// check. The token is verified again, and a version not above the running one is dropped: with
// 1.5.0 running, a saved 1.5.0 is deleted along with its installers.
void UpdateService::LoadSavedUpdate() {
  const auto path = updatesDir_ / "update.txt";
  std::optional<std::string> token;
  try {
    token = ReadCapped(path, MaxUpdateFileBytes);
    if (!token) return;
  } catch (const FileTooLarge&) {
    // No check ever saves a token this long, so it is no saved copy: it goes like one that no
    // longer verifies, and the next check that finds a newer version writes a new one.
    log_.Warn("The saved update file is larger than {Cap:N0} bytes: ignored",
              static_cast<std::int64_t>(MaxUpdateFileBytes));
  }
  const auto payload = token ? verifier_.Verify(*token, *channel_) : std::nullopt;
  if (payload && *payload->Parsed() > currentVersion_) {
    const auto installer = InstallerPath(*payload);
    const bool valid = VerifyInstaller(installer, *payload);
    // The offer is kept even when its installer is missing or damaged. ready_ is then false, and
    // the loop downloads it, continuing from a part file if one is left.
    if (!valid) TryDelete(installer);
    {
      std::lock_guard lock(mutex_);
      offer_ = payload;
      ready_ = valid;
    }
    RemoveStaleInstallers(&*payload);
    log_.Info("Aislewing {Version} is out{Ready}", *payload->Version,
              valid ? " and downloaded" : "");
    return;
  }
  TryDelete(path);
  RemoveStaleInstallers(nullptr);
}

// Runs until it is stopped, an installation begins or an exception ends it. Each pass checks when
// due, downloads when permitted and sleeps. A paused download sets no retry time: a later pass
// finds MayDownload true and continues from the part file.
void UpdateService::Loop(std::stop_token stop) {
  try {
    bool installAtStart = false;
    {
      std::lock_guard lock(mutex_);
      installAtStart = ready_ && !installFailed_;
    }
    if (installAtStart && InstallAtStart(stop)) return;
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
        // `now` was taken before the check, so the interval counts from the check's start.
        next = now + (problem ? Clock::Duration(RetryInterval) : Clock::Duration(CheckInterval));
      }
      bool download = false;
      {
        std::lock_guard lock(mutex_);
        // downloadedBytes_ has a value while a download runs, so the loop doesn't queue at the
        // gate behind one started by InstallNow.
        download = offer_ && !ready_ && !downloadedBytes_ &&
                   (!downloadRetryAt_ || clock_.Monotonic() >= *downloadRetryAt_) &&
                   MayDownload(conditions_);
      }
      if (download) Download(stop);
      if (stop.stop_requested()) return;
      if (!clock_.SleepFor(LoopInterval, stop)) return;
    }
  } catch (const std::exception& error) {
    log_.Error(error, "App updates stopped");
  }
}

// Judges the last installation by the version now running; the exit code just words the reason.
// With a record for 1.5.0, running 1.5.0 or later counts as updated and running 1.4.0 as not
// installed. A target that doesn't parse counts as not installed too.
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
  // Deleted before it is judged, so an installation is reported at one start and not again at the
  // following ones.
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

// Fetches and judges the update file once. Returns the problem as the user reads it, or none when
// the check succeeded or was cancelled. A failed or unverified answer leaves the present offer
// alone, so a lost connection doesn't discard a finished download.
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
  // A 404 means there is no update file on the channel: the check succeeds without a payload, and
  // an earlier offer is withdrawn below.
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
  std::optional<std::stop_source> replaced;
  {
    std::lock_guard lock(mutex_);
    checked_ = clock_.UtcNow();
    problem_.reset();
    // From here on the offer must stay as it is: ClearOffer would delete the installer that is
    // about to run.
    if (installing_) return std::nullopt;
    if (payload && *payload->Parsed() > currentVersion_) {
      // Version and hash must both match, so another installer under the same version number
      // counts as a new offer.
      if (!(offer_ && offer_->Version == payload->Version && offer_->Sha256 == payload->Sha256)) {
        log_.Info("Aislewing {Version} is out on {Channel} ({Size:N0} bytes)", *payload->Version,
                  *channel_, payload->Size);
        replaced = downloadCancel_;
        // Comes before the new offer is set, because it deletes the old installers and resets the
        // retry wait, letting the new download begin without delay.
        ClearOffer();
        offer_ = payload;
        WriteFileAtomically(updatesDir_ / "update.txt", Text::Trim(token));
      }
    } else if (offer_) {
      log_.Info("No newer version on {Channel} any more", *channel_);
      replaced = downloadCancel_;
      ClearOffer();
    }
  }
  // Done after mutex_ is released, because request_stop runs the registered stop callbacks on this
  // thread before it returns.
  if (replaced) replaced->request_stop();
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

void UpdateService::DownloadFailed(const std::string& problem) {
  Clock::Duration wait{};
  {
    std::lock_guard lock(mutex_);
    // The wait doubles with each failure up to the cap. If the first wait were 1 minute and the
    // cap 60, the waits would be 1, 2, 4, 8, 16, 32 and then 60 minutes. The counter stops growing
    // at the cap, which keeps this loop short.
    wait = FirstDownloadRetry;
    for (int i = 0; i < failedDownloads_ && wait < MaxDownloadRetry; ++i) wait *= 2;
    wait = std::min<Clock::Duration>(wait, MaxDownloadRetry);
    if (wait < MaxDownloadRetry) ++failedDownloads_;
    downloadRetryAt_ = clock_.Monotonic() + wait;
  }
  SetProblem(problem + " Next try in " + RetryWording(wait) + ".");
}

void UpdateService::ClearOffer() {
  {
    std::lock_guard lock(mutex_);
    offer_.reset();
    ready_ = false;
    failedDownloads_ = 0;
    downloadRetryAt_.reset();
  }
  RemoveStaleInstallers(nullptr);
}

// Clears the note about a finished update; notInstalled_ stays until InstallNow is called.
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
  // The first matching state wins. "available" means that an offer is known but no download is
  // running, whether it waits for a flight to end, for the retry time or for the next loop pass.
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

// Given as soon as there is an offer, downloaded or not, since InstallNow fetches a missing
// installer first.
std::optional<std::string> UpdateService::InstallLabel() const {
  std::lock_guard lock(mutex_);
  if (!offer_ || installing_) return std::nullopt;
  return "Install update " + offer_->Version.value_or("");
}

std::optional<std::string> UpdateService::InterruptReasons() const {
  // This class asks conditions_ with mutex_ held, so its methods must not wait for another thread
  // that needs mutex_.
  std::lock_guard lock(mutex_);
  return InterruptReasons(conditions_);
}

// Holds a download back while MSFS is connected and a flight plan is loaded, unless MSFS says that
// no flight is loaded. An unknown flight state counts like a loaded flight: connected, unknown and
// with a plan gives false, and without a plan gives true.
bool UpdateService::MayDownload(const IUpdateConditions& conditions) {
  if (!conditions.SimConnected()) return true;
  const auto loaded = conditions.FlightLoaded();
  if (loaded.has_value() && !*loaded) return true;
  return !conditions.PlanLoaded();
}

// None means "not known yet, ask again", which InstallAtStart does. That is the answer when a
// simulator process runs without a connection, or when MSFS is connected but hasn't said whether a
// flight is loaded.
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

// RemoveStaleInstallers finds files by this name's beginning and ".msi", so both have to change
// together. Version 1.5.0 gives "Aislewing-1.5.0-x64.msi".
std::filesystem::path UpdateService::InstallerPath(const UpdatePayload& payload) const {
  return updatesDir_ / ("Aislewing-" + payload.Version.value_or("") + "-x64.msi");
}

bool UpdateService::VerifyInstaller(const std::filesystem::path& path,
                                    const UpdatePayload& payload) {
  return VerifyInstaller(path, payload.Size, payload.Sha256.value_or(""));
}

bool UpdateService::VerifyInstaller(const std::filesystem::path& path, std::int64_t size,
                                    std::string_view sha256) {
  // O_NONBLOCK keeps the open from hanging on a named pipe. The checks below use the open
  // descriptor, so type, size and hash belong to one file even if the path is replaced meanwhile.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info {};
  std::optional<std::string> hash;
  // A wrong size settles the answer without hashing the whole file.
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size == size) {
    hash = Sha256Hex(fd);
  }
  ::close(fd);
  return hash && *hash == Text::ToLowerInvariant(sha256);
}

void UpdateService::RemoveStaleInstallers(const UpdatePayload* keep) const {
  std::error_code ec;
  if (!std::filesystem::is_directory(updatesDir_, ec)) return;
  const std::string kept = keep ? InstallerPath(*keep).filename().string() : std::string();
  std::vector<std::filesystem::path> stale;
  for (std::filesystem::directory_iterator it(updatesDir_, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const bool matches =
        name.starts_with("Aislewing-") && name.find(".msi", 10) != std::string::npos;
    if (!matches || it->is_directory(ec)) continue;
    if (keep && (name == kept || name == kept + ".part")) continue;
    stale.push_back(it->path());
  }
  // Deleted after the walk, because removing entries during it leaves open which ones the iterator
  // still reports.
  for (const auto& path : stale) TryDelete(path);
}

// The gate is a flag with a condition variable instead of a plain mutex, so that a stop request
// can end the wait. Returns false when stopped while the gate is busy; after true,
// ReleaseDownloadGate must follow.
bool UpdateService::AcquireDownloadGate(const std::stop_token& stop) {
  std::unique_lock lock(gateMutex_);
  if (!gateFree_.wait(lock, stop, [this] { return !gateBusy_; })) return false;
  gateBusy_ = true;
  return true;
}

void UpdateService::ReleaseDownloadGate() {
  {
    std::lock_guard lock(gateMutex_);
    gateBusy_ = false;
  }
  gateFree_.notify_all();
}

// Used by the loop and by InstallNow. The offer is read after passing the gate, since the previous
// holder may have finished it meanwhile; then there is nothing to do. downloadCancel_ lets Check
// end this download when the offer changes.
void UpdateService::Download(std::stop_token stop) {
  if (!AcquireDownloadGate(stop)) return;
  std::optional<UpdatePayload> payload;
  std::stop_source own;
  {
    std::lock_guard lock(mutex_);
    if (offer_ && !ready_) {
      payload = offer_;
      downloadCancel_ = own;
    }
  }
  if (!payload) {
    ReleaseDownloadGate();
    return;
  }
  const auto finish = [&] {
    {
      std::lock_guard lock(mutex_);
      // Reset before the gate opens; afterwards it could wipe the progress of the next download.
      downloadedBytes_.reset();
      if (downloadCancel_ && *downloadCancel_ == own) downloadCancel_.reset();
    }
    ReleaseDownloadGate();
    Changed.Raise();
  };
  try {
    LinkedStop linked(stop, own.get_token());
    DownloadOffer(*payload, stop, own, linked.Token());
  } catch (...) {
    finish();
    throw;
  }
  finish();
}

// `given` is the caller's stop, `own` the one requested when the offer is replaced, and `stop`
// joins both for the transfer. Failures are reported through DownloadFailed, which sets the next
// try; a pause or a stop sets none and normally leaves the part file for later.
void UpdateService::DownloadOffer(const UpdatePayload& payload, const std::stop_token& given,
                                  const std::stop_source& own, std::stop_token stop) {
  const std::string version = payload.Version.value_or("");
  const auto installer = InstallerPath(payload);
  auto part = installer;
  part += ".part";
  std::error_code ec;
  std::int64_t have = 0;
  if (std::filesystem::is_regular_file(part, ec)) {
    have = static_cast<std::int64_t>(std::filesystem::file_size(part, ec));
    if (ec) have = 0;
  }
  // A file longer than the signed size can't be the beginning of the installer.
  if (have > payload.Size) {
    TryDelete(part);
    have = 0;
  }
  {
    std::lock_guard lock(mutex_);
    downloadedBytes_ = have;
  }
  Changed.Raise();

  const auto failed = [&](const std::string& message) {
    log_.Warn("Download of {Version} failed: {Message}", version, message);
    DownloadFailed("The download failed (" + message + "). It continues later.");
  };
  bool paused = false;
  // The hash of the bytes as they were written, so a finished download is not read back again.
  std::optional<std::string> streamed;
  // A part file that already has the full size skips the transfer and goes straight to the hash
  // check below.
  if (have < payload.Size) {
    log_.Info("Downloading Aislewing {Version}{From}", version,
              have > 0 ? " from byte " + FormatSignedNumber(have, "N0") : std::string());
    for (bool restarted = false;;) {
      auto last = clock_.Monotonic();
      PartFileSink sink(part, have, payload.Size, [&](std::int64_t bytes) {
        {
          std::lock_guard lock(mutex_);
          downloadedBytes_ = bytes;
        }
        const auto now = clock_.Monotonic();
        // The byte count above follows each piece, while listeners and the flight conditions are
        // bothered once per ProgressInterval at most.
        if (now - last < ProgressInterval) return true;
        last = now;
        Changed.Raise();
        bool pause = false;
        {
          std::lock_guard lock(mutex_);
          pause = !installRequested_ && !MayDownload(conditions_);
        }
        if (pause) {
          log_.Info("Download paused at byte {Have:N0}: a flight is under way", bytes);
        }
        return !pause;
      });
      auto request = HttpRequest::Get(payload.Url.value_or(""));
      request.StallLimit = stallLimit_;
      // Plain http is trusted only to a loopback host, so every hop passes the same rule as the
      // signed address itself.
      request.RedirectCheck = HttpRedirectCheck(&UpdateVerifier::IsAllowedDownloadUrl);
      // Byte positions count from 0: with 1000 bytes on disk, "bytes=1000-" asks for the first
      // missing byte onwards.
      if (have > 0) request.Headers.Add("Range", "bytes=" + std::to_string(have) + "-");
      const auto result = downloadClient_.Stream(std::move(request), sink, stop);
      // Closed before the results are read, because a failing close becomes the sink's error and
      // makes Digest give none.
      sink.Close();
      have = sink.Have();
      streamed = have == payload.Size ? sink.Digest() : std::nullopt;
      if (sink.RangeRefused() && !restarted) {
        // The server no longer serves the bytes after the part file's end (a changed file under
        // the same address): the part file can never complete, so start again from byte 0.
        restarted = true;
        TryDelete(part);
        have = 0;
        {
          std::lock_guard lock(mutex_);
          downloadedBytes_ = 0;
        }
        continue;
      }
      if (sink.Paused()) {
        paused = true;
        break;
      }
      if (sink.Error()) return failed(*sink.Error());
      if (!result.Ok()) {
        // A wanted stop is no failure, so it sets no retry wait and shows no problem.
        if (own.stop_requested() || given.stop_requested()) {
          // A newer offer that ended this download removed the older files before the first
          // bytes may have landed: the part file of a version no longer offered goes too.
          bool superseded = false;
          {
            std::lock_guard lock(mutex_);
            superseded = !offer_ || offer_->Version != payload.Version;
          }
          if (superseded) TryDelete(part);
          return;
        }
        if (result.Error().Kind == HttpErrorKind::Stalled) {
          DownloadFailed("The download stalled. It continues later.");
          return;
        }
        return failed(result.Error().Message);
      }
      break;
    }
  }
  if (paused) return;
  if (have < payload.Size) {
    DownloadFailed("The download stopped early. It continues later.");
    return;
  }
  const bool intact = streamed ? *streamed == Text::ToLowerInvariant(payload.Sha256.value_or(""))
                               : VerifyInstaller(part, payload);
  if (!intact) {
    // A complete but wrong part file must go: the next try would find it at full size, skip the
    // transfer and fail here again.
    TryDelete(part);
    log_.Warn("The download of {Version} didn't match its SHA-256: deleted", version);
    DownloadFailed("The download was damaged. Aislewing downloads it again.");
    return;
  }
  // The name without ".part" is given after the hash has matched, so an unfinished download never
  // bears it.
  std::filesystem::rename(part, installer, ec);
  if (ec) return failed(ec.message());
  bool ready = false;
  {
    std::lock_guard lock(mutex_);
    // Check may have replaced or withdrawn the offer during the download; the file then must not
    // make another offer ready.
    if (offer_ && *offer_ == payload) {
      ready_ = true;
      problem_.reset();
      ready = true;
      failedDownloads_ = 0;
      downloadRetryAt_.reset();
    }
  }
  if (!ready) return;
  log_.Info("Aislewing {Version} is downloaded and ready to install", version);
  DownloadReady.Raise(version);
}

// Prepares the installation and asks the bridge to quit; the installer itself isn't started here
// but described in pendingInstall_. Returns true also when an installation has already begun. The
// file is verified once more, since it may have changed since its download; if it fails, clearing
// ready_ lets the loop download it again.
bool UpdateService::BeginInstall(const UpdatePayload& payload) {
  {
    std::lock_guard lock(mutex_);
    if (installing_) return true;
  }
  const auto installer = InstallerPath(payload);
  if (!VerifyInstaller(installer, payload)) {
    TryDelete(installer);
    {
      std::lock_guard lock(mutex_);
      ready_ = false;
    }
    SetProblem("The downloaded update was changed or damaged. Aislewing downloads it again.");
    return false;
  }
  const UpdateMarker marker{currentVersion_.ToString(), payload.Version, payload.Notes,
                            clock_.UtcNow()};
  // Written before installing_ is set and before quitting, because CheckInstallResult at the next
  // start needs the record. If writing throws, no installation has begun.
  WriteFileAtomically(updatesDir_ / "installing.json", ToJson(marker));
  std::function<void()> quit;
  {
    std::lock_guard lock(mutex_);
    installing_ = true;
    pendingInstall_ = host::PendingInstall{installer, updatesDir_ / "install.log", payload.Size,
                                           payload.Sha256.value_or("")};
    quit = quit_;
  }
  log_.Info("Installing Aislewing {Version}: the bridge quits and the installer starts",
            payload.Version.value_or(""));
  Changed.Raise();
  // Called without mutex_, so it may use methods that lock it.
  if (quit) quit();
  return true;
}

// Returns true when an installation has begun, which ends the loop. While the conditions are
// unknown it asks again about once a second until InstallAtStartWait has passed, then leaves the
// update for later. The offer is read after the wait, as it may have changed meanwhile.
bool UpdateService::InstallAtStart(std::stop_token stop) {
  const auto deadline = clock_.Monotonic() + InstallAtStartWait;
  for (;;) {
    std::optional<bool> answer;
    {
      std::lock_guard lock(mutex_);
      answer = MayInstallAtStart(conditions_);
    }
    if (!answer) {
      if (clock_.Monotonic() < deadline) {
        if (!clock_.SleepFor(std::chrono::seconds(1), stop)) return false;
        continue;
      }
      log_.Info(
          "Not installing the update at this start: MSFS didn't say whether a flight is loaded");
      return false;
    }
    if (!*answer) {
      log_.Info("Not installing the update at this start: MSFS has a flight loaded");
      return false;
    }
    std::optional<UpdatePayload> offer;
    {
      std::lock_guard lock(mutex_);
      if (ready_) offer = offer_;
    }
    return offer ? BeginInstall(*offer) : false;
  }
}

// Installs at the user's request and blocks until that has begun or failed; returns the problem,
// or none. installRequested_ is set before Download, so a download already running in the loop no
// longer pauses for a flight and this call waits for it at the gate.
std::optional<std::string> UpdateService::InstallNow() {
  {
    std::lock_guard lock(mutex_);
    if (installing_) return std::nullopt;
    if (!offer_) return std::string("There is no update to install.");
    installRequested_ = true;
    notInstalled_.reset();
  }
  Changed.Raise();
  const auto finish = [this] {
    {
      std::lock_guard lock(mutex_);
      installRequested_ = false;
    }
    Changed.Raise();
  };
  try {
    // Returns without a transfer when the installer is ready. It ignores downloadRetryAt_, so a
    // request doesn't wait for the back-off.
    Download(stopping_.get_token());
    std::optional<UpdatePayload> offer;
    {
      std::lock_guard lock(mutex_);
      if (ready_) offer = offer_;
    }
    std::optional<std::string> problem;
    if (offer) {
      if (!BeginInstall(*offer)) {
        std::lock_guard lock(mutex_);
        problem = problem_;
      }
    } else {
      std::string text;
      {
        std::lock_guard lock(mutex_);
        text = problem_.value_or("The download didn't finish.");
      }
      problem = SetProblem(text);
    }
    finish();
    return problem;
  } catch (...) {
    finish();
    throw;
  }
}

// Runs InstallNow on a thread of its own, so the caller doesn't wait; a request while one is
// running is dropped.
void UpdateService::StartInstallNow() {
  std::lock_guard lock(installNowMutex_);
  if (installNowRunning_) return;
  if (installNow_.joinable()) installNow_.join();
  installNowRunning_ = true;
  installNow_ = std::jthread([this] {
    try {
      InstallNow();
    } catch (const std::exception& error) {
      log_.Error(error, "Installing the update failed");
    }
    // Cleared without taking installNowMutex_, because Stop holds that mutex while joining this
    // thread.
    installNowRunning_ = false;
  });
}

// None until BeginInstall has verified the installer and written the record.
std::optional<host::PendingInstall> UpdateService::PendingInstall() const {
  std::lock_guard lock(mutex_);
  return pendingInstall_;
}

}  // namespace aislewing::host
