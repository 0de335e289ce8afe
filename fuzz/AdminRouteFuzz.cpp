// The admin decision, differentially: for any path (and method), a request from outside the
// local network is refused by the guard exactly when the router matched it to an admin route.
// The pipeline must never decide admin-ness by a comparison of its own that could disagree with
// the router's.
#include <cstddef>
#include <cstdint>

#include "api/RequestPath.hpp"
#include "api/RouteTable.hpp"
#include "fuzz/FuzzSupport.hpp"
#include "fuzz/RouteShapes.hpp"
#include "host/RequestPipeline.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace aislewing;
  const auto text = fuzz::Text(data, size);
  if (text.empty()) return 0;
  // The first byte picks the method and whether the request asks for a websocket.
  static constexpr const char* Methods[] = {"GET", "POST", "PUT", "HEAD"};
  const auto choice = static_cast<unsigned char>(text.front());
  const auto path = api::RequestPath::Normalize(text.substr(1));
  if (!path) return 0;

  static const host::RequestPipeline pipeline(fuzz::RouteShapes(), host::AdminNetworkGuard("pc"),
                                              std::nullopt, std::nullopt);
  api::Request request;
  request.Method = Methods[choice % 4];
  request.Path = *path;
  request.Remote = api::IpAddress::V4(203, 0, 113, 9);
  request.Headers.Add("Host", "pc");
  const bool admin = fuzz::RouteShapes().Match(request.Method, request.Path, std::nullopt).Admin;
  const auto outcome = pipeline.Handle(request, (choice & 4) != 0);
  const bool refused = outcome.Answer && outcome.Answer->Status == 403;
  if (admin != refused) __builtin_trap();
  return 0;
}
