#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/IPortTable.hpp"
#include "host/IProcessList.hpp"

namespace aislewing::platform {

/// The listening TCP sockets from /proc/net/tcp and /proc/net/tcp6, and their owners from the
/// socket links in /proc/<pid>/fd. Processes this user may not look into are skipped.
///
/// Threading: stateless; every member may be called from any thread.
class ProcPortTable final : public host::IPortTable {
 public:
  explicit ProcPortTable(std::filesystem::path procRoot = "/proc") : root_(std::move(procRoot)) {}

  bool IsListening(std::uint16_t port) override;
  std::optional<std::string> OwnerName(std::uint16_t port) override;

  /// The socket inodes of the listening rows for `port` in one /proc/net/tcp* table text.
  static std::vector<std::string> ListeningInodes(std::string_view table, std::uint16_t port);

 private:
  std::vector<std::string> Inodes(std::uint16_t port) const;

  std::filesystem::path root_;
};

/// The processes in /proc, with their names from /proc/<pid>/comm.
///
/// Threading: stateless; List may be called from any thread.
class ProcProcessList final : public host::IProcessList {
 public:
  explicit ProcProcessList(std::filesystem::path procRoot = "/proc") : root_(std::move(procRoot)) {}

  std::vector<host::ProcessInfo> List() override;
  /// The name of one process; none when it is gone or hidden.
  std::optional<std::string> NameOf(int pid) const;

 private:
  std::filesystem::path root_;
};

}  // namespace aislewing::platform
