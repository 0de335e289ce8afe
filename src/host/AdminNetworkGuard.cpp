/*
 * Decides whether a request may reach the bridge's administration. Allows applies three tests in
 * turn: the request must come from the local network, its Host must be an IP address or a name of
 * this machine, and an Origin, if sent, must match that Host. HostAllowed and the Origin test
 * share ParseAuthority, so both split host and port by the same rules. IsAdminPage separately
 * tells which served files belong to the bridge window.
 */
#include "host/AdminNetworkGuard.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <optional>

#include "common/Text.hpp"

namespace aislewing::host {
namespace {

/// The bridge window's entries at the top of the client folder.
constexpr std::array<std::string_view, 2> AdminPages{"bridge", "bridge.html"};

// Bracketed is kept beside the bare host because HostAllowed must still know how the address was
// written.
struct Authority {
  std::string Host;  ///< without brackets
  bool Bracketed = false;
  int Port = 0;
};

/// "host", "host:port", "[v6]" or "[v6]:port"; none when malformed.
std::optional<Authority> ParseAuthority(std::string_view text, int defaultPort) {
  Authority authority;
  authority.Port = defaultPort;
  std::string_view rest;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    authority.Host = std::string(text.substr(1, close - 1));
    authority.Bracketed = true;
    rest = text.substr(close + 1);
  } else {
    // The first colon ends the host, so an IPv6 address without brackets is cut there and its
    // remainder has to pass as a port.
    const auto colon = text.find(':');
    authority.Host = std::string(text.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view() : text.substr(colon);
  }
  if (authority.Host.empty()) return std::nullopt;
  if (!rest.empty()) {
    // The rest must be a colon with one to five digits. That caps the sum at 99999, so the int
    // can't overflow before the range check.
    if (rest.front() != ':' || rest.size() == 1 || rest.size() > 6) return std::nullopt;
    int port = 0;
    for (const char c : rest.substr(1)) {
      if (c < '0' || c > '9') return std::nullopt;
      port = port * 10 + (c - '0');
    }
    if (port > 65535) return std::nullopt;
    authority.Port = port;
  }
  return authority;
}

}  // namespace

std::string AdminNetworkGuard::LocalMachineName() {
  std::array<char, 256> name{};
  // The last byte is withheld from the call and stays zero, so the name is terminated even if it
  // was cut. On failure the empty result matches no host.
  if (gethostname(name.data(), name.size() - 1) != 0) return {};
  return name.data();
}

bool AdminNetworkGuard::IsAdminPage(const std::filesystem::path& relativeFile) {
  if (relativeFile.empty()) return false;
  // The file server found this very entry, so a plain ASCII comparison is the whole decision.
  const std::string first = relativeFile.begin()->string();
  return std::any_of(AdminPages.begin(), AdminPages.end(), [&](std::string_view page) {
    return first.size() == page.size() &&
           std::equal(first.begin(), first.end(), page.begin(), [](char a, char b) {
             return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
           });
  });
}

bool AdminNetworkGuard::HostAllowed(std::string_view host) const {
  const auto authority = ParseAuthority(host, 80);
  if (!authority) return false;
  const auto address = api::IpAddress::Parse(authority->Host);
  // An address literal passes whatever its value, provided brackets are used for IPv6 and only for
  // IPv6.
  if (address) return authority->Bracketed == address->IsV6;
  if (authority->Bracketed) return false;
  const std::string_view name = authority->Host;
  if (Text::EqualsOrdinalIgnoreCase(name, "localhost")) return true;
  // With an empty machine name the last comparison would accept a host of ".local", so it has to
  // stop here.
  if (machineName_.empty()) return false;
  return Text::EqualsOrdinalIgnoreCase(name, machineName_) ||
         Text::EqualsOrdinalIgnoreCase(name, machineName_ + ".local");
}

bool AdminNetworkGuard::Allows(const api::Request& request) const {
  if (!api::IsLocalNetworkRequest(request)) return false;
  const auto host = request.Header("Host");
  if (!host || !HostAllowed(Text::Trim(*host))) return false;
  const auto origin = request.Header("Origin");
  // A request without an Origin header has already passed the network and Host tests and needs no
  // more.
  if (!origin) return true;
  // The Origin must name the very host and port the request was sent to.
  const std::string_view originText = Text::Trim(*origin);
  int defaultPort = 0;
  std::string_view originAuthority;
  if (originText.size() > 7 && Text::EqualsOrdinalIgnoreCase(originText.substr(0, 7), "http://")) {
    defaultPort = 80;
    originAuthority = originText.substr(7);
  } else if (originText.size() > 8 &&
             Text::EqualsOrdinalIgnoreCase(originText.substr(0, 8), "https://")) {
    defaultPort = 443;
    originAuthority = originText.substr(8);
  } else {
    // An Origin with another scheme, or the literal "null" that browsers send for opaque origins,
    // is refused.
    return false;
  }
  if (!originAuthority.empty() && originAuthority.back() == '/') originAuthority.remove_suffix(1);
  const auto fromOrigin = ParseAuthority(originAuthority, defaultPort);
  const auto fromHost = ParseAuthority(Text::Trim(*host), 80);
  return fromOrigin && fromHost && fromOrigin->Port == fromHost->Port &&
         Text::EqualsOrdinalIgnoreCase(fromOrigin->Host, fromHost->Host);
}

}  // namespace aislewing::host
