#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace aislewing::host {

struct ProcessInfo {
  int Pid = 0;
  /// The program's name without its file ending.
  std::string Name;

  friend bool operator==(const ProcessInfo&, const ProcessInfo&) = default;
  friend std::ostream& operator<<(std::ostream& os, const ProcessInfo& info) {
    return os << "ProcessInfo { Pid = " << info.Pid << ", Name = " << info.Name << " }";
  }
};

/// The running processes of this machine.
///
/// Threading: may be called from any thread.
class IProcessList {
 public:
  virtual ~IProcessList() = default;
  virtual std::vector<ProcessInfo> List() = 0;
};

}  // namespace aislewing::host
