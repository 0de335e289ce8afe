// Request targets: any bytes as the path and query of an HTTP request, normalised the way the
// guard, the router and the file servers see them.
#include <cstddef>
#include <cstdint>

#include "api/Request.hpp"
#include "api/RequestPath.hpp"
#include "fuzz/FuzzSupport.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace aislewing;
  const auto target = fuzz::Text(data, size);
  const auto question = target.find('?');
  const auto path = api::RequestPath::Normalize(target.substr(0, question));
  // A normalised path is absolute and holds no dot segment.
  if (path && (path->empty() || path->front() != '/' || path->find("/../") != std::string::npos ||
               path->ends_with("/.."))) {
    __builtin_trap();
  }
  if (question != std::string_view::npos) {
    api::Request request;
    request.Query = std::string(target.substr(question + 1));
    (void)request.QueryValue("name");
  }
  return 0;
}
