#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/DlSimConnectLibrary.hpp"
#include "platform/WakeEvent.hpp"
#include "sim/SimConnectClient.hpp"

namespace aislewing::sim::test {

/// The stand-in simulator library, loaded for real from the build, driven by the test through its
/// control entry under manual time: a script, one frame per Step, and Idle to wait until the
/// client has handled everything the stand-in sent.
class FakeSim {
 public:
  /// Loads a script (JSON text), or none for a simulator that is not running.
  static void Play(const std::string& script) {
    ASSERT_EQ(Control("manual"), 0);
    ASSERT_EQ(Control("script", script.c_str()), 0);
  }
  /// Loads a script played on the wall clock, as the bridge runs it.
  static void PlayLive(const std::string& script) {
    ASSERT_EQ(Control("live"), 0);
    ASSERT_EQ(Control("script", script.c_str()), 0);
  }
  static void NotRunning() {
    ASSERT_EQ(Control("manual"), 0);
    ASSERT_EQ(Control("script", nullptr), 0);
  }
  /// Moves the stand-in's time by `ms` and runs one frame on every connection.
  static void Step(double ms = 50) {
    const std::string text = std::to_string(ms);
    ASSERT_EQ(Control("step", text.c_str()), 0);
  }
  /// Waits until every message sent so far was handled.
  static void Idle() { ASSERT_EQ(Control("idle"), 0); }
  static int Connections() { return Control("connections"); }

  static std::shared_ptr<ISimConnectLibrary> Library() {
    static const auto library = std::make_shared<platform::DlSimConnectLibrary>(
        std::vector<std::filesystem::path>{AISLEWING_FAKE_SIM_PATH});
    return library;
  }
  static std::unique_ptr<SimConnectClient> NewClient(Logger logger) {
    return std::make_unique<SimConnectClient>(Library(), std::make_shared<platform::WakeEvent>(),
                                              std::move(logger));
  }

 private:
  static int Control(const char* command, const char* argument = nullptr) {
    using ControlFn = int (*)(const char*, const char*);
    static const ControlFn control = [] {
      void* library = dlopen(AISLEWING_FAKE_SIM_PATH, RTLD_NOW | RTLD_LOCAL);
      return library ? reinterpret_cast<ControlFn>(dlsym(library, "AislewingFakeSim_Control"))
                     : nullptr;
    }();
    return control ? control(command, argument) : -100;
  }
};

}  // namespace aislewing::sim::test
