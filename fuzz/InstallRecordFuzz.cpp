// The install record: any bytes as "installing.json" left by the previous run, read at start by
// the update service with an installer exit code (none, or the first four bytes). Whatever the
// record holds, it is deleted and the update state still serialises for the bridge window.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>

#include "common/Clock.hpp"
#include "common/HttpClient.hpp"
#include "common/JsonBind.hpp"
#include "fuzz/FuzzSupport.hpp"
#include "host/IUpdateConditions.hpp"
#include "host/UpdateService.hpp"

namespace {

struct NoFlight final : aislewing::host::IUpdateConditions {
  bool SimConnected() const override { return false; }
  bool SimRunning() const override { return false; }
  std::optional<bool> FlightLoaded() const override { return false; }
  int SeatCount() const override { return 0; }
  bool PlanLoaded() const override { return false; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace aislewing;
  if (size > host::UpdateService::MaxUpdateFileBytes) return 0;
  static NoFlight conditions;
  static SystemClock clock;
  // Never asked: the service is not started, so nothing is checked or downloaded.
  static const HttpClient client(std::make_shared<CurlHttpTransport>(), "1.2.3");
  static const auto dataDir = fuzz::TempFolder() / "data";
  std::filesystem::create_directories(dataDir / "updates");
  host::UpdateService::Options options;
  options.Channel = "stable";
  options.BridgeVersion = "1.2.3";
  options.DataDir = dataDir;
  host::UpdateService service(options, client, conditions, clock);

  std::optional<std::int32_t> exitCode;
  if (size >= 4 && (data[0] & 1) != 0) {
    std::int32_t code = 0;
    std::memcpy(&code, data, sizeof code);
    exitCode = code;
  }
  const auto record = fuzz::WriteTempFile("data/updates/installing.json", fuzz::Text(data, size));
  service.CheckInstallResult(exitCode);
  if (std::filesystem::exists(record)) std::abort();
  (void)ToJson(service.Body());
  return 0;
}
