#include "api/IpAddress.hpp"

#include <arpa/inet.h>

#include <cstring>

namespace aislewing::api {

IpAddress IpAddress::V4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  // The 12 places behind the address stay zero: == compares all 16 bytes, so leftovers would make
  // equal addresses differ.
  IpAddress address;
  address.Bytes[0] = a;
  address.Bytes[1] = b;
  address.Bytes[2] = c;
  address.Bytes[3] = d;
  return address;
}

std::optional<IpAddress> IpAddress::Parse(std::string_view text) {
  // The C parser reads up to a zero byte; the address must be the whole text.
  if (text.empty() || text.size() > 64 || text.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  // A string_view need not end in a zero byte, which inet_pton relies on.
  const std::string zeroEnded(text);
  IpAddress address;
  if (inet_pton(AF_INET, zeroEnded.c_str(), address.Bytes.data()) == 1) return address;
  if (inet_pton(AF_INET6, zeroEnded.c_str(), address.Bytes.data()) == 1) {
    address.IsV6 = true;
    return address;
  }
  return std::nullopt;
}

bool IpAddress::IsV4Mapped() const {
  if (!IsV6) return false;
  for (int i = 0; i < 10; ++i) {
    if (Bytes[i] != 0) return false;
  }
  // Ten zero bytes, then ff ff, mark the mapped form; the IPv4 address is in bytes 12 to 15.
  return Bytes[10] == 0xff && Bytes[11] == 0xff;
}

IpAddress IpAddress::Unmapped() const {
  if (!IsV4Mapped()) return *this;
  return V4(Bytes[12], Bytes[13], Bytes[14], Bytes[15]);
}

std::string IpAddress::ToString() const {
  char buffer[INET6_ADDRSTRLEN] = {};
  if (!IsV6) {
    inet_ntop(AF_INET, Bytes.data(), buffer, sizeof buffer);
    return buffer;
  }
  if (IsV4Mapped()) {
    // The mapped form is always written with its dotted tail, whatever the C library prefers.
    inet_ntop(AF_INET, Bytes.data() + 12, buffer, sizeof buffer);
    return std::string("::ffff:") + buffer;
  }
  inet_ntop(AF_INET6, Bytes.data(), buffer, sizeof buffer);
  return buffer;
}

std::ostream& operator<<(std::ostream& os, const IpAddress& address) {
  return os << "IpAddress { " << address.ToString() << " }";
}

std::string ClientKey(const IpAddress& address) {
  return address.Unmapped().ToString();
}

bool IsLoopbackAddress(const IpAddress& address) {
  const IpAddress plain = address.Unmapped();
  if (!plain.IsV6) return plain.Bytes[0] == 127;
  for (int i = 0; i < 15; ++i) {
    if (plain.Bytes[i] != 0) return false;
  }
  return plain.Bytes[15] == 1;
}

bool IsPrivateNetworkAddress(const IpAddress& address) {
  const IpAddress plain = address.Unmapped();
  if (IsLoopbackAddress(plain)) return true;
  if (plain.IsV6) {
    const unsigned first16 = (unsigned{plain.Bytes[0]} << 8) | plain.Bytes[1];
    // The masks keep the top 10 and top 7 bits: febf:: gives fe80 and passes, fec0:: does not;
    // fd12:: gives fc00 and passes.
    return (first16 & 0xffc0u) == 0xfe80u || (first16 & 0xfe00u) == 0xfc00u;
  }
  const auto a = plain.Bytes[0];
  const auto b = plain.Bytes[1];
  return a == 10 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168) ||
         (a == 169 && b == 254);
}

}  // namespace aislewing::api
