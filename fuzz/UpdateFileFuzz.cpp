// Update files: any bytes as the answer of the channel's update address, through ExtractUpdate
// and the signature check, and the same bytes as a bare token. The key below is a public key
// whose private half was thrown away when it was made, so no input can carry a valid
// signature: any accepted payload is a forgery the check let through.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/FuzzSupport.hpp"
#include "host/UpdateService.hpp"
#include "host/UpdateVerifier.hpp"

namespace {

constexpr const char* FuzzKey =
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEZwrPf8B9g3dCxHCf66FBjCVfg4920tNRs/43MW8DOXhRTRlb6AQu6nMX"
    "2t5yufSREeF4BjxNVYh9ZMMSlk7M0Q==";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace aislewing;
  if (size > host::UpdateService::MaxUpdateFileBytes) return 0;
  static const host::UpdateVerifier verifier({FuzzKey});
  const auto text = fuzz::Text(data, size);
  const std::string token = host::ExtractUpdate(text);
  if (verifier.Verify(token, "stable")) std::abort();
  if (verifier.Verify(std::string(text), "stable")) std::abort();
  return 0;
}
