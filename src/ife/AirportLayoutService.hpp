#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/Clock.hpp"
#include "common/Event.hpp"
#include "common/Log.hpp"
#include "flight/BridgeSettingsStore.hpp"
#include "flight/FlightService.hpp"
#include "ife/AirportFacility.hpp"
#include "ife/AirportLayoutBody.hpp"
#include "sim/MsfsSimSource.hpp"
#include "sim/SimHub.hpp"

namespace aislewing::ife {

/// Keeps the ground layouts of the flight plan's origin and destination for the seats' airport
/// maps: asks the simulator for each plan airport's facility data over the SimConnect source's
/// open client, builds the layout when the data ends, keeps it in memory and in the cache folder
/// "airports", and reads cached layouts for plan airports not in memory (also under the mock or a
/// replay).
///
/// Threading: mutex_ guards every map, set and field; it is never held while calling the
/// simulator, building a layout, touching files or raising. The client's events arrive on its
/// pump thread (so layouts are built and saved there); plan and source changes on the threads
/// that raise them; State and Layout on the state builder's and the endpoint's threads.
class AirportLayoutService {
 public:
  static constexpr std::uint32_t DefinitionId = 100;
  static constexpr std::uint32_t FirstRequestId = 1000;
  /// A cache file larger than this is refused.
  static constexpr std::uintmax_t MaxCacheFileBytes = 32u << 20;

  /// What the seat state's airports part is made from.
  struct Snapshot {
    std::int32_t Version = 0;
    /// The plan's origin and destination codes (as the plan writes them) whose layout is held.
    std::vector<std::string> Layouts;
  };

  /// `startVersion` is the protocol's process-wide start value. Every collaborator must outlive
  /// the service.
  AirportLayoutService(sim::SimHub& hub, flight::FlightService& flight,
                       flight::BridgeSettingsStore& settings, Clock& clock,
                       std::int32_t startVersion, Logger logger);
  ~AirportLayoutService();
  AirportLayoutService(const AirportLayoutService&) = delete;
  AirportLayoutService& operator=(const AirportLayoutService&) = delete;

  /// Follows source and plan changes, then attaches and reads the plan's airports once.
  void Start();
  /// None without a flight plan.
  std::optional<Snapshot> State() const;
  /// The held layout for a code in any letter case, or none.
  std::shared_ptr<const AirportLayoutBody> Layout(std::string_view icao) const;
  /// The cache folder.
  std::filesystem::path Folder() const;

  /// The code in capitals when it is 3 or 4 letters or digits; none otherwise (nothing is asked,
  /// read or saved for it).
  static std::optional<std::string> NormalizeCode(std::string_view icao);
  /// Reads one cache file's text for `code`; throws JsonError for a text that is not a layout of
  /// that code (other icao, a point that is not two finite numbers), none for the literal null.
  static std::optional<AirportLayoutBody> ParseCached(std::string_view text,
                                                      const std::string& code);

 private:
  struct Pending {
    std::string Icao;
    AirportFacility::Collected Records;
  };

  void Attach();
  void OnClientOpened(const std::shared_ptr<sim::SimConnectClient>& client);
  void OnClientClosed();
  void OnPlanChanged();
  void RequestPlanAirports();
  void Request(const std::string& icao);
  void OnFacilityData(const sim::FacilityItem& item);
  void OnFacilityDataEnd(std::uint32_t requestId);
  void ReadCached(const std::string& icao);
  void DetachClientLocked();

  sim::SimHub& hub_;
  flight::FlightService& flight_;
  flight::BridgeSettingsStore& settings_;
  Clock& clock_;
  const Logger logger_;

  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<const AirportLayoutBody>> layouts_;  ///< by capitals
  std::map<std::uint32_t, Pending> pending_;
  std::set<std::string> requested_;  ///< capitals
  std::shared_ptr<sim::MsfsSimSource> source_;
  Event<const std::shared_ptr<sim::SimConnectClient>&>::Token openedToken_ = 0;
  Event<>::Token closedToken_ = 0;
  std::shared_ptr<sim::SimConnectClient> client_;
  Event<const sim::FacilityItem&>::Token dataToken_ = 0;
  Event<std::uint32_t>::Token endToken_ = 0;
  /// The last client OnClientOpened ran for: it runs once per client.
  std::weak_ptr<sim::SimConnectClient> openedClient_;
  std::uint32_t nextRequestId_ = FirstRequestId;
  std::int32_t version_;
  bool started_ = false;
  Event<>::Token hubToken_ = 0;
  Event<>::Token flightToken_ = 0;
};

}  // namespace aislewing::ife
