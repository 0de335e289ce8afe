#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/Clock.hpp"
#include "common/HttpClient.hpp"
#include "common/Log.hpp"
#include "host/ClientBuild.hpp"
#include "host/HttpServer.hpp"
#include "host/IInstallerLauncher.hpp"
#include "host/IMessageBox.hpp"
#include "host/IPortTable.hpp"
#include "host/IProcessList.hpp"
#include "host/IShell.hpp"
#include "host/ITrayIcon.hpp"
#include "sim/ISimConnectLibrary.hpp"

namespace aislewing {
class ClientLogBudget;
class FailureLogBudget;
namespace api {
class RouteTable;
class WaitingWork;
}  // namespace api
namespace destination {
class AviationWeatherSource;
class CityWeatherService;
class DestinationService;
class GuideService;
class IGuideSource;
}  // namespace destination
namespace flight {
class BridgeSettingsStore;
class FlightService;
class SimBriefClient;
}  // namespace flight
namespace hub {
class ClientHub;
class MediaSpikeTriggerState;
class StateBuilder;
class StatePublisher;
class SyncSpikeState;
}  // namespace hub
namespace ife {
class AirportLayoutService;
class BootService;
class BrandingAssetService;
class CreditsService;
class PackageInstaller;
class PackageService;
class ResolutionService;
class SafetySeatList;
class SafetyVideoService;
class YouTubeOEmbedCheck;
}  // namespace ife
namespace pois {
class PoiService;
class CommonsPhotoSource;
class IPhotoQueue;
class PhotoService;
class RouteGate;
class WikimediaHttp;
class WikimediaPoiSource;
}  // namespace pois
namespace sim {
class SimHub;
}
}  // namespace aislewing

namespace aislewing::host {

class DestinationLinks;
class GuidePhotos;

class Configuration;
class DesktopHost;
class FileLogger;
class IUpdateConditions;
class ReportAppender;
class UpdateService;

/// The bridge's start-up routine and composition root. Start reads the configuration, opens the
/// log, chooses the port, creates every long-lived service once, starts them in their fixed order
/// and starts serving; Run then waits until the bridge is told to stop (the tray's quit action,
/// SIGINT or SIGTERM through the tray, or RequestStop) and stops it within the 5 s budget.
///
/// The start order lives in Start and the steps it calls, and nowhere else: a service added later
/// is created and started there, at its place in the sequence.
///
/// Threading: Start, Run and Stop run on the owner's thread (the process's main thread); the
/// services they create run their own threads. RequestStop may be called from any thread
/// (tray actions, route handlers, tests); stopMutex_ guards the stop request.
class Program {
 public:
  static constexpr std::int32_t DefaultPort = 7328;
  static constexpr std::chrono::seconds StopBudget{5};

  /// The operating system's side of the desktop. Only the application (or a test) builds these,
  /// so that the host itself never depends on a platform.
  struct Platform {
    std::shared_ptr<IMessageBox> MessageBox;
    std::shared_ptr<IShell> Shell;
    std::shared_ptr<IPortTable> Ports;
    /// The process list; read by the update conditions.
    std::shared_ptr<IProcessList> Processes;
    /// Starts the notification-area icon; empty for a bridge without one.
    TrayIconFactory TrayIcon;
    /// The simulator's library and a maker of the event it signals; without them the "msfs"
    /// source is not available.
    std::shared_ptr<sim::ISimConnectLibrary> SimConnect;
    std::function<std::shared_ptr<sim::IWakeEvent>()> WakeEvents;
    /// Runs the update installer after the bridge has stopped; none: updates are not installed.
    std::shared_ptr<IInstallerLauncher> Installer;
  };

  /// What the process hands the bridge: its arguments and environment, its folders, the platform
  /// and the outside world's transport.
  struct Context {
    std::vector<std::string> Args;
    /// "NAME=value" entries.
    std::vector<std::string> Environment;
    /// The folder of the executable: "appsettings.json", the default data, trace, client and
    /// map-data folders.
    std::filesystem::path ProgramFolder;
    /// The running program, which the update installer starts again; none when unknown.
    std::optional<std::filesystem::path> ProgramPath;
    /// The folder relative configured paths resolve against, and where the development client
    /// ("client/dist") and map data ("artifacts/mapdata") are looked for.
    std::filesystem::path WorkingFolder;
    Platform Desktop;
    /// Carries the shared HTTP client's requests and the health probe; none for libcurl.
    std::shared_ptr<IHttpTransport> HttpTransport;
    /// None for the machine's clock.
    Clock* Time = nullptr;
    /// Public keys trusted for update files; none for the project's own signing keys.
    std::optional<std::vector<std::string>> UpdateKeys;
  };

  /// This process's context: the arguments, the process environment, the folder of the
  /// executable and the current folder.
  static Context ProcessContext(const std::vector<std::string>& args, Platform desktop);

  /// A configuration key the bridge reads, as `--help` lists it.
  struct Option {
    std::string_view Key;  ///< nested keys with their section: "Updates:Url"
    std::string_view Default;
    std::string_view Meaning;
  };
  /// Every key the bridge reads.
  static std::span<const Option> Options();
  /// Whether the command line asks for the options: `--help`, `-h`, `-?` or `/?` (any letter
  /// case) where a key would stand. Main then prints Help() and starts nothing.
  static bool AsksForHelp(const std::vector<std::string>& args);
  /// The usage and every option with its meaning and default.
  static std::string Help();
  /// An argument of the command line that sets nothing the bridge reads, which Start names in a
  /// warning so that a typo is not silent.
  struct UnreadArgument {
    /// The key as given ("--Prot"), or the whole argument when it gives no key at all (a bare
    /// word, a short switch, a last switch with no value after it).
    std::string Text;
    bool UnknownKey = false;  ///< a key the bridge does not read

    friend bool operator==(const UnreadArgument&, const UnreadArgument&) = default;
    friend std::ostream& operator<<(std::ostream& os, const UnreadArgument& unread) {
      return os << "UnreadArgument{Text=" << unread.Text << ", UnknownKey=" << unread.UnknownKey
                << "}";
    }
  };
  static std::vector<UnreadArgument> UnreadArguments(const std::vector<std::string>& args);

  explicit Program(Context context);
  /// Stops whatever still runs.
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  /// Start() and Run(): the process exit code. A start-up error is logged (and shown with
  /// `StartupDialogs`) and gives 1; a refused port choice gives 0 without serving. A command line
  /// that asks for help has Help() written to standard output and gives 0, with nothing started.
  static int Main(Context context);

  /// Runs the start-up sequence up to serving. False when the port choice refused (no port, or
  /// port 0): nothing is served and the process should exit quietly. Throws the start-up error
  /// that ends start-up (a bad configuration value, an unwritable data folder, an unknown
  /// `MockRoute` or `StartSource`, a failed bind); what was started is stopped again.
  bool Start();
  /// Blocks until a stop is requested, then stops the bridge.
  void Run();
  /// Asks Run to stop the bridge, as the tray's quit action does. Returns at once.
  void RequestStop();
  /// Stops the bridge: OnStopping, then the publisher and the server within the stop budget.
  /// Safe to call twice.
  void Stop();

  /// The chosen port (logged and used by the join addresses even where `urls` binds elsewhere).
  std::int32_t Port() const { return port_; }
  /// Where the server listens, as bound (the system's port where 0 was asked for).
  std::vector<ListenEndpoint> Endpoints() const;

  sim::SimHub& SimHub() { return *simHub_; }
  flight::FlightService& Flight() { return *flight_; }
  hub::ClientHub& Clients() { return *clients_; }
  /// The work that the routes which wait hand their answers to: what it holds tells how many
  /// asks wait, and how many were refused.
  const api::WaitingWork& Waiting() const { return *waiting_; }

  /// The first existing folder of: `configured`, "mapdata" in the program's folder,
  /// "artifacts/mapdata" in the working folder; each made absolute against the working folder.
  static std::optional<std::filesystem::path> FindMapDataDir(
      const std::optional<std::string>& configured, const std::filesystem::path& programFolder,
      const std::filesystem::path& workingFolder);
  /// The first of: `configured`, "client" in the program's folder, "client/dist" in the working
  /// folder, that holds a file "index.html".
  static std::optional<std::filesystem::path> FindClientRoot(
      const std::optional<std::string>& configured, const std::filesystem::path& programFolder,
      const std::filesystem::path& workingFolder);

 private:
  // The steps of Start, in their order.
  void ReadConfiguration();
  /// Opens the file log and, with `StartupDialogs`, installs the crash hook over it; whether it
  /// did.
  bool OpenFileLog();
  /// A warning for each argument that sets nothing.
  void WarnUnreadArguments();
  /// Creates the desktop host and has it choose the port; false: no port, and a quiet exit.
  bool ChoosePort(const std::shared_ptr<IHttpTransport>& transport);
  /// Where the server binds; throws for a port no address can have.
  HttpServerOptions BindingOptions() const;
  /// Every long-lived service, once, in creation order; none is started yet.
  void CreateServices(const std::shared_ptr<IHttpTransport>& transport);
  /// The HTTP client, the sim hub, packages, flight, the clients' hub, the experiments' states,
  /// boot and airports.
  void CreateCoreServices(const std::shared_ptr<IHttpTransport>& transport);
  /// The media-wiki lanes, the route gate, the points of interest and their photos.
  void CreatePoiServices(const std::shared_ptr<IHttpTransport>& transport);
  /// The weather source, the destination, the cities' weather and the guide.
  void CreateDestinationServices(const std::shared_ptr<IHttpTransport>& transport);
  /// The resolution, the reports, the safety video and the airline's branding.
  void CreateCabinServices();
  void CreateCreditsService();
  /// The state sent to seats and the bridge window, built from every service, and its publisher.
  void CreateStatePublisher();
  void CreateUpdateService(const std::shared_ptr<IHttpTransport>& transport);
  void StartServices();
  /// The request pipeline: the routes, the admin guard, the client's files and the map data.
  std::shared_ptr<const RequestPipeline> MakePipeline();
  /// Starts the server and the publisher, then OnStarted.
  void Serve(std::shared_ptr<const RequestPipeline> pipeline,
             const HttpServerOptions& serverOptions);

  /// Host-event callbacks: once the server listens, and once it begins to stop.
  void OnStarted();
  void OnStopping();
  void UseMsfsSource();
  std::unique_ptr<ife::PackageService> MakePackageService() const;
  void StartSource();
  void MapRoutes(bool spikes);
  /// Starts the update installer when an installation began (after the server has stopped).
  void StartPendingInstall();
  /// The photo service over the POI service's queue, with the photo source and the route gate;
  /// its cache is `Photos:CacheDir` or the data folder's cache/photos.
  void CreatePhotoService(pois::IPhotoQueue& queue);
  /// The destination guide with its source, photo view and airport-country lookup.
  void CreateGuideService();

  Context context_;
  Clock& clock_;
  const Logger log_{"Aislewing.Bridge"};

  // The start-up context, in creation order; destroyed in reverse.
  std::unique_ptr<Configuration> configuration_;
  bool startupDialogs_ = false;
  bool openBridgeWindow_ = false;
  std::optional<std::int32_t> updateResult_;
  std::unique_ptr<flight::BridgeSettingsStore> settings_;
  std::shared_ptr<FileLogger> fileLogger_;
  std::unique_ptr<DesktopHost> desktop_;
  std::int32_t port_ = 0;
  std::optional<HttpClient> httpClient_;
  /// The lines clients cause, budgeted by address and in all, whatever service writes them.
  std::shared_ptr<ClientLogBudget> clientLog_;
  /// The bridge's own failures that requests meet, once a minute for each route and kind.
  std::shared_ptr<FailureLogBudget> failureLog_;
  std::unique_ptr<sim::SimHub> simHub_;
  std::unique_ptr<flight::SimBriefClient> simBrief_;
  std::unique_ptr<ife::PackageService> packages_;
  std::unique_ptr<ife::PackageInstaller> installer_;
  std::unique_ptr<flight::FlightService> flight_;
  std::shared_ptr<hub::ClientHub> clients_;
  std::unique_ptr<hub::MediaSpikeTriggerState> mediaSpike_;
  std::unique_ptr<hub::SyncSpikeState> syncSpike_;
  std::unique_ptr<ife::BootService> boot_;
  std::unique_ptr<ife::AirportLayoutService> airports_;
  std::unique_ptr<pois::WikimediaHttp> wikimedia_;
  std::unique_ptr<pois::RouteGate> routeGate_;
  std::unique_ptr<pois::WikimediaPoiSource> poiSource_;
  std::unique_ptr<pois::PoiService> pois_;
  std::unique_ptr<api::WaitingWork> waiting_;
  std::unique_ptr<pois::CommonsPhotoSource> photoSource_;
  std::unique_ptr<pois::PhotoService> photos_;
  std::unique_ptr<destination::AviationWeatherSource> weather_;
  std::unique_ptr<DestinationLinks> destinationLinks_;
  std::unique_ptr<destination::DestinationService> destination_;
  std::unique_ptr<destination::CityWeatherService> cityWeather_;
  std::unique_ptr<destination::IGuideSource> guideSource_;
  std::unique_ptr<GuidePhotos> guidePhotos_;
  std::unique_ptr<destination::GuideService> guide_;
  std::unique_ptr<ife::ResolutionService> resolution_;
  std::unique_ptr<ife::SafetySeatList> safetySeats_;
  std::unique_ptr<ife::YouTubeOEmbedCheck> videoCheck_;
  std::unique_ptr<ife::SafetyVideoService> safety_;
  std::unique_ptr<ife::BrandingAssetService> branding_;
  std::unique_ptr<ife::CreditsService> credits_;
  ClientBuild clientBuild_;
  std::optional<std::filesystem::path> clientRoot_;
  std::optional<std::filesystem::path> mapDataDir_;
  std::unique_ptr<ReportAppender> reports_;
  std::unique_ptr<hub::StateBuilder> builder_;
  std::unique_ptr<hub::StatePublisher> publisher_;
  std::unique_ptr<api::RouteTable> routes_;
  std::unique_ptr<HttpServer> server_;
  std::unique_ptr<ITrayIcon> tray_;
  std::unique_ptr<IUpdateConditions> updateConditions_;
  std::unique_ptr<UpdateService> updates_;

  bool started_ = false;
  bool stopped_ = false;
  std::mutex stopMutex_;
  std::condition_variable stopRequested_;
  bool stopAsked_ = false;  ///< guarded by stopMutex_
};

}  // namespace aislewing::host
