#pragma once

// Helpers shared by the fuzz targets: a private temporary folder for the readers that only take
// files, and the input as text.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace aislewing::fuzz {

inline std::string_view Text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

/// A folder of its own under the system's temporary folder, made once per process and removed at
/// exit.
inline const std::filesystem::path& TempFolder() {
  static const std::filesystem::path folder = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "aislewing-fuzz-XXXXXX");
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    std::atexit([] { std::filesystem::remove_all(TempFolder()); });
    return std::filesystem::path(pattern);
  }();
  return folder;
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
