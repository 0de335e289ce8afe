/*
 * Assembles the bridge: it reads the configuration, makes the long-lived services, starts them,
 * serves HTTP and websockets, and takes it all down again. Main calls Start, then Run, which
 * sleeps until RequestStop sets a flag and then calls Stop. The services hold references to one
 * another and many callbacks capture the Program itself, so the orders of creation, start, stop
 * and destruction depend on each other. A pending update is launched as the last step of Stop.
 */
#include "host/Program.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "api/AirportRoutes.hpp"
#include "api/BrandingRoutes.hpp"
#include "api/CoreRoutes.hpp"
#include "api/CreditsRoutes.hpp"
#include "api/DestinationRoutes.hpp"
#include "api/GuideRoutes.hpp"
#include "api/PackageRoutes.hpp"
#include "api/PhotoRoutes.hpp"
#include "api/PoiRoutes.hpp"
#include "api/RegistryRoutes.hpp"
#include "api/RouteTable.hpp"
#include "api/SafetyRoutes.hpp"
#include "api/UpdateRoutes.hpp"
#include "api/WaitingWork.hpp"
#include "common/AtomicFile.hpp"
#include "common/ClientLogBudget.hpp"
#include "common/FailureLogBudget.hpp"
#include "common/Text.hpp"
#include "contract/ResolutionText.hpp"
#include "destination/AviationWeatherSource.hpp"
#include "destination/CityWeatherService.hpp"
#include "destination/DestinationService.hpp"
#include "destination/GuideService.hpp"
#include "destination/WikivoyageGuideSource.hpp"
#include "flight/AircraftProfiles.hpp"
#include "flight/BridgeSettingsStore.hpp"
#include "flight/FlightService.hpp"
#include "flight/SimBriefClient.hpp"
#include "host/AdminNetworkGuard.hpp"
#include "host/Configuration.hpp"
#include "host/DescriptorLimit.hpp"
#include "host/DesktopHost.hpp"
#include "host/DestinationLinks.hpp"
#include "host/FileLogger.hpp"
#include "host/GuidePhotos.hpp"
#include "host/JoinInfo.hpp"
#include "host/ReportAppender.hpp"
#include "host/RequestPipeline.hpp"
#include "host/StaticFileServer.hpp"
#include "host/UpdateConditions.hpp"
#include "host/UpdateService.hpp"
#include "hub/ClientHub.hpp"
#include "hub/HubSafetySeats.hpp"
#include "hub/MediaSpikeTriggerState.hpp"
#include "hub/ProtocolInfo.hpp"
#include "hub/StateBuilder.hpp"
#include "hub/StatePublisher.hpp"
#include "hub/SyncSpikeState.hpp"
#include "ife/AirportLayoutService.hpp"
#include "ife/BootService.hpp"
#include "ife/BrandingAssetService.hpp"
#include "ife/CreditsService.hpp"
#include "ife/PackageInstaller.hpp"
#include "ife/PackageService.hpp"
#include "ife/ResolutionService.hpp"
#include "ife/SafetySeatList.hpp"
#include "ife/SafetyVideoService.hpp"
#include "ife/YouTubeOEmbedCheck.hpp"
#include "pois/CommonsPhotoSource.hpp"
#include "pois/PhotoService.hpp"
#include "pois/PoiService.hpp"
#include "pois/RouteGate.hpp"
#include "pois/WikimediaHttp.hpp"
#include "pois/WikimediaPoiSource.hpp"
#include "sim/MockScenario.hpp"
#include "sim/MsfsSimSource.hpp"
#include "sim/SimHub.hpp"

namespace aislewing::host {
namespace {

/// The clients whose connections' ends the log names (HttpServerOptions::LogEndsOf).
constexpr std::string_view ConnectionEndsKey = "Logging:Connections";

// The update routes' view of the update service.
class UpdateApi final : public api::IUpdateApi {
 public:
  // The service is held by reference and must outlive this adapter. Starting an installation goes
  // through a function, so the Program decides what that request runs.
  UpdateApi(UpdateService& service, std::function<void()> startInstall)
      : service_(service), startInstall_(std::move(startInstall)) {}
  hub::UpdateBody Body() const override { return service_.Body(); }
  void Check(std::stop_token abort) override { service_.Check(std::move(abort)); }
  void StartInstall() override { startInstall_(); }
  void Dismiss() override { service_.Dismiss(); }

 private:
  UpdateService& service_;
  std::function<void()> startInstall_;
};

// The hub's maker of the SimConnect source: a new client (with its own wake event) per session,
// over the platform's library.
sim::SimHub::MsfsSourceFactory MsfsFactory(const Program::Platform& desktop, Clock& clock) {
  // Both the library and the maker of wake events are needed to build a client; without either,
  // the hub gets an empty factory.
  if (!desktop.SimConnect || !desktop.WakeEvents) return nullptr;
  return
      [library = desktop.SimConnect, wakeEvents = desktop.WakeEvents, &clock](
          sim::SimHub::WatchedLVarsFunction watchedLVars, sim::SimHub::DoorCountFunction doorCount,
          Logger logger) -> std::shared_ptr<sim::ISimSource> {
        // This maker is passed into the source, so clients can be made after the outer call has
        // returned. It captures the library and the event maker by value for that reason, while
        // the clock is only referenced and must outlive the source.
        auto clients = [library, wakeEvents] {
          return std::make_shared<sim::SimConnectClient>(library, wakeEvents(),
                                                         Logger("Aislewing.Sim.SimConnectClient"));
        };
        return std::make_shared<sim::MsfsSimSource>(std::move(watchedLVars), std::move(doorCount),
                                                    std::move(logger), clock, std::move(clients));
      };
}

// A POI detail's photo credit: asked for before the description is fetched, collected after it.
api::PhotoCreditSeam PhotoCredits(pois::PhotoService& photos) {
  // The ask is shared with the collecting function, so CreditOf later answers the same ask that
  // AskFor began. Without a Waiter the stop token stays empty, which tells the caller that there
  // is nothing to wait for. The photo service is captured by reference and must outlive both
  // functions.
  return {[&photos](const std::string& id, Clock::Duration wait) {
    auto ask = std::make_shared<const pois::PhotoService::Ask>(photos.AskFor(id, wait));
    std::optional<std::stop_token> settled;
    if (ask->Waiter) settled = ask->Waiter->get_token();
    return api::PhotoCreditSeam::Ask{std::move(settled), ask->Deadline,
                                     [&photos, ask] { return photos.CreditOf(*ask); }};
  }};
}

// The programme in the seats' state and the bridge window's, its changes and its tick.
void CabinState(ife::SafetyVideoService& safety, hub::StateBuilder::Providers& providers,
                hub::StatePublisher::Hooks& hooks) {
  providers.Safety = [&safety] { return safety.Body(); };
  providers.SafetyAdmin = [&safety] { return safety.Admin(); };
  hooks.SafetyChanged = &safety.Changed();
  hooks.SafetyTick = [&safety] { safety.Tick(); };
}

/// The package service's data as the flight service reads it.
flight::FlightService::PackageData PackageData(ife::PackageService& packages) {
  // Profiles and time zones are asked for on each call, so a reload or a late time-zone load is
  // seen without rewiring. Changed is a pointer into the package service, which therefore has to
  // outlive the flight service.
  flight::FlightService::PackageData data;
  data.Profiles = [&packages] { return packages.Profiles(); };
  data.TimeZones = [&packages] { return packages.TimeZones(); };
  data.Changed = &packages.Changed();
  return data;
}

// On Linux this link names the running program whatever the working folder or the first argument
// says. When it cannot be read the result is none, and PendingInstall::Start then refuses to
// launch, since it would not know what to restart.
std::optional<std::filesystem::path> ExecutablePath() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return exe;
}

// Without a program path the working folder stands in, so the lookups "beside the program" still
// have a base.
std::filesystem::path ExecutableFolder() {
  const auto exe = ExecutablePath();
  return exe ? exe->parent_path() : std::filesystem::current_path();
}

// %NAME% references in configured folders expand from the bridge's own environment.
flight::BridgeSettingsStore::EnvironmentLookup LookupIn(const std::vector<std::string>& entries) {
  // The returned function keeps a reference to the entries, so the vector must live as long as the
  // function is used.
  return [&entries](const std::string& name) -> std::optional<std::string> {
    for (const auto& entry : entries) {
      // The '=' must follow the name directly: for "HOME", "HOME=/x" matches and gives "/x", while
      // "HOMEDIR=/y" has a 'D' at index 4 and is passed over. "HOME=" gives an empty text, not
      // none. Letter case counts, and the first match wins.
      if (entry.size() > name.size() && entry[name.size()] == '=' && entry.starts_with(name)) {
        return entry.substr(name.size() + 1);
      }
    }
    return std::nullopt;
  };
}

// The trace folder: the configured `TraceDir` (the data folder's rule), else "traces" beside the
// program.
std::filesystem::path TraceFolder(const Configuration& configuration,
                                  const std::filesystem::path& programFolder,
                                  const std::vector<std::string>& environment) {
  return flight::BridgeSettingsStore::ConfiguredFolder(
      configuration.Get("TraceDir"), programFolder / "traces", LookupIn(environment));
}

// A folder candidate made absolute; an empty text stays empty (and is never chosen).
std::filesystem::path Absolute(const std::filesystem::path& candidate,
                               const std::filesystem::path& workingFolder) {
  // With the working folder "/srv/app", "data/../client" becomes "/srv/app/client". An empty
  // candidate must not be joined, or it would turn into the working folder itself and could be
  // chosen.
  if (candidate.empty() || candidate.is_absolute()) return candidate.lexically_normal();
  return (workingFolder / candidate).lexically_normal();
}

// The crash hook is process-wide and may fire after the Program that installed it has gone, so
// the log and message box it writes to are kept until the process ends.
void KeepForProcess(std::shared_ptr<void> object) {
  // The vector is reached through a pointer that is never deleted, so the shared pointers in it
  // outlast static destruction and the kept objects are never destroyed. Each call adds an entry,
  // also for an object kept before.
  static std::mutex mutex;
  static auto* kept = new std::vector<std::shared_ptr<void>>();  // never destroyed on purpose
  std::lock_guard lock(mutex);
  kept->push_back(std::move(object));
}

}  // namespace

Program::Context Program::ProcessContext(const std::vector<std::string>& args, Platform desktop) {
  Context context;
  context.Args = args;
  context.Environment = Configuration::ProcessEnvironment();
  context.ProgramFolder = ExecutableFolder();
  context.ProgramPath = ExecutablePath();
  std::error_code ec;
  // The overload with an error code gives an empty path when the working folder no longer exists,
  // where the plain one would throw. An empty start folder later makes PendingInstall::Start use
  // the bridge's own folder.
  context.WorkingFolder = std::filesystem::current_path(ec);
  context.Desktop = std::move(desktop);
  return context;
}

// Help prints this table and UnreadArguments checks against it, so a newly read key has to be
// added here or its users are warned that it is unknown. The defaults are only text for the help:
// changing one here changes no behaviour, and a default changed where it is applied must be
// updated here too. The array is static, which keeps the returned span valid after the call.
std::span<const Program::Option> Program::Options() {
  // Every key Start and the services it makes read, as they read them.
  static constexpr Option Known[] = {
      {"Port", "7328, or the port saved in the settings",
       "the port to listen on; 0 exits without serving"},
      {"urls", "none: every IPv4 interface on Port",
       "addresses to listen on, \"http://host:port\" entries separated by ';'"},
      {"StartSource", "mock", "the flight source at start: mock, msfs or none"},
      {"MockRoute", "EPGD-EHAM", "the mock flight's route: EPGD-EHAM or EHAM-EPGD"},
      {"DataDir", "bridge-data beside the program",
       "the data folder: settings, logs, reports, caches (%NAME% expands)"},
      {"TraceDir", "traces beside the program", "the folder of recorded traces"},
      {"ClientRoot", "client beside the program, else client/dist here",
       "the web client's folder (one that holds index.html)"},
      {"MapDataDir", "mapdata beside the program, else artifacts/mapdata here",
       "the map data's folder"},
      {"Spikes", "true", "serve the experiment routes and the simulated ping delay"},
      {"StartupDialogs", "false",
       "show start-up problems in message boxes (here: the log and standard error)"},
      {"OpenBridgeWindow", "false", "open the bridge window in the browser once started"},
      {"UpdateResult", "none", "the exit code of an update installer that restarted the bridge"},
      {"ShippedPackages", "packages beside the program",
       "the folder of the content packages that ship with the bridge"},
      {"PackageDirs", "none", "further content package folders, separated by ';'"},
      {"PackagesHomepage", "none",
       "where content packages can be found, shown with what a flight lacks"},
      {pois::WikimediaPoiSource::EndpointKey, pois::WikimediaPoiSource::DefaultEndpoint,
       "the knowledge base's SPARQL endpoint (an absolute http or https address)"},
      {"Photos:CacheDir", "cache/photos in the data folder", "where place photos are kept"},
      {pois::WikimediaHttp::ContactKey, "none",
       "a contact (mail or page) added to the User-Agent of requests to the media wikis"},
      {"Updates:Channel", "empty: no updates", "the update channel; empty turns updates off"},
      {"Updates:Url", "https://updates.aislewing.app/aislewing/updates/<channel>.json",
       "the channel's signed update file (an absolute address)"},
      {ConnectionEndsKey, "none",
       "client addresses, separated by ';', whose every connection's end is logged with why "
       "it ended (for diagnosing)"},
  };
  return Known;
}

// Tests only the first word of each part that SplitCommandLine yields, stripped of its prefix and
// of anything from '=' on. So "--help", "-h", "/?" and "--help=1" all ask for help, while a bare
// "help" does not.
bool Program::AsksForHelp(const std::vector<std::string>& args) {
  for (const auto& part : Configuration::SplitCommandLine(args)) {
    // Only where a key would stand: a value that reads "--help" is a value.
    std::string_view word = args[part.First];
    // The double dash has to be tested first: "--help" also starts with a single dash, and
    // removing only that would leave "-help", which matches no name.
    if (word.starts_with("--")) {
      word.remove_prefix(2);
    } else if (word.starts_with("-") || word.starts_with("/")) {
      word.remove_prefix(1);
    } else {
      continue;
    }
    word = word.substr(0, word.find('='));
    for (const std::string_view name : {"help", "h", "?"}) {
      if (Configuration::SameKey(word, name)) return true;
    }
  }
  return false;
}

// Formats the option table in two passes: the first finds the longest key, the second pads each
// name so that the meanings line up in one column.
std::string Program::Help() {
  std::string text =
      "Usage: aislewing [--Key value | --Key=value]...\n"
      "\n"
      "Starts the Aislewing bridge. Each key may also be set in appsettings.json beside the\n"
      "program, or in the environment (Section__Key for Section:Key); the command line wins.\n"
      "Keys ignore letter case.\n"
      "\n";
  std::size_t width = 0;
  for (const auto& option : Options()) width = std::max(width, option.Key.size());
  const auto line = [&](std::string_view name, std::string_view meaning) {
    // The names passed in carry two dashes, so the longest key is followed by two spaces: a key of
    // 20 characters makes a name of 22, and 20 + 4 - 22 is 2. The subtraction is unsigned, so no
    // name may be longer than width + 4; "--help, -h" has 10 characters and fits because the table
    // holds longer keys than that.
    text.append("  ").append(name).append(width + 4 - name.size(), ' ').append(meaning);
  };
  for (const auto& option : Options()) {
    line("--" + std::string(option.Key), option.Meaning);
    text.append(" (default: ").append(option.Default).append(")\n");
  }
  line("--help, -h", "print this list and exit\n");
  return text;
}

// Sorts out two kinds of argument. A part without a key, such as a stray word, is returned whole
// with UnknownKey false. A part whose key is not in Options is returned with UnknownKey true and
// without its value: "--Prot=80" is reported as "--Prot".
std::vector<Program::UnreadArgument> Program::UnreadArguments(
    const std::vector<std::string>& args) {
  std::vector<UnreadArgument> unread;
  for (const auto& part : Configuration::SplitCommandLine(args)) {
    const std::string_view first = args[part.First];
    if (part.Key.empty()) {
      unread.push_back({std::string(first), false});
      continue;
    }
    const auto options = Options();
    if (std::none_of(options.begin(), options.end(), [&](const Option& option) {
          return Configuration::SameKey(option.Key, part.Key);
        })) {
      unread.push_back({std::string(first.substr(0, first.find('='))), true});
    }
  }
  return unread;
}

// clock_ is initialised from context_, so context_ must be declared before it in the class. A
// clock given in the context takes the place of the system clock and is passed by reference to the
// services.
Program::Program(Context context)
    : context_(std::move(context)),
      clock_(context_.Time != nullptr ? *context_.Time : SystemClock::Instance()) {}

Program::~Program() {
  // The services are stopped before the first of them is destroyed. After a normal Run this call
  // returns at once, because Stop does its work a single time.
  Stop();
  // Services log while they go away, so the file log is the last to leave.
  tray_.reset();
  // The resets go from users to what they use. The server goes before the routes its requests run
  // through, the routes before the services their handlers call, the publisher before the builder
  // it was given, and the flight service before the packages and the simulator hub it reads.
  server_.reset();
  routes_.reset();
  publisher_.reset();
  builder_.reset();
  credits_.reset();
  branding_.reset();
  cityWeather_.reset();
  destination_.reset();
  safety_.reset();
  resolution_.reset();
  airports_.reset();
  flight_.reset();
  installer_.reset();
  packages_.reset();
  clients_.reset();
  simHub_.reset();
  if (fileLogger_) {
    // The sink leaves the process-wide log manager before it is disposed, so later log lines are
    // not sent to a logger that has been closed.
    LogManager::Instance().RemoveSink(fileLogger_);
    fileLogger_->Dispose();
  }
}

// Returns 0 for the help text, for a start that ends quietly without serving, and for a normal
// stop; 1 when Start throws.
int Program::Main(Context context) {
  // Answered before a Program exists, so asking for help reads no configuration, opens no log file
  // and touches no data folder.
  if (AsksForHelp(context.Args)) {
    std::fputs(Help().c_str(), stdout);
    std::fflush(stdout);
    return 0;
  }
  Program program(std::move(context));
  try {
    if (!program.Start()) return 0;
  } catch (const std::exception&) {
    return 1;  // Start has reported it
  }
  // Blocks this thread until a stop is requested. When it returns everything is stopped, and the
  // destructor has only objects left to release.
  program.Run();
  return 0;
}

bool Program::Start() {
  // A second call does not repeat the start; it only says whether a server was made. After a quiet
  // exit or an early failure that is false.
  if (started_) return server_ != nullptr;
  started_ = true;
  // Records who reports a failure. Until OpenFileLog has installed the crash hook there may be no
  // file log or message box to report through, so the catch block uses the plain log instead.
  bool crashHook = false;
  try {
    // The configuration: the host's keys, those read before anything else, the settings store.
    ReadConfiguration();

    // The file log with its crash hook, the data folder checked, the file log joined to the
    // host's, then a warning for each argument that sets nothing.
    crashHook = OpenFileLog();
    // The check comes before the file log is added as a sink, so the host's log lines start going
    // to the file only once the data folder has passed.
    DesktopHost::CheckDataFolder(settings_->DataDir());
    LogManager::Instance().AddSink(fileLogger_);
    WarnUnreadArguments();

    // The port, or a quiet exit.
    auto transport =
        context_.HttpTransport ? context_.HttpTransport : std::make_shared<CurlHttpTransport>();
    // No port is a normal outcome, not an error. Stop marks the Program as stopped, and its null
    // checks skip the services that were not created yet.
    if (!ChoosePort(transport)) {
      Stop();
      return false;
    }
    // This is the running bridge: a save it was killed in the middle of left its temporary file.
    RemoveStaleTemporaries(settings_->SettingsPath());

    // The binding: every IPv4 interface on the port unless `urls` says otherwise.
    const auto serverOptions = BindingOptions();

    // Every seat holds a socket: as many descriptors as the machine allows.
    RaiseDescriptorLimit(log_);

    // The services' creation: every long-lived service, once, with its collaborators.
    CreateServices(transport);

    // The map-data folder.
    mapDataDir_ = FindMapDataDir(configuration_->Get("MapDataDir"), context_.ProgramFolder,
                                 context_.WorkingFolder);

    // The services' start: each once, in their fixed order.
    StartServices();

    // The simulator source: the mock's route, then the source named by `StartSource`.
    simHub_->SetScenario(sim::MockScenario::ForRoute(configuration_->Get("MockRoute")));
    // Comes after SetScenario, so that a mock chosen here has its route set, and after
    // StartServices, so that the services are running before the source is switched on.
    StartSource();

    // The request pipeline: admin guard, client files, map data, websockets, and the routes.
    auto pipeline = MakePipeline();

    // Serving: the server, the publisher with it, then the started callback.
    Serve(std::move(pipeline), serverOptions);
    return true;
  } catch (const std::exception& error) {
    if (crashHook) {
      DesktopHost::OnUnhandledException(std::current_exception(), *fileLogger_,
                                        *context_.Desktop.MessageBox);
    } else {
      log_.Critical(error, "Start-up failed");
    }
    // Undoes whatever part of the start was reached, then passes the error on; Main turns it into
    // exit code 1.
    Stop();
    throw;
  }
}

// Must run first: the data folder, the dialogs and every later step depend on what is read here.
// An error in this step is reported by the plain log alone, since the file log needs the settings
// store made at its end.
void Program::ReadConfiguration() {
  configuration_ =
      std::make_unique<Configuration>(context_.Args, context_.Environment, context_.ProgramFolder);
  startupDialogs_ = configuration_->GetBool("StartupDialogs", false);
  openBridgeWindow_ = configuration_->GetBool("OpenBridgeWindow", false);
  // Stays empty unless an update installer restarted the bridge. OnStarted uses its presence to
  // leave the browser window closed and passes the value on to the update service.
  updateResult_ = configuration_->GetInt32("UpdateResult");

  // The one settings store, owner of the data folder.
  settings_ = std::make_unique<flight::BridgeSettingsStore>(flight::BridgeSettingsStore::DataDir(
      configuration_->Get("DataDir"), context_.ProgramFolder, LookupIn(context_.Environment)));
}

// Opens the file log and returns true only if the crash hook was installed, which takes both the
// StartupDialogs setting and a message box. It needs settings_ for the folder to log in.
bool Program::OpenFileLog() {
  fileLogger_ = std::make_shared<FileLogger>(settings_->DataDir(), clock_);
  if (!startupDialogs_ || !context_.Desktop.MessageBox) return false;
  // Both objects are kept before the hook is installed, because the hook is handed plain
  // references and this Program's own shares end with it.
  KeepForProcess(fileLogger_);
  KeepForProcess(context_.Desktop.MessageBox);
  DesktopHost::InstallCrashHook(*fileLogger_, *context_.Desktop.MessageBox);
  return true;
}

void Program::WarnUnreadArguments() {
  // A mistyped key would otherwise leave its setting at its default without a word.
  for (const auto& unread : UnreadArguments(context_.Args)) {
    if (unread.UnknownKey) {
      log_.Warn("Unknown option {Option}: the bridge does not read it (--help lists the options)",
                unread.Text);
    } else {
      log_.Warn("The argument {Argument} sets nothing: options are --Key value or --Key=value",
                unread.Text);
    }
  }
}

// Creates the DesktopHost, which the tray actions use later as well, and lets it pick the port.
// Neither a refusal nor port 0 leads to serving: both return false and leave port_ unset. Other
// values are taken as they are, since the range is checked in BindingOptions.
bool Program::ChoosePort(const std::shared_ptr<IHttpTransport>& transport) {
  desktop_ = std::make_unique<DesktopHost>(*context_.Desktop.MessageBox, *context_.Desktop.Shell,
                                           *context_.Desktop.Ports, transport);
  const auto port = desktop_->ChoosePort(*configuration_, *settings_, DefaultPort, startupDialogs_,
                                         openBridgeWindow_);
  if (!port || *port == 0) return false;
  port_ = *port;
  return true;
}

// Turns the configuration into the server's options and throws on values that cannot be used, so a
// bad setting ends the start before any service is created.
HttpServerOptions Program::BindingOptions() const {
  HttpServerOptions serverOptions;
  serverOptions.Urls = configuration_->Get("urls").value_or("");
  // An `urls` value of blanks counts as not set. When it holds anything else, the range check is
  // skipped and the chosen port is not passed to the server.
  if (Text::Trim(serverOptions.Urls).empty()) {
    serverOptions.Urls.clear();
    // The cast below would wrap silently: 70000 would become 70000 - 65536 = 4464, and the bridge
    // would listen on a port nobody asked for.
    if (port_ < 1 || port_ > 65535) {
      throw std::system_error(std::make_error_code(std::errc::invalid_argument),
                              "Failed to bind to address http://0.0.0.0:" + std::to_string(port_));
    }
    serverOptions.Port = static_cast<std::uint16_t>(port_);
  }
  serverOptions.WebSocketPingInterval = std::chrono::seconds(10);
  const std::string named = configuration_->Get(ConnectionEndsKey).value_or("");
  std::string_view followed = named;
  while (!followed.empty()) {
    const auto semicolon = followed.find(';');
    const std::string_view entry = Text::Trim(followed.substr(0, semicolon));
    followed =
        semicolon == std::string_view::npos ? std::string_view() : followed.substr(semicolon + 1);
    if (entry.empty()) continue;
    const auto address = api::IpAddress::Parse(entry);
    // A mistyped address stops the start instead of being skipped, because otherwise the log would
    // lack that client's lines without saying why.
    if (!address) {
      throw ConfigurationError("Failed to convert configuration value '" + std::string(entry) +
                               "' at '" + std::string(ConnectionEndsKey) + "' to an IP address.");
    }
    serverOptions.LogEndsOf.push_back(api::ClientKey(*address));
  }
  return serverOptions;
}

// Each step dereferences pointers that earlier steps filled, so the order is fixed. The points of
// interest need the flight service, the destination needs the photos, the cabin services need the
// photo source, and the publisher binds to the events of the cabin services. Moving a step up
// would dereference a null pointer.
void Program::CreateServices(const std::shared_ptr<IHttpTransport>& transport) {
  CreateCoreServices(transport);
  CreatePoiServices(transport);
  CreateDestinationServices(transport);
  CreateCabinServices();
  CreateCreditsService();
  CreateStatePublisher();
  CreateUpdateService(transport);
}

void Program::CreateCoreServices(const std::shared_ptr<IHttpTransport>& transport) {
  httpClient_.emplace(transport, hub::ProtocolInfo::BridgeVersion());
  // One budget of each kind is shared by everything that logs on behalf of clients: the client
  // hub, the waiting work, the request pipeline and others get the same object. Separate instances
  // would each grant the full allowance.
  clientLog_ = std::make_shared<ClientLogBudget>(clock_);
  failureLog_ = std::make_shared<FailureLogBudget>(clock_);
  // Made ahead of the flight service, which takes the hub by reference. The factory for the
  // simulator source is only handed over here; no source is chosen until StartSource.
  simHub_ = std::make_unique<sim::SimHub>(
      TraceFolder(*configuration_, context_.ProgramFolder, context_.Environment), clock_,
      Logger("Aislewing.Sim.SimHub"), MsfsFactory(context_.Desktop, clock_));
  simBrief_ = std::make_unique<flight::SimBriefClient>(*httpClient_);
  // The installer and the flight service below take this object by reference, so it has to exist
  // before them. Its content is loaded later, in StartServices.
  packages_ = MakePackageService();
  installer_ = std::make_unique<ife::PackageInstaller>(*packages_, *settings_);
  flight_ = std::make_unique<flight::FlightService>(*simHub_, *simBrief_, *settings_,
                                                    PackageData(*packages_), clock_);
  hub::ClientHub::Options hubOptions;
  hubOptions.LogBudget = clientLog_;
  clients_ = hub::ClientHub::Create(clock_, nullptr, hubOptions);
  mediaSpike_ = std::make_unique<hub::MediaSpikeTriggerState>(clock_);
  syncSpike_ = std::make_unique<hub::SyncSpikeState>(clock_);
  boot_ = std::make_unique<ife::BootService>(*settings_);
  airports_ = std::make_unique<ife::AirportLayoutService>(
      *simHub_, *flight_, *settings_, clock_, hub::ProtocolInfo::StartVersion(),
      Logger("Aislewing.Bridge.Airports.AirportLayoutService"));
}

void Program::CreatePoiServices(const std::shared_ptr<IHttpTransport>& transport) {
  // The media-wiki lanes (a contact that breaks the User-Agent ends start-up here) and the
  // route gate; neither has a start step.
  wikimedia_ = std::make_unique<pois::WikimediaHttp>(
      transport, clock_, configuration_->Get(pois::WikimediaHttp::ContactKey));
  // One gate is shared by the points of interest, the photos and the guides, so all three work
  // against the same state.
  routeGate_ = std::make_unique<pois::RouteGate>(clock_);
  // The points of interest; an endpoint that is not an absolute http(s) address ends start-up.
  poiSource_ = std::make_unique<pois::WikimediaPoiSource>(
      transport, clock_, *wikimedia_, configuration_->Get(pois::WikimediaPoiSource::EndpointKey),
      configuration_->Get(pois::WikimediaHttp::ContactKey));
  pois_ = std::make_unique<pois::PoiService>(*flight_, *poiSource_, clock_,
                                             hub::ProtocolInfo::StartVersion(), routeGate_.get());
  waiting_ =
      std::make_unique<api::WaitingWork>(clock_, Logger("Aislewing.Api.WaitingWork"),
                                         api::WaitingWork::Limits(), clientLog_, failureLog_);
  photoSource_ = std::make_unique<pois::CommonsPhotoSource>(*wikimedia_);
  // Comes last because the points-of-interest service is also the queue from which the photo
  // service takes its work.
  CreatePhotoService(*pois_);
}

void Program::CreateDestinationServices(const std::shared_ptr<IHttpTransport>& transport) {
  // The destination and the weather of cities along the route share one weather source.
  weather_ = std::make_unique<destination::AviationWeatherSource>(
      transport, clock_, hub::ProtocolInfo::BridgeVersion(),
      Logger("Aislewing.Bridge.Destination.AviationWeatherSource"));
  // One adapter over the points of interest and the photos fills two parameters of the destination
  // service and one of the city weather service. It dereferences photos_, so CreatePoiServices
  // must have run.
  destinationLinks_ = std::make_unique<DestinationLinks>(*poiSource_, *pois_, *photos_);
  destination_ = std::make_unique<destination::DestinationService>(
      *flight_, *destinationLinks_, *destinationLinks_, *weather_, settings_->DataDir(), clock_,
      hub::ProtocolInfo::StartVersion(), Logger("Aislewing.Bridge.Destination.DestinationService"));
  cityWeather_ = std::make_unique<destination::CityWeatherService>(
      *destinationLinks_, *weather_, clock_, hub::ProtocolInfo::StartVersion(),
      Logger("Aislewing.Bridge.Destination.CityWeatherService"));
  // The guides need the photo service, the route gate and the media-wiki client, all made in
  // CreatePoiServices.
  CreateGuideService();
}

void Program::CreateCabinServices() {
  resolution_ = std::make_unique<ife::ResolutionService>(
      *packages_, *flight_, *simHub_, *settings_,
      [](const registry::Resolution& resolution) { return contract::ResolutionText(resolution); });
  reports_ = std::make_unique<ReportAppender>(settings_->DataDir(), clock_, clientLog_);
  safetySeats_ = std::make_unique<hub::HubSafetySeats>(*clients_);
  videoCheck_ = std::make_unique<ife::YouTubeOEmbedCheck>(*httpClient_, clock_);
  // Takes six other services by reference, among them the three made just above, so these lines
  // cannot be swapped freely.
  safety_ = std::make_unique<ife::SafetyVideoService>(
      *resolution_, *flight_, *simHub_, *safetySeats_, *settings_, *videoCheck_, clock_);
  // The airline's logos, looked up and downloaded through the same media-repository source.
  branding_ = std::make_unique<ife::BrandingAssetService>(
      *photoSource_, settings_->DataDir() / "cache" / "branding", clock_,
      hub::ProtocolInfo::StartVersion());
}

// Gives the credits service two functions instead of copies of the data, so each request for the
// credits sees the logos and the destination of that moment. Both reach the services through the
// Program, which must outlive the credits service.
void Program::CreateCreditsService() {
  ife::CreditsService::Sources creditSources;
  creditSources.Logos = [this] {
    std::vector<ife::CreditsService::Logo> logos;
    for (const auto& [slot, record] : branding_->Credits()) {
      logos.push_back({slot, pois::PhotoCredit{record.Author, record.Licence, record.SourceUrl},
                       record.Trademarked});
    }
    return logos;
  };
  creditSources.Destination = [this]() -> std::optional<ife::CreditsService::DestinationPhotos> {
    // The English body is used whatever language a seat has chosen, since only names and photo
    // credits are taken from it. Without a destination there is no entry at all, which differs
    // from a destination that has no photos.
    const auto body = destination_->Body("en");
    if (!body) return std::nullopt;
    ife::CreditsService::DestinationPhotos photos{body->CityName, body->AirportName, {}};
    for (const auto& photo : body->Photos) photos.Photos.push_back(photo.Credit);
    return photos;
  };
  credits_ = std::make_unique<ife::CreditsService>(*packages_, std::move(creditSources));
}

// Connects the services to the state sent to the clients. Providers are functions the builder
// calls to read a service's current value; hooks tell the publisher which change events to follow
// and what to run on its tick. Both structures are filled completely before they are moved away.
void Program::CreateStatePublisher() {
  hub::StateBuilder::Providers providers;
  providers.ClientBuild = [this] { return clientBuild_.Current(); };
  providers.Pois = [this](const hub::StateBuilder::TelemetryPtr& sample,
                          std::optional<double> flownKm) {
    // The sample is lent as a plain pointer for the length of the call.
    return std::optional<pois::PoisState>(pois_->State(sample.get(), flownKm));
  };
  providers.Boot = [this] { return hub::BootBody{boot_->Length(), boot_->SkipCount()}; };
  providers.Airports = [this]() -> std::optional<ife::AirportsState> {
    auto state = airports_->State();
    if (!state) return std::nullopt;
    return ife::AirportsState{state->Version, std::move(state->Layouts)};
  };
  providers.Registry = [this] { return packages_->Summary(); };
  providers.Resolution = [this] { return resolution_->Current(); };
  hub::StatePublisher::Hooks hooks;
  // Fills in both the providers and the hooks, so it has to run before either is moved below.
  CabinState(*safety_, providers, hooks);
  providers.PhotoDownloads = [this] { return photos_ ? photos_->Fetched() : 0; };
  providers.Destination = [this] { return destination_->State(); };
  providers.CityWeather = [this] { return cityWeather_->State(); };
  providers.BrandingAssets = [this] { return branding_->Body(); };
  providers.Guide = [this] { return guide_->State(); };
  // Has to exist before the publisher, which takes it by reference. After this line `providers`
  // has been moved from and must not be filled any further.
  builder_ = std::make_unique<hub::StateBuilder>(*simHub_, *flight_, *clients_, *settings_,
                                                 std::move(providers));
  // The hooks hold addresses of events inside the services, so those services must outlive the
  // publisher. The destructor keeps to this by resetting the publisher before the safety and
  // resolution services.
  hooks.BootChanged = &boot_->Changed();
  // Captures the two budgets themselves as shared pointers, so the tick does not depend on the
  // Program's members.
  hooks.ClientLogTick = [clients = clientLog_, failures = failureLog_] {
    clients->Tick();
    failures->Tick();
  };
  hooks.ResolutionChanged = &resolution_->Changed();
  publisher_ = std::make_unique<hub::StatePublisher>(*simHub_, *flight_, *clients_, *builder_,
                                                     clock_, std::move(hooks));
}

void Program::CreateUpdateService(const std::shared_ptr<IHttpTransport>& transport) {
  // An update address that is not absolute ends start-up here.
  updateConditions_ =
      std::make_unique<UpdateConditions>(*simHub_, *flight_, *clients_, context_.Desktop.Processes);
  UpdateService::Options updateOptions;
  updateOptions.Channel = configuration_->Get("Updates:Channel");
  updateOptions.Url = configuration_->Get("Updates:Url");
  updateOptions.BridgeVersion = hub::ProtocolInfo::BridgeVersion();
  updateOptions.DataDir = settings_->DataDir();
  updateOptions.TrustedKeys.assign(UpdateVerifier::TrustedKeys.begin(),
                                   UpdateVerifier::TrustedKeys.end());
  // Keys from the context replace the built-in ones and are not added to them, so an update signed
  // with a built-in key is then not accepted.
  if (context_.UpdateKeys) updateOptions.TrustedKeys = *context_.UpdateKeys;
  updateOptions.DownloadTransport = transport;
  // The service reads the flight and the seats through updateConditions_, which it holds by
  // reference. It does nothing on its own until OnStarted calls its Start.
  updates_ = std::make_unique<UpdateService>(std::move(updateOptions), *httpClient_,
                                             *updateConditions_, clock_);
}

// Starts each service once. The packages are loaded first because the flight and resolution
// services read from them, and the time-zone load is set going last, after the services have been
// started.
void Program::StartServices() {
  // The boundary file, the slowest part of the package load, is read in the background once the
  // services that follow the packages have subscribed: the bridge listens meanwhile, without
  // time-zone data until it is ready.
  packages_->Load(ife::PackageService::TimeZoneLoad::Background);
  flight_->Start();
  resolution_->Start();
  pois_->Start();
  photos_->Start();
  guide_->Start(*flight_, *destination_);
  destination_->Start();
  cityWeather_->Start();
  airports_->Start();
  safety_->Start();
  branding_->Start(*resolution_);
  packages_->StartTimeZoneLoad();
}

// Collects what the pipeline serves. The client folder has to be found before MapRoutes runs,
// because the core routes are told whether a web client exists.
std::shared_ptr<const RequestPipeline> Program::MakePipeline() {
  clientRoot_ = FindClientRoot(configuration_->Get("ClientRoot"), context_.ProgramFolder,
                               context_.WorkingFolder);
  // Set even when no folder was found, so the client build in the seats' state goes by the same
  // result as the file server.
  clientBuild_.SetRoot(clientRoot_);
  if (!clientRoot_) log_.Info("No web client found; serving the API and websockets only");
  std::optional<StaticFileServer> clientFiles;
  // Without a folder the optional stays empty, and the pipeline is built without that file server;
  // the routes are mapped all the same.
  if (clientRoot_) clientFiles = StaticFileServer::ForClient(*clientRoot_);
  std::optional<StaticFileServer> mapFiles;
  if (mapDataDir_) mapFiles = StaticFileServer::ForMapData(*mapDataDir_);

  // The experiments only when `Spikes` is on.
  routes_ = std::make_unique<api::RouteTable>();
  // The table is filled before the pipeline gets its reference to it, so no request can meet a
  // half-filled table.
  MapRoutes(configuration_->GetBool("Spikes", true));
  return std::make_shared<RequestPipeline>(
      *routes_, AdminNetworkGuard(AdminNetworkGuard::LocalMachineName()), std::move(clientFiles),
      std::move(mapFiles), Logger("Aislewing.Host.RequestPipeline"), clientLog_, failureLog_);
}

// The server starts before the publisher. If listening fails, the exception leaves from here with
// the publisher not yet started and no tray icon made. OnStarted comes last because it opens
// windows that connect to the running server.
void Program::Serve(std::shared_ptr<const RequestPipeline> pipeline,
                    const HttpServerOptions& serverOptions) {
  tray_.reset();
  server_ = std::make_unique<HttpServer>(std::move(pipeline), serverOptions);
  server_->Start();
  publisher_->Start();
  OnStarted();
}

// An absent or empty value means the mock. The names are compared with their letter case, so
// "Mock" is an error that ends the start; "none" leaves the hub without a source until one is
// chosen through the routes.
void Program::StartSource() {
  const auto source = configuration_->Get("StartSource").value_or("");
  if (source.empty() || source == "mock") {
    simHub_->UseMock();
  } else if (source == "msfs") {
    UseMsfsSource();
  } else if (source != "none") {
    throw std::runtime_error("Unknown StartSource '" + source + "'. Use mock, msfs or none.");
  }
}

std::unique_ptr<ife::PackageService> Program::MakePackageService() const {
  ife::PackageService::Configuration options;
  // The three settings are passed on as read, so one that is not set arrives as none and the
  // service can tell it from an empty text.
  options.ShippedPackages = configuration_->Get("ShippedPackages");
  options.PackageDirs = configuration_->Get("PackageDirs");
  options.PackagesHomepage = configuration_->Get("PackagesHomepage");
  options.ProgramFolder = context_.ProgramFolder;
  options.BridgeVersion = hub::ProtocolInfo::BridgeVersion();
  options.LoadClock = &clock_;
  return std::make_unique<ife::PackageService>(std::move(options), *settings_);
}

// Switches the hub to the simulator source. It is called from StartSource and by the core routes,
// so it may run at any time while the bridge is up and must not rely on start-up state.
void Program::UseMsfsSource() {
  // Asked on every call so that reloaded packages count.
  const auto profiles = [this] { return *packages_->Profiles(); };
  simHub_->UseMsfs(
      [profiles](const sim::SimAircraft* aircraft) {
        // Each call works on its own copy of the profile list, held in a local so that whatever
        // Match returns from it stays valid until the result is worked out.
        const auto list = profiles();
        return flight::AircraftProfiles::WatchedLVars(
            flight::AircraftProfiles::Match(list, aircraft));
      },
      [profiles](const sim::SimAircraft* aircraft) {
        const auto list = profiles();
        return flight::AircraftProfiles::DoorCount(flight::AircraftProfiles::Match(list, aircraft));
      });
}

void Program::CreateGuideService() {
  guideSource_ =
      std::make_unique<destination::WikivoyageGuideSource>(*wikimedia_, *poiSource_, clock_);
  guidePhotos_ = std::make_unique<GuidePhotos>(*photos_);
  // The country of an airport from the packages' airport table, asked for each guide.
  auto countryOf = [this](const std::string& icao) -> std::optional<std::string> {
    // No airport table yet, an unknown code and an airport without a country all give the same
    // answer, none. The guide service therefore cannot tell them apart.
    const auto table = packages_->Airports();
    if (!table) return std::nullopt;
    const auto airport = table->Find(icao);
    return airport ? airport->Country : std::nullopt;
  };
  guide_ = std::make_unique<destination::GuideService>(
      *guideSource_, *poiSource_, *guidePhotos_, *routeGate_,
      settings_->DataDir() / "cache" / "guides", clock_, hub::ProtocolInfo::StartVersion(),
      Logger("Aislewing.Bridge.Destination.GuideService"), std::move(countryOf));
}

// An empty Photos:CacheDir counts as not set and falls back to the data folder. A configured value
// is taken as written: unlike DataDir, no %NAME% references are expanded here, and a relative path
// is not joined to the working folder.
void Program::CreatePhotoService(pois::IPhotoQueue& queue) {
  const auto configured = configuration_->Get("Photos:CacheDir");
  const std::filesystem::path folder = configured && !configured->empty()
                                           ? std::filesystem::path(*configured)
                                           : settings_->DataDir() / "cache" / "photos";
  photos_ =
      std::make_unique<pois::PhotoService>(queue, *photoSource_, folder, clock_, routeGate_.get(),
                                           Logger("Aislewing.Bridge.Pois.PhotoService"));
}

// Fills the route table with handlers that reach the services through the Program or by reference.
// All services must exist by now, and the table must be gone before they are, which is why the
// destructor resets the routes soon after the server.
void Program::MapRoutes(bool spikes) {
  auto& routes = *routes_;
  routes.MapWebSocket("/ws", [this](std::shared_ptr<hub::WebSocket> socket,
                                    const api::Request& request) {
    // The snapshot is built for this seat now, so it is the first message the seat receives.
    auto first = builder_->SnapshotMessage();
    // The text is only a label for the connection, with "?" when the remote address is unknown.
    // The client key is worked out separately from the request.
    clients_->RunSeatClient(std::move(socket), request.Remote ? request.Remote->ToString() : "?",
                            api::ClientKeyOf(request), std::move(first));
  });
  // The group's prefix and the path join to "/ws/admin". Mapping it through the admin group, not
  // directly like the seats' socket, is what makes it an admin route.
  routes.MapAdminGroup("/ws").MapWebSocket(
      "/admin", [this](std::shared_ptr<hub::WebSocket> socket, const api::Request& request) {
        auto first = builder_->AdminStateMessage();
        clients_->RunAdmin(std::move(socket), api::ClientKeyOf(request), std::move(first));
      });

  // Health and join, settings, flight and boot commands, source and playback, client commands,
  // reports, and the experiments only when `Spikes` is on.
  const auto reportLog = Logger("Program");
  // The services are passed by position, so their order has to follow the fields of CoreServices.
  // The join addresses are built anew for each question, so an interface that comes up later is
  // included. With the experiments off, their two pointers are null.
  api::MapCoreRoutes(
      routes,
      api::CoreServices{*simHub_, *flight_, *settings_, *clients_, *boot_, clock_, reportLog,
                        [this, reportLog](const api::Request& request, std::string_view folder,
                                          std::string_view fileName, std::string_view label) {
                          return reports_->Append(request, folder, fileName, label, reportLog);
                        },
                        [this] { UseMsfsSource(); }, [this] { return BuildJoinInfo(port_); },
                        clientRoot_.has_value(), spikes ? mediaSpike_.get() : nullptr,
                        spikes ? syncSpike_.get() : nullptr, clientLog_},
      *waiting_);
  // The function holds a plain pointer to the experiment's state, which must exist for as long as
  // clients are pinged. With the experiments off no delay is set.
  if (spikes) {
    clients_->SetPingDelay([sync = syncSpike_.get()] { return sync->SimulatedDelay(); });
  }
  api::MapAirportRoutes(routes, *airports_);
  api::MapPoiRoutes(routes, *pois_, PhotoCredits(*photos_), *waiting_);
  api::MapPhotoRoutes(routes, *photos_, *waiting_);
  api::MapDestinationRoutes(
      routes, api::DestinationContent{
                  [this](std::string_view language) { return destination_->Body(language); },
                  [this](std::int32_t index) { return destination_->PhotoFile(index); },
                  [this](std::string_view language) { return cityWeather_->Body(language); }});
  api::MapGuideRoutes(
      routes,
      api::GuideContent{[this](std::string_view language) { return guide_->Body(language); },
                        [this](std::int32_t index) { return guide_->PhotoFile(index); }});
  // The content, package, registry, safety-video and update routes.
  auto admin = routes.MapAdminGroup(std::string(api::AdminGroup));
  // The adapter is shared with the routes, and its install function leads to StartInstallNow, the
  // path without the question that the tray icon's install action asks.
  api::UpdateRoutes::Map(
      admin, std::make_shared<UpdateApi>(*updates_, [this] { updates_->StartInstallNow(); }),
      *waiting_);
  api::PackageRoutes::Map(admin, *packages_, *waiting_);
  api::PackageRoutes::MapInstaller(admin, *installer_, *waiting_);
  api::RegistryRoutes::Map(admin, *packages_, *resolution_);
  api::RegistryRoutes::MapNetwork(routes, *packages_, *resolution_);
  api::SafetyRoutes::Map(admin, *safety_, *waiting_);
  api::CreditsRoutes::Map(routes, *credits_);
  api::MapBrandingRoutes(routes,
                         [this](std::string_view slot) { return branding_->LogoFile(slot); });
}

// Runs once the server listens. Each part is optional and has its own catch block: a failing icon,
// browser window or update loop is logged, and the bridge goes on serving.
void Program::OnStarted() {
  log_.Info("Aislewing {Version} listening on port {Port}", hub::ProtocolInfo::BridgeVersion(),
            port_);
  if (context_.Desktop.TrayIcon) {
    TrayActions actions;
    actions.OpenWindow = [this] { desktop_->OpenBridgeWindow(port_); };
    actions.OpenFolder = [this] {
      // The folder may have been deleted while the bridge ran; creating it again gives the file
      // manager something to open. An existing folder is left as it is.
      std::filesystem::create_directories(settings_->DataDir());
      desktop_->Open(settings_->DataDir().string());
    };
    // Only asks for the stop. The action runs on a thread the icon provides, while the actual work
    // is done by the thread waiting in Run, so that thread never has to wait for itself.
    actions.Quit = [this] { RequestStop(); };
    actions.Install = [this] { desktop_->PromptInstall(*updates_); };
    try {
      tray_ = context_.Desktop.TrayIcon(std::move(actions));
    } catch (const std::exception& error) {
      log_.Warn(error, "The notification-area icon couldn't be started");
    }
  }
  // After an update the installer restarts the bridge with the arguments it had before. Without
  // the second test, a bridge started with OpenBridgeWindow would open one more browser window at
  // every update.
  if (openBridgeWindow_ && !updateResult_) {
    try {
      desktop_->OpenBridgeWindow(port_);
    } catch (const std::exception& error) {
      log_.Warn(error, "The bridge window couldn't be opened");
    }
  }
  if (tray_) {
    // The label is set once by hand because the subscription below only reports later changes.
    tray_->SetInstallLabel(updates_->InstallLabel());
    updates_->Changed.Subscribe([this] {
      if (tray_) tray_->SetInstallLabel(updates_->InstallLabel());
    });
    updates_->DownloadReady.Subscribe([this](const std::string& version) {
      if (tray_) {
        tray_->ShowBalloon("Aislewing " + version + " is ready",
                           "It installs at the next start, or now from the bridge window.");
      }
    });
  }
  try {
    // Starts after the subscriptions above, so the first change or finished download already
    // reaches the tray icon. The second argument lets the service ask for a stop, after which Stop
    // launches the pending installer.
    updates_->Start(updateResult_, [this] { RequestStop(); }, {});
    if (tray_) tray_->SetInstallLabel(updates_->InstallLabel());
  } catch (const std::exception& error) {
    // The service keeps answering its routes; only the loop is missing until the next start.
    log_.Error(error, "App updates stopped");
  }
}

// The first half of stopping, done while the server still runs. Each pointer is tested because
// Stop also runs after a start that broke off half-way.
void Program::OnStopping() {
  DesktopHost::SetQuitting();
  // The icon is removed, but the object stays until the destructor, so an update event arriving
  // now still finds a valid tray_.
  if (tray_) tray_->Dispose();
  if (updates_) updates_->Stop();
  if (safety_) safety_->Stop();
  // Ends the simulator source ahead of the server.
  if (simHub_) simHub_->Dispose();
}

void Program::Run() {
  {
    std::unique_lock lock(stopMutex_);
    // The condition is tested before sleeping, so a stop requested before Run was entered is not
    // lost, and a spurious wake-up goes back to waiting. The lock is released at the end of this
    // block, so RequestStop does not block while Stop is working.
    stopRequested_.wait(lock, [this] { return stopAsked_; });
  }
  Stop();
}

// Sets the flag and wakes Run, without stopping anything itself. That is why the tray icon and the
// update service can call it from their own threads, and why calling it twice does no harm.
void Program::RequestStop() {
  {
    // The flag changes under the mutex. Otherwise the notification could fall between Run's test
    // of the flag and its sleep, and Run would wait on.
    std::lock_guard lock(stopMutex_);
    stopAsked_ = true;
  }
  stopRequested_.notify_all();
}

// Reached from Run, from a start that fails or ends quietly, and from the destructor. The flag set
// at the top makes a later call return at once, and the null checks allow for any stage the start
// had reached.
void Program::Stop() {
  if (stopped_) return;
  stopped_ = true;
  // One deadline covers the steps up to the server's stop, measured on the steady clock so that a
  // change of the system time does not stretch or shorten it.
  const auto deadline = std::chrono::steady_clock::now() + StopBudget;
  if (server_) log_.Info("Stopping");
  OnStopping();
  if (publisher_) publisher_->Stop();
  if (server_) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The server gets what the earlier steps left over. With a budget of 5 s and 2 s used, it gets
    // 3 s; with 6 s used the difference is -1 s, which is raised to 0. The steps after this one
    // are not tied to the deadline.
    server_->Stop(std::max(left, std::chrono::milliseconds(0)));
  }
  // A time-zone load still running would publish to services about to stop and go away.
  if (packages_) packages_->Stop();
  // The server's stop ended the waits of the requests; then the POI work is cancelled and joined.
  if (waiting_) waiting_->Stop();
  // What clients caused past their log budget, and the failures counted, in the minute the
  // bridge stops in.
  if (clientLog_) clientLog_->WriteLeftOut();
  if (failureLog_) failureLog_->WriteLeftOut();
  if (pois_) pois_->Stop();
  // After the server, so no seat request waits on it any more; its loops end at once.
  if (guide_) guide_->Stop();
  if (destination_) destination_->Stop();
  if (cityWeather_) cityWeather_->Stop();
  if (branding_) branding_->Stop();
  // Comes after the guides and the destination have stopped, because both take their photos from
  // this service.
  if (photos_) photos_->Dispose();
  // Last, so that the installer is launched after the server and the services have been stopped.
  // The file log is still open at this point and records the outcome.
  StartPendingInstall();
}

// Does nothing when no installation is waiting, as after an ordinary quit. Standard exceptions end
// here: Stop is also called from the destructor, where an exception that escaped would end the
// process.
void Program::StartPendingInstall() {
  const auto pending = updates_ ? updates_->PendingInstall() : std::nullopt;
  if (!pending) return;
  try {
    // Thrown inside the try block, so a platform without a launcher is reported in the same way as
    // a failed copy or launch.
    if (!context_.Desktop.Installer) {
      throw std::runtime_error("This bridge can't start the update installer.");
    }
    // The bridge comes back as it was started: the same arguments in the same folder, so that
    // relative paths and the configuration read the same, and it finds its data folder.
    pending->Start(*context_.Desktop.Installer, context_.ProgramPath, context_.Args,
                   context_.WorkingFolder);
    log_.Info("The update installer starts: {Installer}", pending->Installer.string());
  } catch (const std::exception& error) {
    log_.Error(error, "The update installer couldn't be started");
    if (context_.Desktop.MessageBox) {
      // This waits for an answer, which holds up the end of the process but no service, since they
      // are stopped by now.
      context_.Desktop.MessageBox->Show(
          std::string("Aislewing's update couldn't be started:\n\n") + error.what(),
          MessageBoxFlags::WarningIcon);
    }
  }
}

// Empty until Serve has made the server, and after a start that ended without one.
std::vector<ListenEndpoint> Program::Endpoints() const {
  return server_ ? server_->BoundEndpoints() : std::vector<ListenEndpoint>{};
}

// Returns the first candidate that is an existing folder. A configured folder that does not exist
// is passed over without a word, and the folder beside the program is tried next.
std::optional<std::filesystem::path> Program::FindMapDataDir(
    const std::optional<std::string>& configured, const std::filesystem::path& programFolder,
    const std::filesystem::path& workingFolder) {
  const std::filesystem::path candidates[] = {
      Absolute(configured.value_or(""), workingFolder),
      Absolute(programFolder / "mapdata", workingFolder),
      Absolute(workingFolder / "artifacts" / "mapdata", workingFolder),
  };
  for (const auto& candidate : candidates) {
    // With the error code, a folder that cannot be examined counts as not found instead of ending
    // the start with an exception.
    std::error_code ec;
    if (!candidate.empty() && std::filesystem::is_directory(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

// Works like FindMapDataDir, but a folder counts only when it holds index.html, so an empty
// "client" folder beside the program does not hide a built client further down the list. With
// ClientRoot "web" and the working folder "/srv/app", the first file tested is
// "/srv/app/web/index.html".
std::optional<std::filesystem::path> Program::FindClientRoot(
    const std::optional<std::string>& configured, const std::filesystem::path& programFolder,
    const std::filesystem::path& workingFolder) {
  const std::filesystem::path candidates[] = {
      Absolute(configured.value_or(""), workingFolder),
      Absolute(programFolder / "client", workingFolder),
      Absolute(workingFolder / "client" / "dist", workingFolder),
  };
  for (const auto& candidate : candidates) {
    std::error_code ec;
    if (!candidate.empty() && std::filesystem::is_regular_file(candidate / "index.html", ec)) {
      return candidate;
    }
  }
  return std::nullopt;
}

}  // namespace aislewing::host
