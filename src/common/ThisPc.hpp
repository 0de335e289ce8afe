#pragma once

#include <string_view>

namespace aislewing {

/// Whether a client is this PC itself, by its address as limits are shared out (the text
/// api::ClientKey writes: an IPv4 address, also one carried in IPv6, dotted, any other IPv6 one
/// in its usual text): 127.0.0.1 or ::1, the addresses its own browser and tools connect from.
/// Other addresses of 127.0.0.0/8 count as hosts of the local network (a program of this PC that
/// picks one to send from counts as a host of its own). The one definition of this PC's share:
/// the server's door, room and sheds (host FromThisPc) and the budget of clients' log lines ask it
/// alike. Whether a request comes from a program of this machine at all, as the package routes'
/// guard asks, is api::IsLoopbackRequest's (all of 127.0.0.0/8).
inline bool IsThisPc(std::string_view clientKey) {
  return clientKey == "127.0.0.1" || clientKey == "::1";
}

}  // namespace aislewing
