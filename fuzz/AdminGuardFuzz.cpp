// The admin guard's Host and Origin reading, against the URL grammar as Boost.URL reads it: the
// bytes are a Host value, then, after a line feed, an Origin value. Whenever the guard lets a
// request through, its Host is an authority without user information naming an IP literal
// (IPv6 in brackets), "localhost" or this machine, with a port no larger than 65535; and its
// Origin, when present, is an http or https origin with nothing after the authority but "/",
// naming the same host and port. A guard that knows no machine name lets through no more than
// one that does, and nothing passes from outside the local network.
// Both values also go through the IP literal reader, whose addresses must print and read back
// the same and be read alike by Boost.URL.
#include <algorithm>
#include <boost/url/ipv4_address.hpp>
#include <boost/url/ipv6_address.hpp>
#include <boost/url/parse.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "api/IpAddress.hpp"
#include "common/Text.hpp"
#include "fuzz/FuzzSupport.hpp"
#include "host/AdminNetworkGuard.hpp"

namespace {

using namespace aislewing;
namespace urls = boost::urls;

constexpr std::string_view MachineName = "pc";

using aislewing::fuzz::Check;

/// Host and port of an authority the guard may accept; none when the grammar says it names
/// anything else.
struct Named {
  std::string Host;  ///< IPv6 without brackets
  std::uint32_t Port = 0;
};

std::optional<Named> NamedHost(const urls::authority_view& authority, std::uint32_t defaultPort) {
  if (authority.has_userinfo()) return std::nullopt;
  Named named{std::string(authority.encoded_host_address()), defaultPort};
  switch (authority.host_type()) {
    case urls::host_type::ipv4:
    case urls::host_type::ipv6:
      break;
    case urls::host_type::name:
      if (!Text::EqualsOrdinalIgnoreCase(named.Host, "localhost") &&
          !Text::EqualsOrdinalIgnoreCase(named.Host, MachineName) &&
          !Text::EqualsOrdinalIgnoreCase(named.Host, std::string(MachineName) + ".local")) {
        return std::nullopt;
      }
      break;
    default:
      return std::nullopt;
  }
  if (authority.has_port()) {
    const std::string_view port = authority.port();
    if (port.empty() || port.size() > 5) return std::nullopt;
    std::uint32_t value = 0;
    for (const char c : port) value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
    named.Port = value;
  }
  return named;
}

/// Whether the grammar agrees that a request with this Host (and Origin) names this machine.
bool NamesThisMachine(std::string_view host, std::optional<std::string_view> origin) {
  const auto hostAuthority = urls::parse_authority(Text::Trim(host));
  if (!hostAuthority) return false;
  const auto fromHost = NamedHost(*hostAuthority, 80);
  if (!fromHost) return false;
  if (!origin) return true;
  const auto url = urls::parse_uri(Text::Trim(*origin));
  if (!url || !url->has_authority() || url->has_query() || url->has_fragment()) return false;
  if (!url->encoded_path().empty() && url->encoded_path() != "/") return false;
  const std::string scheme = Text::ToLowerInvariant(url->scheme());
  if (scheme != "http" && scheme != "https") return false;
  const auto fromOrigin = NamedHost(url->authority(), scheme == "https" ? 443 : 80);
  return fromOrigin && fromOrigin->Port == fromHost->Port &&
         Text::EqualsOrdinalIgnoreCase(fromOrigin->Host, fromHost->Host);
}

void CheckAddress(std::string_view text) {
  const auto address = api::IpAddress::Parse(text);
  if (!address) return;
  Check(api::IpAddress::Parse(address->ToString()) == address);
  Check(!api::IsLoopbackAddress(*address) || api::IsPrivateNetworkAddress(*address));
  if (address->IsV6) {
    const auto v6 = urls::parse_ipv6_address(text);
    Check(v6.has_value());
    const auto bytes = v6->to_bytes();
    Check(std::equal(bytes.begin(), bytes.end(), address->Bytes.begin()));
  } else {
    const auto v4 = urls::parse_ipv4_address(text);
    Check(v4.has_value());
    const auto bytes = v4->to_bytes();
    Check(std::equal(bytes.begin(), bytes.end(), address->Bytes.begin()));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::Text(data, size);
  const auto feed = text.find('\n');
  const std::string_view host = text.substr(0, feed);
  const std::optional<std::string_view> origin =
      feed == std::string_view::npos ? std::nullopt : std::optional(text.substr(feed + 1));
  CheckAddress(host);
  if (origin) CheckAddress(*origin);

  static const host::AdminNetworkGuard guard{std::string(MachineName)};
  static const host::AdminNetworkGuard nameless{std::string()};
  api::Request request;
  request.Method = "POST";
  request.Path = "/api/admin/settings";
  request.Headers.Add("Host", std::string(host));
  if (origin) request.Headers.Add("Origin", std::string(*origin));

  request.Remote = api::IpAddress::V4(192, 168, 1, 20);
  const bool allowed = guard.Allows(request);
  Check(!allowed || NamesThisMachine(host, origin));
  Check(allowed || !nameless.Allows(request));
  request.Remote = api::IpAddress::V4(127, 0, 0, 1);
  Check(guard.Allows(request) == allowed);
  request.Remote = api::IpAddress::V4(203, 0, 113, 9);
  Check(!guard.Allows(request));
  return 0;
}
