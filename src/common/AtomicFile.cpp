/*
 * Saves a file by writing a uniquely named temporary beside it, flushing that and renaming it over
 * the target, so a reader finds the old content or the new, not a mixture. Saves of one path
 * within the process take turns on a shared mutex. Two cleanup functions delete temporaries left
 * behind, recognising them by name alone; they don't take that mutex, so run them when no save of
 * those targets is under way.
 */
#include "common/AtomicFile.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <system_error>

namespace aislewing {
namespace {

/// One mutex per target path, shared by the savers of that path while any of them needs it.
std::shared_ptr<std::mutex> LockForPath(const std::string& key) {
  // The registry holds weak pointers, so a mutex lives only as long as some saver holds it;
  // registryMutex guards the map, not the saves.
  static std::mutex registryMutex;
  static std::map<std::string, std::weak_ptr<std::mutex>> registry;
  std::lock_guard lock(registryMutex);
  // From 64 entries on, dead ones are swept out before a lookup. Live ones stay, so the map can
  // grow past 64.
  if (registry.size() >= 64) {
    std::erase_if(registry, [](const auto& entry) { return entry.second.expired(); });
  }
  auto& slot = registry[key];
  // Null both for a path just inserted and for one whose last saver has gone; either way a new
  // mutex is made.
  auto mutex = slot.lock();
  if (!mutex) {
    mutex = std::make_shared<std::mutex>();
    slot = mutex;
  }
  return mutex;
}

constexpr std::size_t SuffixDigits = 16;
constexpr std::string_view TemporaryEnding = ".tmp";

std::string UniqueSuffix() {
  // One engine per thread, so drawing a suffix needs no lock.
  thread_local std::mt19937_64 engine{std::random_device{}()};
  // Zero padding keeps the length at SuffixDigits, which the name check relies on.
  return fmt::format("{:016x}", engine());
}

/// Whether `name` is a temporary name of WriteFileAtomically for the file named `target`:
/// target + "." + 16 lower-case hex digits + ".tmp".
bool IsTemporaryOf(std::string_view name, std::string_view target) {
  // The exact length comes first, so the indexing and substr below stay in range: for target
  // "a.json" it is 6 + 1 + 16 + 4 = 27.
  if (name.size() != target.size() + 1 + SuffixDigits + TemporaryEnding.size()) return false;
  if (!name.starts_with(target) || name[target.size()] != '.' || !name.ends_with(TemporaryEnding)) {
    return false;
  }
  const auto digits = name.substr(target.size() + 1, SuffixDigits);
  return std::all_of(digits.begin(), digits.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

[[noreturn]] void Fail(int error, const std::filesystem::path& target, std::string_view step) {
  throw std::system_error(error, std::generic_category(),
                          fmt::format("Couldn't save {} ({})", target.string(), step));
}

/// Writes and flushes the temporary file; returns 0 or the failing errno with its step.
int WriteAndSync(int fd, std::string_view content, std::string_view& step) {
  const char* data = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    const ssize_t written = ::write(fd, data, left);
    if (written < 0) {
      // A signal interrupted the call before anything was written, so the same bytes are tried
      // again.
      if (errno == EINTR) continue;
      step = "write";
      return errno;
    }
    // write may take fewer bytes than asked; the loop goes on with the rest.
    data += written;
    left -= static_cast<std::size_t>(written);
  }
  // The data must reach the disk before the rename, or a crash could leave the target's name on
  // incomplete content.
  if (::fsync(fd) != 0) {
    step = "flush";
    return errno;
  }
  return 0;
}

}  // namespace

void WriteFileAtomically(const std::filesystem::path& target, std::string_view content) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(target, ec);
  if (ec) absolute = target;
  // The key is absolute and normalized, so "a.json" and "./a.json" share one mutex. This works on
  // the text alone: links aren't resolved. The pointer is declared before the guard and so
  // outlives it.
  const auto lock = LockForPath(absolute.lexically_normal().string());
  std::lock_guard saving(*lock);

  // In the target's own folder, because rename can't cross file systems.
  const std::string temporary = target.string() + "." + UniqueSuffix() + ".tmp";
  // O_EXCL makes an existing file of that name an error instead of overwriting it.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) Fail(errno, target, "create temporary file");

  std::string_view step;
  int error = WriteAndSync(fd, content, step);
  // Closes even after a failed write, but an earlier error keeps its place as the one reported.
  if (::close(fd) != 0 && error == 0) {
    error = errno;
    step = "close";
  }
  if (error == 0 && ::rename(temporary.c_str(), target.c_str()) != 0) {
    error = errno;
    step = "rename";
  }
  // The errno was stored in error, so the unlink can't change what is thrown. The old target is
  // still in place.
  if (error != 0) {
    ::unlink(temporary.c_str());
    Fail(error, target, step);
  }

  // Make the rename itself durable; the file is already whole, so a failure here is not one.
  const std::filesystem::path folder = absolute.parent_path();
  const int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
}

int RemoveStaleTemporaries(const std::filesystem::path& target) {
  namespace fs = std::filesystem;
  const std::string name = target.filename().string();
  std::error_code error;
  // A bare file name has no parent path, so the current folder is searched.
  fs::directory_iterator entries(target.has_parent_path() ? target.parent_path() : fs::path("."),
                                 error);
  if (error) return 0;
  int removed = 0;
  for (const auto& entry : entries) {
    std::error_code entryError;
    // Only regular files of this very name pattern, never through a link.
    if (!entry.is_regular_file(entryError) || entry.is_symlink(entryError)) continue;
    if (!IsTemporaryOf(entry.path().filename().string(), name)) continue;
    // Counts only what was really deleted; a file that fails is passed over.
    if (fs::remove(entry.path(), entryError)) ++removed;
  }
  return removed;
}

int RemoveStaleTemporariesIn(const std::filesystem::path& folder,
                             const std::function<bool(std::string_view target)>& owned) {
  namespace fs = std::filesystem;
  // Length of everything after the target's name: 1 + 16 + 4 = 21.
  const std::size_t suffix = 1 + SuffixDigits + TemporaryEnding.size();
  std::set<std::string> targets;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    // A name of 21 characters or fewer would leave an empty target.
    if (name.size() <= suffix || !name.ends_with(TemporaryEnding)) continue;
    std::string target = name.substr(0, name.size() - suffix);
    // The set keeps each target once, however many temporaries it has, so its folder scan below
    // runs once.
    if (owned(target)) targets.insert(std::move(target));
  }
  int removed = 0;
  // Deleting starts after the listing is finished, and the full name check, hex digits included,
  // happens in this call.
  for (const auto& target : targets) removed += RemoveStaleTemporaries(folder / target);
  return removed;
}

}  // namespace aislewing
