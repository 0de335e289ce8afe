#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace aislewing::test {

/// A content package for tests: a manifest built from a few members (or given whole) and files
/// from inline JSON or raw bytes, written as a package folder or as a zip.
///
///   PackageWriter("core", "core")
///       .Registry("systems.json", "systems", R"([{"id":"generic"}])")
///       .WriteFolder(root / "core");
class PackageWriter {
 public:
  PackageWriter(std::string id, std::string type, std::string version = "1.0.0");

  /// Adds a manifest member with its JSON value as written ("name", R"("Core")").
  PackageWriter& Member(std::string name, std::string json);
  /// Adds a registry file with its envelope around `entriesJson`, listed in the manifest.
  PackageWriter& Registry(std::string path, std::string_view registry,
                          std::string_view entriesJson);
  /// Lists a path in the manifest's "registries" without writing a file.
  PackageWriter& ListRegistry(std::string path);
  /// Adds a file with exactly these bytes (not listed in the manifest).
  PackageWriter& File(std::string path, std::string bytes);
  /// Replaces the built manifest with exactly these bytes.
  PackageWriter& RawManifest(std::string bytes);

  std::string ManifestText() const;
  /// Writes the manifest and files below `folder` (created); returns `folder`.
  std::filesystem::path WriteFolder(const std::filesystem::path& folder) const;
  /// Writes the same package as a zip, every file under `prefix` (empty: at the top).
  void WriteZip(const std::filesystem::path& zipPath, std::string_view prefix = {}) const;

  /// A registry file's text: the envelope with schema version 1 around `entriesJson`.
  static std::string RegistryFile(std::string_view registry, std::string_view entriesJson);

 private:
  std::vector<std::pair<std::string, std::string>> members_;
  std::vector<std::string> registries_;
  std::vector<std::pair<std::string, std::string>> files_;
  std::optional<std::string> rawManifest_;
};

}  // namespace aislewing::test
