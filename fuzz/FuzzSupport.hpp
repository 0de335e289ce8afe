#pragma once

// Helpers shared by the fuzz targets: a private temporary folder for the readers that only take
// files, the input as text, and a check that stops the run. The targets' sources are also checked
// together in batches (scripts/check-release), so what several of them need lives here rather
// than in each under the same name.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

namespace aislewing::fuzz {

inline std::string_view Text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

/// Stops the run as a crash when `condition` does not hold, so that libFuzzer keeps the input.
inline void Check(bool condition) {
  if (!condition) std::abort();
}

/// A folder of its own under the system's temporary folder, made once per process and removed
/// when the process exits normally (also at the end of -max_total_time or -runs).
inline const std::filesystem::path& TempFolder() {
  // Never destroyed: an exit handler registered while a static is being made runs after that
  // static's destructor, so the path must outlive every static for the handler to find it.
  static const std::filesystem::path* const folder = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "aislewing-fuzz-XXXXXX");
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    return new std::filesystem::path(pattern);
  }();
  static const bool removedAtExit = [] {
    return std::atexit([] {
             std::error_code ignored;
             std::filesystem::remove_all(*folder, ignored);
           }) == 0;
  }();
  (void)removedAtExit;
  return *folder;
}

/// Writes `bytes` to `name` in the temporary folder, replacing what was there.
inline std::filesystem::path WriteTempFile(std::string_view name, std::string_view bytes) {
  const auto path = TempFolder() / name;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) std::abort();
  return path;
}

}  // namespace aislewing::fuzz
