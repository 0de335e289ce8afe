#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace aislewing::test {

/// A fresh folder under the system's temporary folder, removed with everything in it when the
/// object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& Path() const { return path_; }
  /// Writes `content` to a file below the folder, creating the folders on the way; returns its
  /// full path.
  std::filesystem::path Write(const std::filesystem::path& relativePath,
                              std::string_view content) const;

 private:
  std::filesystem::path path_;
};

/// The whole content of a file, byte for byte; empty when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);

}  // namespace aislewing::test
