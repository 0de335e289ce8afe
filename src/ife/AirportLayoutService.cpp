/*
 * Follows the hub's current source and its client, gathers facility records by request id and
 * turns each finished request into a layout held in memory and saved as JSON. Attach tracks the
 * source, OnClientOpened registers the facility definition and then asks for the plan's airports;
 * data events fill pending_, and the end event builds, publishes and saves. A plan change first
 * looks for cached files and then asks the simulator too. The definition has to be registered on a
 * client before any request goes to it, which is why client_ is set only afterwards. Each layout
 * stored raises version_.
 */
#include "ife/AirportLayoutService.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "common/AtomicFile.hpp"
#include "common/JsonBind.hpp"
#include "common/Text.hpp"

namespace aislewing::ife {

namespace {

/// The whole file, opened without following a final symlink or blocking, checked to be a regular
/// file on the open descriptor and read within the cap.
std::string ReadCapped(const std::filesystem::path& path, std::uintmax_t cap) {
  // Without O_NONBLOCK, opening a FIFO that has no writer would hang here, before fstat could turn
  // it down.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + path.string());
  // Closes the descriptor on every way out, including the throws below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    throw std::runtime_error("Not a regular file: " + path.string());
  }
  if (static_cast<std::uintmax_t>(info.st_size) > cap) {
    throw std::runtime_error("The file is larger than " + std::to_string(cap) + " bytes");
  }
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "read " + path.string());
    }
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
    // Tested again because the file can grow after fstat. The text passes the cap by at most one
    // buffer, 65536 bytes, before this throws; a file of exactly cap bytes is accepted.
    if (text.size() > cap) {
      throw std::runtime_error("The file is larger than " + std::to_string(cap) + " bytes");
    }
  }
  return text;
}

}  // namespace

AirportLayoutService::AirportLayoutService(sim::SimHub& hub, flight::FlightService& flight,
                                           flight::BridgeSettingsStore& settings, Clock& clock,
                                           std::int32_t startVersion, Logger logger)
    : hub_(hub),
      flight_(flight),
      settings_(settings),
      clock_(clock),
      logger_(std::move(logger)),
      version_(startVersion) {}

AirportLayoutService::~AirportLayoutService() {
  // Before Start the tokens belong to no subscription. The hub's handler leaves before the
  // source's, since a later Attach would subscribe to a source again.
  if (started_) {
    hub_.Changed().Unsubscribe(hubToken_);
    flight_.Changed().Unsubscribe(flightToken_);
  }
  std::lock_guard lock(mutex_);
  if (source_) {
    source_->ClientOpened().Unsubscribe(openedToken_);
    source_->ClientClosed().Unsubscribe(closedToken_);
  }
  DetachClientLocked();
}

// Subscribes before the first Attach and OnPlanChanged, so a change in between is not missed.
// Running them twice does no harm: Attach returns for an unchanged source, and Request skips codes
// already asked.
void AirportLayoutService::Start() {
  started_ = true;
  hubToken_ = hub_.Changed().Subscribe([this] { Attach(); });
  flightToken_ = flight_.Changed().Subscribe([this] { OnPlanChanged(); });
  Attach();
  OnPlanChanged();
}

std::filesystem::path AirportLayoutService::Folder() const {
  return settings_.DataDir() / "airports";
}

// "lhBp" gives "LHBP", "LH-1" gives none. The result is both the map key and the cache file's
// name, so it must hold no dot or path separator.
std::optional<std::string> AirportLayoutService::NormalizeCode(std::string_view icao) {
  if (icao.size() < 3 || icao.size() > 4) return std::nullopt;
  std::string code;
  for (const char c : icao) {
    if (c >= 'a' && c <= 'z') {
      code += static_cast<char>(c - 'a' + 'A');
    } else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      code += c;
    } else {
      return std::nullopt;
    }
  }
  return code;
}

// The caller holds mutex_. Clearing pending_ drops half-gathered requests, so a late record or end
// event for them finds no entry and is ignored.
void AirportLayoutService::DetachClientLocked() {
  // The client belongs to the source; only our handlers leave it.
  if (client_) {
    client_->FacilityData().Unsubscribe(dataToken_);
    client_->FacilityDataEnd().Unsubscribe(endToken_);
  }
  client_.reset();
  pending_.clear();
}

void AirportLayoutService::Attach() {
  // Null for any other kind of source or for none; the code below then detaches the old source and
  // leaves no client to ask.
  auto source = std::dynamic_pointer_cast<sim::MsfsSimSource>(hub_.Current());
  {
    std::lock_guard lock(mutex_);
    if (source == source_) return;
    if (source_) {
      source_->ClientOpened().Unsubscribe(openedToken_);
      source_->ClientClosed().Unsubscribe(closedToken_);
    }
    source_ = source;
    DetachClientLocked();
    // Without this reset, a source that comes back with the same client would be turned away by
    // OnClientOpened.
    openedClient_.reset();
    requested_.clear();
    if (source_) {
      openedToken_ = source_->ClientOpened().Subscribe(
          [this](const std::shared_ptr<sim::SimConnectClient>& client) { OnClientOpened(client); });
      closedToken_ = source_->ClientClosed().Subscribe([this] { OnClientClosed(); });
    }
  }
  // Covers a client that opened before the subscription above, whose event won't come again. It
  // runs outside the lock because OnClientOpened takes mutex_ itself, and std::mutex is not
  // recursive.
  if (source) {
    if (auto client = source->Client()) OnClientOpened(client);
  }
}

void AirportLayoutService::OnClientOpened(const std::shared_ptr<sim::SimConnectClient>& client) {
  {
    // Both the source's event and Attach may deliver the same client; a second definition would
    // double the simulator's facility definition.
    std::lock_guard lock(mutex_);
    if (openedClient_.lock() == client) return;
    openedClient_ = client;
  }
  // The tokens stay local until the definition succeeds, so a failure can undo these two
  // subscriptions without touching those of the client held in client_.
  const auto dataToken = client->FacilityData().Subscribe(
      [this](const sim::FacilityItem& item) { OnFacilityData(item); });
  const auto endToken = client->FacilityDataEnd().Subscribe(
      [this](std::uint32_t requestId) { OnFacilityDataEnd(requestId); });
  try {
    client->DefineFacility(DefinitionId, std::vector<std::string>(AirportFacility::Fields.begin(),
                                                                  AirportFacility::Fields.end()));
  } catch (const std::exception& error) {
    client->FacilityData().Unsubscribe(dataToken);
    client->FacilityDataEnd().Unsubscribe(endToken);
    logger_.Warn(error, "Can't define the airport facility request");
    return;
  }
  {
    std::lock_guard lock(mutex_);
    // The previous client's handlers must leave before its tokens are overwritten. Emptying
    // requested_ makes the new client get asked for airports that an earlier one already answered.
    DetachClientLocked();
    client_ = client;
    dataToken_ = dataToken;
    endToken_ = endToken;
    requested_.clear();
  }
  RequestPlanAirports();
}

void AirportLayoutService::OnClientClosed() {
  std::lock_guard lock(mutex_);
  DetachClientLocked();
}

void AirportLayoutService::OnPlanChanged() {
  const auto plan = flight_.Plan();
  if (!plan) return;
  // The cache goes first so that a layout can be shown before the simulator answers, or without
  // it. The request follows even after a cache hit, and its answer replaces the cached layout.
  ReadCached(plan->Origin.Icao);
  ReadCached(plan->Destination.Icao);
  RequestPlanAirports();
}

void AirportLayoutService::RequestPlanAirports() {
  const auto plan = flight_.Plan();
  if (!plan) return;
  Request(plan->Origin.Icao);
  if (NormalizeCode(plan->Destination.Icao) != NormalizeCode(plan->Origin.Icao)) {
    Request(plan->Destination.Icao);
  }
}

void AirportLayoutService::Request(const std::string& icao) {
  const auto code = NormalizeCode(icao);
  if (!code) return;
  std::shared_ptr<sim::SimConnectClient> client;
  std::uint32_t id;
  {
    std::lock_guard lock(mutex_);
    // The order of the tests matters: without a client the code is not entered in requested_, so
    // it can still be asked once one opens.
    if (!client_ || !requested_.insert(*code).second) return;
    client = client_;
    id = nextRequestId_++;
    // Entered before the call below, since records can arrive on another thread before
    // RequestFacility returns.
    pending_[id] = Pending{*code, {}};
  }
  try {
    client->RequestFacility(DefinitionId, id, *code, "");
    logger_.Info("Asking the sim for {Icao}'s layout", icao);
  } catch (const std::exception& error) {
    logger_.Warn(error, "Can't ask the sim for {Icao}", icao);
    std::lock_guard lock(mutex_);
    pending_.erase(id);
  }
}

void AirportLayoutService::OnFacilityData(const sim::FacilityItem& item) {
  std::lock_guard lock(mutex_);
  if (auto found = pending_.find(item.RequestId); found != pending_.end()) {
    found->second.Records.Add(item);
  }
}

void AirportLayoutService::OnFacilityDataEnd(std::uint32_t requestId) {
  Pending request;
  {
    std::lock_guard lock(mutex_);
    auto found = pending_.find(requestId);
    if (found == pending_.end()) return;
    // Moved out under the lock, so building and saving work on data no other thread can reach. A
    // second end event for the same id finds no entry.
    request = std::move(found->second);
    pending_.erase(found);
  }
  const auto layout =
      AirportFacility::Build(request.Icao, request.Records, clock_.UtcNow().ToUniversalTime());
  if (!layout) {
    logger_.Info("The sim has no layout for {Icao}", request.Icao);
    return;
  }
  const auto& records = request.Records;
  // Build returns a layout only with an airport record, so AirportRecord holds a value here. In
  // the log, "2/3 runways" means 2 gathered of 3 announced.
  const std::int32_t announced[4] = {
      records.AirportRecord->Runways, records.AirportRecord->Points,
      records.AirportRecord->Parkings, records.AirportRecord->Paths};
  logger_.Info(
      "{Icao}: {Runways}/{N} runways, {Points}/{NP} taxi points, {Stands}/{NS} stands, "
      "{Paths}/{NT} taxi paths",
      request.Icao, records.Runways.size(), announced[0], records.Points.size(), announced[1],
      records.Parkings.size(), announced[2], records.Paths.size(), announced[3]);

  // The file's text is made first: a layout that cannot be written (a number that is not finite)
  // is neither kept nor saved.
  std::string text;
  try {
    text = ToJson(*layout);
  } catch (const std::exception& error) {
    logger_.Warn(error, "Can't save {Icao}'s layout", layout->Icao);
    return;
  }
  {
    std::lock_guard lock(mutex_);
    // Assignment, not emplace: fresh data replaces a cached layout. Readers still holding the old
    // pointer keep an unchanged layout.
    layouts_[request.Icao] = std::make_shared<const AirportLayoutBody>(*layout);
    ++version_;
  }
  // Saving comes last, so a failed write costs the file but not the layout in memory.
  try {
    const auto folder = Folder();
    std::filesystem::create_directories(folder);
    WriteFileAtomically(folder / (request.Icao + ".json"), text);
  } catch (const std::exception& error) {
    logger_.Warn(error, "Can't save {Icao}'s layout", layout->Icao);
  }
}

// `code` must already be in capitals: the file's "lhbp" matches "LHBP", but a `code` of "lhbp"
// would match no file.
std::optional<AirportLayoutBody> AirportLayoutService::ParseCached(std::string_view text,
                                                                   const std::string& code) {
  auto layout = FromJson<std::optional<AirportLayoutBody>>(text);
  if (layout && NormalizeCode(layout->Icao) != code) {
    throw JsonError("The layout is of " + layout->Icao + ", not of " + code + ".");
  }
  return layout;
}

void AirportLayoutService::ReadCached(const std::string& icao) {
  const auto code = NormalizeCode(icao);
  if (!code) return;
  {
    std::lock_guard lock(mutex_);
    if (layouts_.contains(*code)) return;
  }
  const auto path = Folder() / (*code + ".json");
  std::error_code missing;
  // A missing file is ordinary and passes without a log entry. symlink_status looks at the link
  // itself, so a dangling link goes on to ReadCapped, fails there and is logged.
  if (!std::filesystem::exists(std::filesystem::symlink_status(path, missing))) return;
  try {
    auto layout = ParseCached(ReadCapped(path, MaxCacheFileBytes), *code);
    if (!layout) return;
    std::lock_guard lock(mutex_);
    // emplace keeps an existing entry: if the simulator's layout arrived while the file was being
    // read, it stays and version_ does not rise.
    if (layouts_.emplace(*code, std::make_shared<const AirportLayoutBody>(std::move(*layout)))
            .second) {
      ++version_;
    }
  } catch (const std::exception& error) {
    logger_.Warn(error, "Can't read {Path}", path);
  }
}

std::optional<AirportLayoutService::Snapshot> AirportLayoutService::State() const {
  const auto plan = flight_.Plan();
  if (!plan) return std::nullopt;
  Snapshot snapshot;
  // The version and the list are read under one lock, so they belong to the same moment.
  std::lock_guard lock(mutex_);
  snapshot.Version = version_;
  std::vector<std::string> seen;
  for (const auto* icao : {&plan->Origin.Icao, &plan->Destination.Icao}) {
    const auto code = NormalizeCode(*icao);
    if (!code || !layouts_.contains(*code)) continue;
    // Duplicates are judged by normalized code but listed as the plan writes them: origin "lhbp"
    // with destination "LHBP" gives the single entry "lhbp".
    if (std::find(seen.begin(), seen.end(), *code) != seen.end()) continue;
    seen.push_back(*code);
    snapshot.Layouts.push_back(*icao);
  }
  return snapshot;
}

// The returned pointer shares ownership, so the layout outlives its replacement in layouts_ for as
// long as the caller holds it.
std::shared_ptr<const AirportLayoutBody> AirportLayoutService::Layout(std::string_view icao) const {
  const auto code = NormalizeCode(icao);
  if (!code) return nullptr;
  std::lock_guard lock(mutex_);
  auto found = layouts_.find(*code);
  return found == layouts_.end() ? nullptr : found->second;
}

}  // namespace aislewing::ife
