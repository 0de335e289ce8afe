/*
 * Collects the parts of a test package through chained calls and turns them into files only when
 * asked. The manifest and registry texts are put together by joining strings, so JSON passed in is
 * copied as it stands and only names, paths and other plain text are quoted. WriteFolder and
 * WriteZip both start from ManifestText and the same file list, so one writer gives the same
 * package in either form and can be written repeatedly.
 */
#include "support/PackageWriter.hpp"

#include <zip.h>

#include <fstream>
#include <stdexcept>

namespace aislewing::test {

namespace {

// Escapes just quotes and backslashes, so a"b becomes "a\"b"; the text must not hold control
// characters, which JSON wants escaped as well.
std::string Quote(std::string_view text) {
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

void WriteBytes(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("Can't write " + path.string());
}

}  // namespace

PackageWriter::PackageWriter(std::string id, std::string type, std::string version) {
  members_.emplace_back("schemaVersion", "1");
  members_.emplace_back("id", Quote(id));
  members_.emplace_back("type", Quote(type));
  members_.emplace_back("version", Quote(version));
}

PackageWriter& PackageWriter::Member(std::string name, std::string json) {
  members_.emplace_back(std::move(name), std::move(json));
  return *this;
}

PackageWriter& PackageWriter::Registry(std::string path, std::string_view registry,
                                       std::string_view entriesJson) {
  // The path is copied here because the next line moves it away; swapping the two would store an
  // empty name.
  files_.emplace_back(path, RegistryFile(registry, entriesJson));
  registries_.push_back(std::move(path));
  return *this;
}

PackageWriter& PackageWriter::ListRegistry(std::string path) {
  registries_.push_back(std::move(path));
  return *this;
}

PackageWriter& PackageWriter::File(std::string path, std::string bytes) {
  files_.emplace_back(std::move(path), std::move(bytes));
  return *this;
}

PackageWriter& PackageWriter::RawManifest(std::string bytes) {
  rawManifest_ = std::move(bytes);
  return *this;
}

std::string PackageWriter::ManifestText() const {
  if (rawManifest_) return *rawManifest_;
  std::string text = "{";
  for (const auto& [name, json] : members_) {
    // Only the opening brace is there before the first member, so a length above 1 means a comma
    // is due.
    if (text.size() > 1) text += ",";
    text += Quote(name) + ":" + json;
  }
  if (!registries_.empty()) {
    text += ",\"registries\":[";
    for (std::size_t i = 0; i < registries_.size(); ++i) {
      if (i > 0) text += ",";
      text += Quote(registries_[i]);
    }
    text += "]";
  }
  return text + "}";
}

std::filesystem::path PackageWriter::WriteFolder(const std::filesystem::path& folder) const {
  std::filesystem::create_directories(folder);
  WriteBytes(folder / "aislewing-package.json", ManifestText());
  for (const auto& [path, bytes] : files_) WriteBytes(folder / path, bytes);
  return folder;
}

void PackageWriter::WriteZip(const std::filesystem::path& zipPath, std::string_view prefix) const {
  int error = 0;
  zip_t* archive = zip_open(zipPath.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (archive == nullptr) throw std::runtime_error("Can't create " + zipPath.string());
  // libzip reads the sources when the archive is closed, so the texts must live until then.
  std::vector<std::pair<std::string, std::string>> entries;
  // The list is complete before the loop hands out pointers into it: a later insertion could move
  // the strings libzip still has to read.
  entries.emplace_back("aislewing-package.json", ManifestText());
  entries.insert(entries.end(), files_.begin(), files_.end());
  for (const auto& [path, bytes] : entries) {
    zip_source_t* source = zip_source_buffer(archive, bytes.data(), bytes.size(), 0);
    const std::string name = std::string(prefix) + path;
    if (source == nullptr || zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8) < 0) {
      // A successful zip_file_add passes the source to the archive; after a failure it still
      // belongs to the caller and is freed here.
      if (source != nullptr) zip_source_free(source);
      zip_discard(archive);
      throw std::runtime_error("Can't add " + name + " to " + zipPath.string());
    }
  }
  // A failed zip_close leaves the archive open, so it has to be discarded to release it.
  if (zip_close(archive) != 0) {
    zip_discard(archive);
    throw std::runtime_error("Can't write " + zipPath.string());
  }
}

std::string PackageWriter::RegistryFile(std::string_view registry, std::string_view entriesJson) {
  return "{\"schemaVersion\":1,\"registry\":" + Quote(registry) +
         ",\"entries\":" + std::string(entriesJson) + "}";
}

}  // namespace aislewing::test
