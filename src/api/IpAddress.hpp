#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace aislewing::api {

/// An IPv4 or IPv6 address of a connection's peer. IPv4 addresses keep their 4 bytes in the first
/// places of Bytes; an IPv4 address carried in IPv6 (::ffff:a.b.c.d) stays an IPv6 address until
/// Unmapped is asked for.
struct IpAddress {
  std::array<std::uint8_t, 16> Bytes{};
  bool IsV6 = false;

  static IpAddress V4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
  /// Dotted IPv4 or IPv6 text (no brackets, no zone); none for anything else.
  static std::optional<IpAddress> Parse(std::string_view text);

  bool IsV4Mapped() const;
  /// The IPv4 address of an IPv4-mapped IPv6 address; the address itself otherwise.
  IpAddress Unmapped() const;
  /// Dotted IPv4, or the usual IPv6 text (a mapped address as "::ffff:192.168.1.5").
  std::string ToString() const;

  friend bool operator==(const IpAddress&, const IpAddress&) = default;
  friend std::ostream& operator<<(std::ostream& os, const IpAddress& address);
};

/// The client a peer address stands for when limits and turns are shared out: its address, an
/// IPv4 one (also one carried in IPv6) as dotted text, any other IPv6 one in its usual text. An
/// IPv6 peer is not grouped by its network: the seats of one LAN share one /64 (and every
/// link-local address lies in fe80::/64), so a /64 would make them one client. A host that uses
/// many addresses is bounded by the equal shares of the global caps instead.
std::string ClientKey(const IpAddress& address);

/// Loopback (127.0.0.0/8, ::1), after unmapping an IPv4-mapped address.
bool IsLoopbackAddress(const IpAddress& address);
/// The local-network rule of the admin surface: loopback; IPv6 link-local fe80::/10 and
/// unique-local fc00::/7; IPv4 10/8, 172.16/12, 192.168/16 and 169.254/16. An IPv4-mapped IPv6
/// address is judged as its IPv4 address. Everything else (100.64/10, site-local fec0::/10) is not.
bool IsPrivateNetworkAddress(const IpAddress& address);

}  // namespace aislewing::api
