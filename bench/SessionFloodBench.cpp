// The HTTP session of the real bridge program under floods of connections, one scenario a run.
// Each scenario's goal and what it sends stand beside it, in its family's file (its figures are in
// docs/benchmarks.md):
//
//   heads and bodies (SessionFloodHeads.cpp): heads, upload, slow-upload, drain, chunk-line,
//     body-hold, and the floods from one address beside an install, a report and health probes:
//     stuck-answers, keep-alive, body-trickle (each round --runs times over); beside LAN hosts
//     that fetch a video slowly: slow-fetch.
//   room at scale (SessionFloodRoom.cpp): floods that hold what the bridge has for bodies
//     (admin-hold, install-hold, sybil), room at scale (room-scan, rate-gaming, room-memory) and
//     clients that left while their bodies waited (departed, departed-cpu), the allocator's trim
//     at rest (trim-rest) and under bursts of idle connections (trim-burst), and what the choice
//     of connections to close costs under a flood past the descriptor limit (shed-cost).
//   doors and seats (SessionFloodDoors.cpp): seat-slots, admin-windows, seat-closings, and on a
//     bridge that listens on a wildcard with the LAN hosts at their own door: seat-churn,
//     soon-veto, linger, fd-held, phone-return.
//   shares (SessionFloodShares.cpp): on such a bridge, LAN hosts that post reports and download a
//     video beside floods that hold seats or many addresses: seat-skew, alike, and how long a LAN
//     newcomer waits for its answer meanwhile: newcomers; beside clients that reopen and ask at
//     once, close their own connections within milliseconds, leave answers unread, trickle next
//     heads or trickle bodies above the minimum rate from many addresses: ask-at-once,
//     self-closing, unread-answers, head-trickle, sybil-trickle; and a host that fetches on
//     several connections at once beside others' idle connections: several-at-once.
//   logs (SessionFloodLogs.cpp): what a flood of reports or seats from one address or many
//     writes to the operator's log: log-flood.
//
// What they share (options, paced uploads, trickling bodies, LAN addresses, goal lines) is in
// SessionFloodSupport.hpp.
//
//   aislewing_session_flood_bench
//       --scenario heads|upload|slow-upload|drain|chunk-line|body-hold|stuck-answers|
//                  keep-alive|body-trickle|slow-fetch|admin-hold|install-hold|seat-slots|sybil|
//                  room-scan|rate-gaming|room-memory|departed|departed-cpu|trim-rest|trim-burst|
//                  shed-cost|admin-windows|seat-closings|seat-churn|soon-veto|linger|fd-held|
//                  phone-return|seat-skew|alike|newcomers|ask-at-once|self-closing|
//                  unread-answers|head-trickle|sybil-trickle|several-at-once|log-flood
//       [--bridge <program>] [--connections N] [--seconds N] [--runs 1] [--trickle-ms 5000]
//       [--megabytes 300] [--limit 256] [--bridge-cpu N [--busy]] [--measure-cpu N] [--lan-door]
//       [--chunk-bytes 1]
//       [--fetch-close] [--fetches 6] [--reopen-at-once]
//       [--flood one-address|64|report|300 | seat-closings' or seat-churn's rounds, as
//        50,100,250,400-ipv6 | seat-skew's or newcomers' a|b|c | ask-at-once's
//        seats-256|seats-1024|alike | self-closing's one-address|20-addresses |
//        unread-answers' 300-ipv6|40-beside-seats |
//        several-at-once's 250-ipv6|120-ipv6-two|one-address|1000-ipv6|sybil |
//        log-flood's one-address|300|seats|seats-300]
//
// The bench raises its own descriptor limit to the hard limit (heads, room-scan, rate-gaming,
// room-memory and departed need room for their connections: run after `ulimit -n 20000`;
// admin-hold's report flood, install-hold and sybil open some 2,000 to 3,000, newcomers' b and c
// some 4,000). --bridge runs another build of the bridge, to compare builds one after the other on
// a shared machine; --bridge-cpu pins the bridge to one core (run the bench itself on others with
// taskset). To keep other traffic away, run it in a network namespace of its own: `unshare -n sh -c
// 'ip link set lo up; exec <bench> …'` (with `ip -6 route add local fd00::/64 dev lo` before the
// exec for the scenarios whose clients leave from IPv6 addresses). trim-rest counts system calls
// with strace, fd-held makes the bridge open descriptors with gdb, trim-burst counts its calls of
// malloc_trim with gdb and shed-cost samples the bridge with perf: each must be installed.
// --busy runs a thread that spins on the --bridge-cpu core beside the bridge for the whole
// scenario, so that the bridge shares its core as beside a simulator that keeps it busy.
// --measure-cpu gives the measured hosts (the threads of the scenario itself and of its probes) a
// core of their own, which the floods' client threads keep off, so that a flood the bench makes
// on its own cores never stalls a measured download or report.

#include <unistd.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "SessionFloodSupport.hpp"

namespace aislewing::bench {
/// log-flood.
ScenarioTable Logs();
}  // namespace aislewing::bench

namespace {

namespace fs = std::filesystem;
using namespace aislewing::bench;

Options ParseOptions(int argc, char** argv) {
  Options options;
  ReadOptions(
      argc, argv,
      "aislewing_session_flood_bench --scenario "
      "heads|upload|slow-upload|drain|chunk-line|body-hold|stuck-answers|keep-alive|body-trickle|"
      "slow-fetch|admin-hold|install-hold|seat-slots|sybil|room-scan|rate-gaming|room-memory|"
      "departed|departed-cpu|trim-rest|trim-burst|shed-cost|admin-windows|seat-closings|"
      "seat-churn|soon-veto|linger|fd-held|phone-return|seat-skew|alike|newcomers|ask-at-once|"
      "self-closing|unread-answers|head-trickle|sybil-trickle|several-at-once|log-flood "
      "[--bridge <program>] [--connections N] [--seconds N] [--runs 1] [--trickle-ms 5000] "
      "[--megabytes 300] [--limit 256] [--bridge-cpu N [--busy]] [--measure-cpu N] [--lan-door] "
      "[--chunk-bytes 1] "
      "[--fetch-close] [--fetches 6] [--reopen-at-once] "
      "[--flood one-address|64|report|300 | 50,100,250,400-ipv6 | a|b|c | "
      "seats-256|seats-1024|alike | one-address|20-addresses | 300-ipv6|40-beside-seats | "
      "250-ipv6|120-ipv6-two|one-address|1000-ipv6|sybil | one-address|300|seats|seats-300]",
      {{"--scenario", [&](const std::string& value) { options.Scenario = value; }},
       {"--bridge", [&](const std::string& value) { options.Bridge = value; }},
       {"--connections", [&](const std::string& value) { options.Connections = std::stoi(value); }},
       {"--seconds",
        [&](const std::string& value) {
          options.Seconds = std::stoi(value);
          options.SecondsSet = true;
        }},
       {"--runs", [&](const std::string& value) { options.Runs = std::stoi(value); }},
       {"--fetches", [&](const std::string& value) { options.Fetches = std::stoi(value); }},
       {"--megabytes", [&](const std::string& value) { options.Megabytes = std::stoi(value); }},
       {"--chunk-bytes", [&](const std::string& value) { options.ChunkBytes = std::stoul(value); }},
       {"--trickle-ms", [&](const std::string& value) { options.TrickleMs = std::stoi(value); }},
       {"--limit",
        [&](const std::string& value) {
          options.Limit = std::stoul(value);
          options.LimitSet = true;
        }},
       {"--flood",
        [&](const std::string& value) {
          options.Flood = value;
          options.FloodSet = true;
        }},
       {"--bridge-cpu", [&](const std::string& value) { options.BridgeCpu = std::stoi(value); }},
       {"--measure-cpu", [&](const std::string& value) { options.MeasureCpu = std::stoi(value); }}},
      {{"--lan-door", [&] { options.LanDoor = true; }},
       {"--fetch-close", [&] { options.FetchClose = true; }},
       {"--reopen-at-once", [&] { options.ReopenAtOnce = true; }},
       {"--busy", [&] { options.Busy = true; }}});
  if (options.Busy && options.BridgeCpu < 0) {
    throw std::invalid_argument("--busy shares the bridge's core: give it with --bridge-cpu");
  }
  return options;
}

/// Each scenario by its name.
const ScenarioTable& Scenarios() {
  static const ScenarioTable scenarios = [] {
    ScenarioTable all;
    for (auto family : {HeadsAndBodies(), RoomAtScale(), DoorsAndSeats(), Shares(), Logs()}) {
      all.merge(family);
    }
    return all;
  }();
  return scenarios;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const Options options = ParseOptions(argc, argv);
    const fs::path dataDir =
        fs::temp_directory_path() / ("aislewing-session-flood-" + std::to_string(::getpid()));
    fs::create_directories(dataDir);
    const std::uint16_t port = FreePort();
    const auto& scenarios = Scenarios();
    const auto scenario = scenarios.find(options.Scenario);
    if (scenario == scenarios.end()) {
      std::string names;
      for (const auto& [name, run] : scenarios) names += " " + name;
      throw std::invalid_argument("--scenario one of" + names);
    }
    if (options.MeasureCpu >= 0) {
      MeasureOn(options.MeasureCpu);
      std::printf("the measured hosts run on core %d, the floods' threads beside it\n",
                  options.MeasureCpu);
    }
    std::optional<BusyCore> busy;
    if (options.Busy) {
      busy.emplace(options.BridgeCpu);
      std::printf("a busy thread spins on core %d beside the bridge\n", options.BridgeCpu);
    }
    scenario->second(options, port, dataDir);
    fs::remove_all(dataDir);
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
}
