/*
 * Gives a test its own folder on disk, helpers to fill and read it, and removal at the end.
 */
#include "support/TempDir.hpp"

#include <stdlib.h>

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <system_error>

namespace aislewing::test {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "aislewing-test-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so afterwards the pattern holds the real folder
  // name.
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "Couldn't create a temporary folder");
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  // A destructor must not throw, so removal errors are dropped.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path TempDir::Write(const std::filesystem::path& relativePath,
                                     std::string_view content) const {
  const std::filesystem::path full = path_ / relativePath;
  std::filesystem::create_directories(full.parent_path());
  std::ofstream out(full, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // Closing flushes buffered bytes, so a late write error still shows in the check below.
  out.close();
  if (!out) throw std::runtime_error("Couldn't write the test file " + full.string());
  return full;
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace aislewing::test
