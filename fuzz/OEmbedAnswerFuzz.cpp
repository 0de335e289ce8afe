// The video site's oEmbed answers: any body of any status becomes a check, never a failure; a
// title comes only with "ok", and a message with every other status.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/FuzzSupport.hpp"
#include "ife/YouTubeOEmbedCheck.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace aislewing;
  const std::string body(fuzz::Text(data, size));
  for (const int status : {200, 404, 503}) {
    const auto check = ife::YouTubeOEmbedCheck::FromAnswer(status, body, DateTimeOffset{});
    if (check.Title && check.Status != "ok") std::abort();
    if (check.Status != "ok" && !check.Message) std::abort();
  }
  return 0;
}
