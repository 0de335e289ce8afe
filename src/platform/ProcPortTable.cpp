/*
 * Finds out whether a port is listened on, and by whom, from the files and links under root_.
 * Inodes gathers the socket inodes of matching rows from both TCP tables; IsListening asks only
 * whether there are any, while OwnerName searches the fd links of the processes for one of them
 * and has ProcProcessList read the name. Nothing is cached, so a process can vanish between two
 * steps, and failed reads count as absent data rather than errors.
 */
#include "platform/ProcPortTable.hpp"

#include <charconv>
#include <fstream>
#include <sstream>

namespace aislewing::platform {
namespace fs = std::filesystem;
namespace {

std::optional<std::string> ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Tells process folders from other entries: the whole name must be a positive decimal number that
// fits an int, so "42" passes while "net", "42x" and "0" do not.
std::optional<int> ParsePid(const std::string& name) {
  int pid = 0;
  const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
  if (error != std::errc() || end != name.data() + name.size() || pid <= 0) return std::nullopt;
  return pid;
}

}  // namespace

std::vector<std::string> ProcPortTable::ListeningInodes(std::string_view table,
                                                        std::uint16_t port) {
  // Rows: "sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout
  // inode …"; the local address ends in ":PPPP" (hex), and state 0A is LISTEN.
  std::vector<std::string> inodes;
  std::istringstream lines{std::string(table)};
  std::string line;
  std::getline(lines, line);  // the header
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode)) {
      continue;
    }
    if (state != "0A") continue;
    // The last colon splits off the port: "0100007F:1F90" leaves 1F90, which is 8080 in decimal
    // and matches only that port.
    const auto colon = local.rfind(':');
    if (colon == std::string::npos) continue;
    unsigned value = 0;
    const char* first = local.data() + colon + 1;
    const char* last = local.data() + local.size();
    const auto [end, error] = std::from_chars(first, last, value, 16);
    if (error != std::errc() || end != last || value != port) continue;
    inodes.push_back(inode);
  }
  return inodes;
}

std::vector<std::string> ProcPortTable::Inodes(std::uint16_t port) const {
  std::vector<std::string> inodes;
  for (const char* table : {"net/tcp", "net/tcp6"}) {
    if (const auto text = ReadFile(root_ / table)) {
      for (auto& inode : ListeningInodes(*text, port)) inodes.push_back(std::move(inode));
    }
  }
  return inodes;
}

bool ProcPortTable::IsListening(std::uint16_t port) {
  return !Inodes(port).empty();
}

std::optional<std::string> ProcPortTable::OwnerName(std::uint16_t port) {
  const auto inodes = Inodes(port);
  if (inodes.empty()) return std::nullopt;
  std::error_code error;
  ProcProcessList processes(root_);
  // The error_code overloads keep the iteration from throwing; a failure to open or advance ends
  // the loop, and the search then finds no owner.
  for (fs::directory_iterator entry(root_, error), end; !error && entry != end;
       entry.increment(error)) {
    const auto pid = ParsePid(entry->path().filename().string());
    if (!pid) continue;
    std::error_code fdError;
    // fdError is separate from error, so a process whose fd folder can't be opened ends only this
    // inner loop and the search goes on with the next process.
    for (fs::directory_iterator fd(entry->path() / "fd", fdError), fdEnd; !fdError && fd != fdEnd;
         fd.increment(fdError)) {
      std::error_code linkError;
      const auto target = fs::read_symlink(fd->path(), linkError).string();
      if (linkError) continue;
      for (const auto& inode : inodes) {
        // Several processes can hold the same socket, for example after a fork; the first one met
        // gives the name.
        if (target == "socket:[" + inode + "]") return processes.NameOf(*pid);
      }
    }
  }
  return std::nullopt;
}

std::optional<std::string> ProcProcessList::NameOf(int pid) const {
  auto name = ReadFile(root_ / std::to_string(pid) / "comm");
  if (!name) return std::nullopt;
  while (!name->empty() && (name->back() == '\n' || name->back() == '\r')) name->pop_back();
  return name;
}

std::vector<host::ProcessInfo> ProcProcessList::List() {
  std::vector<host::ProcessInfo> list;
  std::error_code error;
  for (fs::directory_iterator entry(root_, error), end; !error && entry != end;
       entry.increment(error)) {
    const auto pid = ParsePid(entry->path().filename().string());
    if (!pid) continue;
    if (auto name = NameOf(*pid)) list.push_back({*pid, std::move(*name)});
  }
  return list;
}

}  // namespace aislewing::platform
