#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "api/IpAddress.hpp"
#include "hub/JoinInfo.hpp"

namespace aislewing::host {

/// The addresses a seat can join the bridge at: the wire record the join route answers.
using JoinInfo = hub::JoinInfo;

/// One unicast address of a network interface, in the order the system lists them.
struct InterfaceAddress {
  std::string Interface;
  bool Up = false;
  bool Loopback = false;
  api::IpAddress Address;

  friend bool operator==(const InterfaceAddress&, const InterfaceAddress&) = default;
  friend std::ostream& operator<<(std::ostream& os, const InterfaceAddress& address);
};

/// "http://<host name, lower case>.local:<port>/", then "http://<IPv4>:<port>/" for each IPv4
/// address of an interface that is up and not a loopback interface (loopback addresses skipped),
/// without repeats.
JoinInfo BuildJoinInfo(std::int32_t port, const std::string& hostName,
                       const std::vector<InterfaceAddress>& addresses);
/// The same for this machine's host name and interfaces.
JoinInfo BuildJoinInfo(std::int32_t port);
/// This machine's interface addresses (IPv4 and IPv6).
std::vector<InterfaceAddress> ListInterfaceAddresses();

}  // namespace aislewing::host
