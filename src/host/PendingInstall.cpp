/*
 * Copies a downloaded installer into a new folder, checks the copy and hands it to a launcher, so
 * the file that was checked is the file that runs. A copy that fails or does not match takes its
 * folder with it. After the launch call the folder stays, since the installer runs from it, and
 * RemoveLeftoverCopies finds it later by its name prefix.
 */
#include "host/PendingInstall.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>
#include <system_error>
#include <vector>

#include "common/FileDescriptor.hpp"
#include "common/FileTree.hpp"
#include "common/Text.hpp"
#include "host/Configuration.hpp"
#include "host/UpdateService.hpp"

namespace aislewing::host {
namespace {

// Call this straight after the failing system call, because a later call may overwrite errno.
std::system_error SystemError(const std::string& what) {
  return std::system_error(errno, std::generic_category(), what);
}

// A new folder only this user can enter; mkdir fails rather than reuse an existing name.
std::filesystem::path MakeCopyFolder(const std::filesystem::path& parent) {
  std::random_device random;
  for (int attempt = 0; attempt < 16; ++attempt) {
    // Sixteen hexadecimal digits and the terminator: a value of 42 gives
    // "install-000000000000002a".
    char name[17];
    const std::uint64_t value = (std::uint64_t{random()} << 32) ^ random();
    std::snprintf(name, sizeof name, "%016llx", static_cast<unsigned long long>(value));
    auto folder = parent / (std::string(PendingInstall::CopyFolderPrefix) + name);
    if (::mkdir(folder.c_str(), 0700) == 0) return folder;
    // Only a name already taken is worth another try; other errors would repeat.
    if (errno != EEXIST) throw SystemError("Can't create " + folder.string());
  }
  throw std::system_error(std::make_error_code(std::errc::file_exists),
                          "Can't create a folder for the installer in " + parent.string());
}

void CopyInstaller(const std::filesystem::path& from, const std::filesystem::path& folder,
                   const std::filesystem::path& name) {
  // O_NOFOLLOW refuses a link as the last path part, and O_NONBLOCK keeps the open from hanging on
  // a FIFO, which the S_ISREG test then rejects.
  FileDescriptor source(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (source.Get() < 0) throw SystemError("Can't open " + from.string());
  struct stat info {};
  // Asking the descriptor, not the path, describes the very file that is read below.
  if (::fstat(source.Get(), &info) != 0) throw SystemError("Can't read " + from.string());
  if (!S_ISREG(info.st_mode)) {
    throw std::system_error(std::make_error_code(std::errc::invalid_argument),
                            from.string() + " is not a regular file");
  }
  FileDescriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.Get() < 0) throw SystemError("Can't open " + folder.string());
  // Created relative to the open folder, so a swapped path cannot redirect it. O_EXCL demands a
  // new file, and mode 0700 lets it be executed.
  FileDescriptor target(::openat(dir.Get(), name.c_str(),
                                 O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
  const auto copy = folder / name;
  if (target.Get() < 0) throw SystemError("Can't create " + copy.string());
  std::vector<char> buffer(1 << 20);
  for (;;) {
    const ssize_t got = ::read(source.Get(), buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw SystemError("Can't read " + from.string());
    if (got == 0) break;
    // A write may take less than asked: with 1000 bytes read and 600 written, the next round
    // writes 400 from offset 600.
    for (ssize_t done = 0; done < got;) {
      const ssize_t put =
          ::write(target.Get(), buffer.data() + done, static_cast<std::size_t>(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) throw SystemError("Can't write " + copy.string());
      done += put;
    }
  }
  // Closed explicitly so that a late write error can be reported, and because Linux refuses to
  // execute a file still open for writing.
  target.Close("Can't write " + copy.string());
}

}  // namespace

void PendingInstall::Start(IInstallerLauncher& launcher,
                           const std::optional<std::filesystem::path>& bridge,
                           const std::vector<std::string>& bridgeArgs,
                           const std::filesystem::path& startFolder) const {
  if (!bridge || bridge->empty()) throw std::logic_error("The bridge's path is unknown.");
  const auto folder = MakeCopyFolder(Installer.parent_path());
  const auto copy = folder / Installer.filename();
  try {
    CopyInstaller(Installer, folder, Installer.filename());
  } catch (...) {
    std::error_code ignored;
    RemoveTree(folder, ignored);
    throw;
  }
  if (!UpdateService::VerifyInstaller(copy, Size, Sha256)) {
    std::error_code ignored;
    RemoveTree(folder, ignored);
    std::filesystem::remove(Installer, ignored);
    throw InstallerChangedError();
  }
  std::vector<std::string> arguments = {
      copy.string(), Log.string(), bridge->string(),
      (startFolder.empty() ? bridge->parent_path() : startFolder).string()};
  for (auto& argument : RestartArguments(bridgeArgs)) arguments.push_back(std::move(argument));
  launcher.Launch(arguments);
}

// Works on whole parts, so a key and its separate value go together: {"--Port", "8000",
// "--UpdateResult", "3"} gives {"--Port", "8000"}.
std::vector<std::string> PendingInstall::RestartArguments(const std::vector<std::string>& args) {
  std::vector<std::string> kept;
  for (const auto& part : Configuration::SplitCommandLine(args)) {
    if (Text::EqualsOrdinalIgnoreCase(part.Key, UpdateResultKey)) continue;
    // A last switch with no value sets nothing; kept, it would take the appended exit code's key
    // as its value.
    const std::string_view first = args[part.First];
    if (part.Key.empty() && part.First + 1 == args.size() &&
        (first.starts_with("--") || first.starts_with("/")) &&
        first.find('=') == std::string_view::npos) {
      continue;
    }
    kept.insert(kept.end(), args.begin() + static_cast<std::ptrdiff_t>(part.First),
                args.begin() + static_cast<std::ptrdiff_t>(part.First + part.Count));
  }
  return kept;
}

void PendingInstall::RemoveLeftoverCopies(const std::filesystem::path& updatesDir) {
  std::error_code ec;
  std::vector<std::filesystem::path> leftovers;
  // Folders are collected first and removed afterwards, so the directory does not change under the
  // iterator. An unreadable or absent folder ends the loop at once.
  for (std::filesystem::directory_iterator it(updatesDir, ec), end; !ec && it != end;
       it.increment(ec)) {
    const auto name = it->path().filename().string();
    // is_directory follows links, so the second test is what leaves a link to a folder alone.
    if (name.starts_with(CopyFolderPrefix) && it->is_directory(ec) && !it->is_symlink(ec)) {
      leftovers.push_back(it->path());
    }
  }
  for (const auto& folder : leftovers) {
    std::error_code ignored;
    RemoveTree(folder, ignored);  // removes links, never what they point to
  }
}

}  // namespace aislewing::host
