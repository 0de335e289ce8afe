#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/Program.hpp"

namespace aislewing::bench {

/// The desktop of a bridge that a bench runs in its own process: message boxes are answered "no",
/// nothing is opened, every port is free and no other process runs.
inline host::Program::Platform QuietDesktop() {
  class NoBox final : public host::IMessageBox {
   public:
    int Show(std::string_view, int) override { return host::MessageBoxFlags::AnswerNo; }
  };
  class NoShell final : public host::IShell {
   public:
    void Open(const std::string&) override {}
  };
  class FreePorts final : public host::IPortTable {
   public:
    bool IsListening(std::uint16_t) override { return false; }
    std::optional<std::string> OwnerName(std::uint16_t) override { return std::nullopt; }
  };
  class NoProcesses final : public host::IProcessList {
   public:
    std::vector<host::ProcessInfo> List() override { return {}; }
  };
  host::Program::Platform desktop;
  desktop.MessageBox = std::make_shared<NoBox>();
  desktop.Shell = std::make_shared<NoShell>();
  desktop.Ports = std::make_shared<FreePorts>();
  desktop.Processes = std::make_shared<NoProcesses>();
  return desktop;
}

}  // namespace aislewing::bench
