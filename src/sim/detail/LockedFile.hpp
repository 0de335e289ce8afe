#pragma once

#include <ext/stdio_filebuf.h>
#include <filesystem>
#include <iostream>
#include <memory>

namespace aislewing::sim::detail {

/// A trace file opened by descriptor under an advisory lock, as a buffered stream: the recorder
/// holds an exclusive lock while it writes, so a reader refuses a trace that is still being
/// recorded instead of reading half a gzip stream.
///
/// Threading: one owner at a time.
class LockedFile {
 public:
  /// Creates a new file (never replacing one: an existing file throws a filesystem_error with
  /// std::errc::file_exists) and locks it exclusively.
  static std::unique_ptr<LockedFile> CreateNew(const std::filesystem::path& path);
  /// Opens an existing file for reading under a shared lock; throws a filesystem_error when the
  /// file is missing or locked by a recorder, and OutsideFileError when it is not a regular file.
  static std::unique_ptr<LockedFile> OpenRead(const std::filesystem::path& path);

  std::iostream& Stream() { return stream_; }

 private:
  LockedFile(int fd, std::ios::openmode mode);

  __gnu_cxx::stdio_filebuf<char> buffer_;  ///< owns and closes the descriptor
  std::iostream stream_;
};

}  // namespace aislewing::sim::detail
