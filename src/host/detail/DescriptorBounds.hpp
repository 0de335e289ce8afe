#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>

namespace aislewing::host::detail {

/// How the descriptors this process may open are shared out, from what is free of them: the
/// limit less what the program holds besides its connections (the log, listeners, files being
/// served, outside fetches, recordings), counted anew as that changes.
///
/// Of what is free, Files descriptors stay for the program's own files and fetches and ThisPc for
/// this PC's connections, which come through a door of their own and are never counted against
/// the local network's; the rest takes the local network's connections. Of those, a sixteenth
/// (at least Plain) stays for plain requests (the health probe, a page, a report) and the rest
/// may be websockets: so a host that opens websockets until it is refused still leaves plain
/// requests room, and whatever the program opens later comes out of the local network's part
/// once it is counted, never out of this PC's.
///
/// A limit of SmallLimit or less is too small to spare anything: connections are accepted until
/// the system refuses, and half of what is free may be websockets. docs/sharing.md
/// ("Descriptors") says why.
struct DescriptorBounds {
  static constexpr std::size_t Files = 32;
  static constexpr std::size_t ThisPc = 16;
  static constexpr std::size_t Plain = 32;
  static constexpr std::size_t SmallLimit = 128;

  /// Connections (plain or websockets) accepted at most; none for no bound.
  std::optional<std::size_t> Connections;
  /// Websockets of the local network open at once at most (the seat slots); none for no bound.
  std::optional<std::size_t> WebSockets;

  /// The bounds under the descriptor `limit` (none when unlimited) when the program holds `own`
  /// descriptors besides its connections.
  static DescriptorBounds For(std::optional<std::size_t> limit, std::size_t own) {
    if (!limit) return {};
    const std::size_t free = *limit > own ? *limit - own : 0;
    if (*limit <= SmallLimit) return {std::nullopt, free / 2};
    const std::size_t kept = Files + ThisPc;
    const std::size_t connections = free > kept + Plain ? free - kept : free / 2;
    const std::size_t plain = std::max(Plain, connections / 16);
    const std::size_t webSockets = connections > 2 * plain ? connections - plain : connections / 2;
    return {connections, webSockets};
  }

  friend bool operator==(const DescriptorBounds&, const DescriptorBounds&) = default;
};

}  // namespace aislewing::host::detail
