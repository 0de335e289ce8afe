// The update download's address rule against the network library's own reading of the address:
// whenever the rule accepts an address that libcurl reads as plain http, libcurl reads its host
// as a loopback one (127.0.0.0/8, ::1 or "localhost"), so no plain-http download can leave the
// machine whatever the two parsers make of odd text.
#include <arpa/inet.h>
#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "common/Text.hpp"
#include "fuzz/FuzzSupport.hpp"
#include "host/UpdateVerifier.hpp"

namespace {

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

/// A part of the address as the transport's handle reads it; none when it cannot be read.
std::optional<std::string> CurlPart(CURLU* url, CURLUPart part) {
  char* value = nullptr;
  if (curl_url_get(url, part, &value, 0) != CURLUE_OK || value == nullptr) return std::nullopt;
  std::string text(value);
  curl_free(value);
  return text;
}

bool IsLoopbackHost(const std::string& host) {
  using aislewing::Text;
  if (Text::EqualsOrdinalIgnoreCase(host, "localhost")) return true;
  unsigned char bytes[16] = {};
  if (inet_pton(AF_INET, host.c_str(), bytes) == 1) return bytes[0] == 127;
  if (host.size() < 2 || host.front() != '[' || host.back() != ']') return false;
  const std::string inner = host.substr(1, host.size() - 2);
  if (inet_pton(AF_INET6, inner.c_str(), bytes) != 1) return false;
  static constexpr unsigned char Loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::equal(std::begin(bytes), std::end(bytes), std::begin(Loopback));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace aislewing;
  const std::string url(fuzz::Text(data, size));
  if (!host::UpdateVerifier::IsAllowedDownloadUrl(url)) return 0;
  // The flags libcurl's handle reads an address with (CURLOPT_URL).
  const std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(),
                              CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return 0;
  }
  const auto scheme = CurlPart(parsed.get(), CURLUPART_SCHEME);
  if (!scheme || !Text::EqualsOrdinalIgnoreCase(*scheme, "http")) return 0;
  const auto hostText = CurlPart(parsed.get(), CURLUPART_HOST);
  if (!hostText || !IsLoopbackHost(*hostText)) std::abort();
  return 0;
}
