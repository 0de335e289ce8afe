/*
 * Opens a file, takes its size and type from the descriptor, and reads it into a string under a
 * byte limit. Open hands the descriptor to an OutsideFile, which closes it on destruction unless
 * Release or a move has taken it; -1 marks an object that owns none. ReadAll trusts the recorded
 * size only for an early refusal and a first buffer, and counts the bytes that really arrive.
 */
#include "common/OutsideFile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

namespace aislewing {
namespace {

[[noreturn]] void Fail(const char* what, const std::filesystem::path& path, int error) {
  throw std::filesystem::filesystem_error(what, path,
                                          std::error_code(error, std::generic_category()));
}

}  // namespace

OutsideFile OutsideFile::Open(const std::filesystem::path& path) {
  // O_NONBLOCK: opening a FIFO for reading otherwise waits for a writer that may never come.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) Fail("Cannot open the file", path, errno);
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    // close may overwrite errno, so the fstat error is saved first.
    const int error = errno;
    ::close(fd);
    Fail("Cannot read the file", path, error);
  }
  if (!S_ISREG(info.st_mode)) {
    ::close(fd);
    throw OutsideFileError(OutsideFileRefusal::NotRegularFile,
                           "Not a regular file: " + path.string());
  }
  // A regular file never blocks; reads go back to the ordinary mode.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return OutsideFile(fd, static_cast<std::uint64_t>(info.st_size), path);
}

OutsideFile::OutsideFile(OutsideFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(other.size_), path_(std::move(other.path_)) {}

OutsideFile& OutsideFile::operator=(OutsideFile&& other) noexcept {
  if (this != &other) {
    // The old descriptor is closed before it is replaced; without the self-check, a self-move
    // would keep a closed number.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    size_ = other.size_;
    path_ = std::move(other.path_);
  }
  return *this;
}

OutsideFile::~OutsideFile() {
  if (fd_ >= 0) ::close(fd_);
}

int OutsideFile::Release() {
  return std::exchange(fd_, -1);
}

std::string OutsideFile::ReadAll(std::size_t maxBytes) {
  const auto tooLarge = [&] {
    return OutsideFileError(OutsideFileRefusal::TooLarge, path_.string() + " is larger than " +
                                                              std::to_string(maxBytes) + " bytes");
  };
  if (size_ > maxBytes) throw tooLarge();
  std::string text;
  // The extra byte leaves room for the read that reports the end: a 10-byte file gets 11, reads
  // 10, then 0, without growing.
  text.resize(static_cast<std::size_t>(std::min<std::uint64_t>(size_, maxBytes)) + 1);
  std::size_t filled = 0;
  for (;;) {
    if (filled == text.size()) {
      // The file grew since it was opened.
      if (text.size() > maxBytes) throw tooLarge();
      // With a limit of 100, 11 grows to 22, 44, 88, then 101; filling byte 101 proves the file
      // too large.
      text.resize(std::min(text.size() * 2, maxBytes + 1));
    }
    const ssize_t n = ::read(fd_, text.data() + filled, text.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      Fail("Cannot read the file", path_, errno);
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  if (filled > maxBytes) throw tooLarge();
  text.resize(filled);
  return text;
}

std::string ReadOutsideFile(const std::filesystem::path& path, std::size_t maxBytes) {
  // The temporary closes the descriptor even when ReadAll throws.
  return OutsideFile::Open(path).ReadAll(maxBytes);
}

}  // namespace aislewing
