/*
 * Builds the URLs a seat can use to reach the bridge from a port, a host name and a list of
 * interface addresses. ListInterfaceAddresses reads the live list and only records whether an
 * interface is up or loopback; BuildJoinInfo applies the rules to it. Nothing is cached, so a
 * network change shows in the next call.
 */
#include "host/JoinInfo.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include "common/Text.hpp"
#include "host/AdminNetworkGuard.hpp"

namespace aislewing::host {

std::ostream& operator<<(std::ostream& os, const InterfaceAddress& address) {
  return os << "InterfaceAddress { Interface = " << address.Interface
            << ", Up = " << (address.Up ? "true" : "false")
            << ", Loopback = " << (address.Loopback ? "true" : "false")
            << ", Address = " << address.Address << " }";
}

JoinInfo BuildJoinInfo(std::int32_t port, const std::string& hostName,
                       const std::vector<InterfaceAddress>& addresses) {
  JoinInfo info;
  info.Hostname = hostName;
  info.Port = port;
  const std::string portText = std::to_string(port);
  info.Urls.push_back("http://" + Text::ToLowerInvariant(hostName) + ".local:" + portText + "/");
  for (const auto& entry : addresses) {
    if (!entry.Up || entry.Loopback) continue;
    // This also drops a loopback address that sits on an interface not flagged as loopback.
    if (entry.Address.IsV6 || api::IsLoopbackAddress(entry.Address)) continue;
    std::string url = "http://" + entry.Address.ToString() + ":" + portText + "/";
    if (std::find(info.Urls.begin(), info.Urls.end(), url) == info.Urls.end()) {
      info.Urls.push_back(std::move(url));
    }
  }
  return info;
}

JoinInfo BuildJoinInfo(std::int32_t port) {
  return BuildJoinInfo(port, AdminNetworkGuard::LocalMachineName(), ListInterfaceAddresses());
}

std::vector<InterfaceAddress> ListInterfaceAddresses() {
  std::vector<InterfaceAddress> list;
  ifaddrs* first = nullptr;
  // On failure the list is empty, and the join info still carries the .local URL.
  if (getifaddrs(&first) != 0) return list;
  for (const ifaddrs* entry = first; entry != nullptr; entry = entry->ifa_next) {
    // Entries without an address occur, and reading their family would dereference null.
    if (entry->ifa_addr == nullptr) continue;
    InterfaceAddress address;
    address.Interface = entry->ifa_name ? entry->ifa_name : "";
    address.Up = (entry->ifa_flags & IFF_UP) != 0;
    address.Loopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;
    if (entry->ifa_addr->sa_family == AF_INET) {
      sockaddr_in in{};
      // Copying the bytes avoids reading the generic sockaddr through a pointer of another type.
      std::memcpy(&in, entry->ifa_addr, sizeof in);
      std::memcpy(address.Address.Bytes.data(), &in.sin_addr, 4);
    } else if (entry->ifa_addr->sa_family == AF_INET6) {
      sockaddr_in6 in6{};
      std::memcpy(&in6, entry->ifa_addr, sizeof in6);
      std::memcpy(address.Address.Bytes.data(), &in6.sin6_addr, 16);
      address.Address.IsV6 = true;
    } else {
      continue;
    }
    list.push_back(std::move(address));
  }
  // Names and addresses were copied above, so nothing points into the freed list.
  freeifaddrs(first);
  return list;
}

}  // namespace aislewing::host
