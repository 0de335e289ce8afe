/*
 * Opens trace files and takes the lock on the bare descriptor before a stream is built on it.
 * Writing and reading differ in the open step, but both end in the private constructor, which
 * hands the descriptor to the buffer. The lock lasts as long as that open descriptor, so
 * destroying the object ends both.
 */
#include "sim/detail/LockedFile.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "common/OutsideFile.hpp"

namespace aislewing::sim::detail {

namespace {

constexpr std::size_t kBufferBytes = 4096;

[[noreturn]] void Fail(const char* what, const std::filesystem::path& path, int error) {
  throw std::filesystem::filesystem_error(what, path,
                                          std::error_code(error, std::generic_category()));
}

int OpenLocked(const std::filesystem::path& path, int flags, int lockOperation, const char* what) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
  // The lock attempt does not wait: a file locked elsewhere fails at once and is reported as
  // EBUSY.
  if (fd < 0) Fail(what, path, errno);
  if (::flock(fd, lockOperation | LOCK_NB) != 0) {
    // Saved before close, which may overwrite errno.
    const int error = errno == EWOULDBLOCK ? EBUSY : errno;
    ::close(fd);
    Fail(what, path, error);
  }
  return fd;
}

}  // namespace

LockedFile::LockedFile(int fd, std::ios::openmode mode)
    : buffer_(fd, mode, kBufferBytes), stream_(&buffer_) {}

std::unique_ptr<LockedFile> LockedFile::CreateNew(const std::filesystem::path& path) {
  const int fd =
      OpenLocked(path, O_WRONLY | O_CREAT | O_EXCL, LOCK_EX, "Cannot create the trace file");
  return std::unique_ptr<LockedFile>(new LockedFile(fd, std::ios::out | std::ios::binary));
}

std::unique_ptr<LockedFile> LockedFile::OpenRead(const std::filesystem::path& path) {
  // Opened as an outside file: a FIFO or device named like a trace never blocks the open.
  OutsideFile file = OutsideFile::Open(path);
  if (::flock(file.Descriptor(), LOCK_SH | LOCK_NB) != 0) {
    Fail("Cannot open the trace file", path, errno == EWOULDBLOCK ? EBUSY : errno);
  }
  // Release gives up the descriptor, leaving the new buffer as the one that closes it.
  return std::unique_ptr<LockedFile>(
      new LockedFile(file.Release(), std::ios::in | std::ios::binary));
}

}  // namespace aislewing::sim::detail
