#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace aislewing {

/// Why a file read from outside was refused.
enum class OutsideFileRefusal { NotRegularFile, TooLarge };

/// Raised for a file read from outside that is not a regular file (a folder, a FIFO, a device)
/// or that is larger than its reader allows.
class OutsideFileError : public std::runtime_error {
 public:
  OutsideFileError(OutsideFileRefusal refusal, const std::string& message)
      : std::runtime_error(message), refusal_(refusal) {}
  OutsideFileRefusal Refusal() const { return refusal_; }

 private:
  OutsideFileRefusal refusal_;
};

/// A file the bridge reads from outside (traces, the settings file, logs it prunes, packages,
/// caches). It is opened non-blocking, so a FIFO or a device file put where a file is expected
/// can never hold the open (or the lock of whoever opens it) for ever, and it is checked to be a
/// regular file on the open descriptor, so nothing can swap it between the check and the read.
/// Reads are capped by the caller's limit.
///
/// Threading: one owner at a time.
class OutsideFile {
 public:
  /// Opens `path` for reading. Throws std::filesystem::filesystem_error when it cannot be opened
  /// (missing, no permission: the system's error) and OutsideFileError(NotRegularFile) when it is
  /// not a regular file.
  static OutsideFile Open(const std::filesystem::path& path);

  OutsideFile(OutsideFile&& other) noexcept;
  OutsideFile& operator=(OutsideFile&& other) noexcept;
  OutsideFile(const OutsideFile&) = delete;
  OutsideFile& operator=(const OutsideFile&) = delete;
  ~OutsideFile();

  int Descriptor() const { return fd_; }
  /// The file's size when it was opened.
  std::uint64_t Size() const { return size_; }
  /// Hands the descriptor to the caller, who closes it.
  int Release();
  /// Reads from the current position to the end. Throws OutsideFileError(TooLarge) as soon as
  /// more than `maxBytes` arrive (never holding more), and filesystem_error for a read error.
  std::string ReadAll(std::size_t maxBytes);

 private:
  OutsideFile(int fd, std::uint64_t size, std::filesystem::path path)
      : fd_(fd), size_(size), path_(std::move(path)) {}

  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::filesystem::path path_;
};

/// Opens and reads a whole outside file of at most `maxBytes` (see OutsideFile).
std::string ReadOutsideFile(const std::filesystem::path& path, std::size_t maxBytes);

}  // namespace aislewing
