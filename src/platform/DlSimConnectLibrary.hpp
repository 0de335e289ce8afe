#pragma once

#include <array>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <vector>

#include "sim/ISimConnectLibrary.hpp"

namespace aislewing::platform {

/// The simulator's library opened with dlopen at the first call: "libSimConnect.so" from the
/// program's folder, then from the default search. Each function is looked up by its exported
/// name on its first use and kept.
///
/// Threading: every member may be called from any thread; mutex_ guards the loading, the bound
/// functions are atomics.
class DlSimConnectLibrary final : public sim::ISimConnectLibrary {
 public:
  static constexpr const char* FileName = "libSimConnect.so";

  /// Tries `candidates` in order (each a full path or a bare name for the default search).
  explicit DlSimConnectLibrary(std::vector<std::filesystem::path> candidates);
  /// The program folder's library, then the default search.
  static std::vector<std::filesystem::path> DefaultCandidates(
      const std::filesystem::path& programFolder);
  ~DlSimConnectLibrary() override;
  DlSimConnectLibrary(const DlSimConnectLibrary&) = delete;
  DlSimConnectLibrary& operator=(const DlSimConnectLibrary&) = delete;

  void* Bind(sim::simconnect::Function function) override;

 private:
  void* Load();

  const std::vector<std::filesystem::path> candidates_;
  std::mutex mutex_;
  void* library_ = nullptr;  ///< guarded by mutex_
  std::array<std::atomic<void*>, sim::simconnect::FunctionCount> bound_{};
};

}  // namespace aislewing::platform
